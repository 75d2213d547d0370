/*
 * Moves decoder ownership between a current and a spare slot; after switchTo answers false there
 * is no current decoder, so the caller hands one over through use.
 */
#include "engine/rtp/InboundRtpProcessorDecoders.h"

#include <utility>

#include "engine/audio/Resampler.h"

bool InboundRtpProcessorDecoders::switchTo(uint16_t payloadType) {
  if (m_spare.decoder == nullptr || m_spare.payloadType != payloadType) {
    // With no current decoder the spare stays, so a repeated miss loses nothing.
    if (m_current.decoder != nullptr) {
      m_spare = std::move(m_current);
      m_current = Entry_t{};
    }
    return false;
  }
  if (AudioUtils::Resampler* const converter = m_spare.decoder->getResampler()) {
    converter->restart();
  }
  std::swap(m_current, m_spare);
  return true;
}

void InboundRtpProcessorDecoders::use(std::unique_ptr<IDecoder> decoder, uint16_t payloadType) {
  m_current.decoder = std::move(decoder);
  m_current.payloadType = payloadType;
}

void InboundRtpProcessorDecoders::clear() {
  m_current = Entry_t{};
  m_spare = Entry_t{};
}
