/*
 * Collects an input's captured blocks in memory and saves them as one file at the end. start
 * checks the limits, sizes the buffer to the input's pipeline format and subscribes; blocks then
 * arrive in onAudioCapturePreEncode, and stop unsubscribes, finalizes and writes. m_subscribed
 * pairs the two, so a second stop, or the destructor after one, does nothing.
 */
#include "engine/audio/Recording.h"

#include <utility>

#include "shared/log/Logger.h"
#include "shared/riff/RiffUtils.h"

Recording::Recording(IFileAudioServices& services, AudioInput* input, std::string fileName, size_t maxMs)
    : m_services(services),
      m_input(input),
      m_fileName(std::move(fileName)),
      m_maxMs(maxMs),
      m_buffer(new AudioRecordingBuffer()) {}

Recording::~Recording() { stop(); }

bool Recording::start() {
  if (m_fileName.empty()) {
    g_logger->e(kLogTag, "no file name specified for recording");
    return false;
  }
  if (m_maxMs > kMaxMs) {
    g_logger->e(kLogTag, "no more than 60 seconds of recording is allowed");
    return false;
  }
  // A recording already started answers true, one without an input false; neither touches the
  // buffer.
  if (m_subscribed || !m_input) {
    return m_subscribed;
  }
  // The window exists before the first block can arrive.
  m_buffer->setFormat(m_input->getPipelineSamplingRate(), m_input->getPipelineChannels());
  m_buffer->fixSize(m_maxMs);
  if (!m_services.subscribeToAudioInput(m_input.get(), this)) {
    g_logger->e(kLogTag, "subscribeToAudioInput failed");
    return false;
  }
  m_subscribed = true;
  g_logger->d(kLogTag, "started recording to '%s'", m_fileName.c_str());
  return true;
}

void Recording::stop() {
  if (!m_subscribed) {
    return;
  }
  m_subscribed = false;
  // Unsubscribing comes before writeFile finalizes the buffer, so that later blocks do not reach
  // it.
  m_services.unsubscribeFromAudioInput(m_input.get(), this);
  if (m_buffer->isLoaded()) {
    writeFile();
    m_buffer->unload();
    g_logger->d(kLogTag, "ended recording to '%s'", m_fileName.c_str());
  }
}

void Recording::writeFile() {
  m_buffer->finalize();
  const std::string& name = m_fileName;
  m_buffer->withFinalizedSamples([&name](const int16_t* samples, const AudioRecordingBuffer::Description_t& held) {
    RiffUtils::writePcm16BitWaveFile(name.c_str(), held.channels, held.rate, samples, held.samples, nullptr, nullptr);
  });
}

// The voice result is ignored, so quiet blocks are recorded too.
bool Recording::onAudioCapturePreEncode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t) {
  g_logger->d(kLogTag, "received %zu samples", count);
  m_buffer->write(samples, count);
  return false;
}
