#include "engine/audio/AudioOutput.h"

#include "engine/audio/IAcousticEchoCanceller.h"

AudioOutput::AudioOutput() {
  setChannels(2);
  setDirection(ConfigurationObjects::AudioDeviceDescriptor::dirOutput);
}

AudioOutput::~AudioOutput() {
  if (m_saveFile != nullptr) {
    std::fclose(m_saveFile);
  }
}

const ConfigurationObjects::EnginePolicyAudio* AudioOutput::getEngineAudioPolicy() const {
  return m_engine != nullptr ? &m_engine->getAudioPolicy() : nullptr;
}

void AudioOutput::cancelPendingTasks() {
  TaskExecutor* const queue = m_engine != nullptr ? m_engine->getTaskExecutor() : nullptr;
  if (queue != nullptr) {
    queue->cancelLambda(ownerTag());
  }
}

void AudioOutput::setAec(AudioUtils::IAcousticEchoCanceller* aec) {
  m_aec = ReferenceHandle<AudioUtils::IAcousticEchoCanceller>(aec);
  if (m_aec) {
    m_aec->setOutputDevice(this);
  }
}
