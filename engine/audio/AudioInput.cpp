#include "engine/audio/AudioInput.h"

#include "engine/audio/IAcousticEchoCanceller.h"
#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/Vad.h"
#include "engine/codecs/IEncoder.h"
#include "shared/log/Logger.h"

AudioInput::AudioInput() {
  setChannels(1);
  setDirection(ConfigurationObjects::AudioDeviceDescriptor::dirInput);
}

AudioInput::~AudioInput() = default;

const ConfigurationObjects::EnginePolicyAudio* AudioInput::getEngineAudioPolicy() const {
  return m_engine != nullptr ? &m_engine->getAudioPolicy() : nullptr;
}

bool AudioInput::start() {
  const std::string description = getDescriptor().toString();
  g_logger->d(kLogTag, "starting: %s", description.c_str());
  if (getDenoise()) {
    g_logger->w(kLogTag, "denoising is not available for: %s", description.c_str());
  }
  if (getSamplingRate() != getPipelineSamplingRate() || getChannels() != getPipelineChannels()) {
    createResampler(getSamplingRate(), getChannels(), getPipelineSamplingRate(), getPipelineChannels());
  }
  if (m_aec) {
    m_aec->setInputActive(true);
  }
  return true;
}

bool AudioInput::stop() {
  if (m_aec) {
    m_aec->setInputActive(false);
  }
  return true;
}

void AudioInput::setAec(AudioUtils::IAcousticEchoCanceller* aec) {
  m_aec = ReferenceHandle<AudioUtils::IAcousticEchoCanceller>(aec);
  if (m_aec) {
    m_aec->setInputDevice(this);
  }
}
