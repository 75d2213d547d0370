/*
 * Makes a codec's library state at most once per start and stop cycle and frees it once. The
 * m_hasState flag lets stop and a destructor both release, and the resampler is considered only
 * after the state exists.
 */
#include "engine/codecs/CodecEntity.h"

#include "shared/log/Logger.h"

bool CodecEntity::start() {
  if (!m_hasState) {
    m_hasState = createLibraryState();
  }
  if (m_hasState && convertsFormat() && getResampler() == nullptr &&
      (getPipelineSamplingRate() != getImplementationSamplingRate() ||
       getPipelineChannels() != getImplementationChannels())) {
    createFormatResampler();
  }
  return m_hasState;
}

bool CodecEntity::stop() {
  releaseLibraryState();
  return true;
}

void CodecEntity::releaseLibraryState() {
  if (!m_hasState) {
    return;
  }
  destroyLibraryState();
  m_hasState = false;
  if (logsStateRelease()) {
    g_logger->d(logTag(), "{%p} destroyed %s", static_cast<void*>(this), m_kind);
  }
}
