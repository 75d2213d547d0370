// The engine's file audio: file microphones made for audio URIs, the cache
// of audio files by name, and the services that file microphones and
// recordings reach the engine through. On "engineMainQ" unless a comment
// says otherwise.
#include <utility>

#include "engine/audio/CachedAudioResource.h"
#include "engine/audio/FileMicrophone.h"
#include "engine/core/Engine.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/log/Logger.h"

// ---- the services ------------------------------------------------------------------

void Engine::FileAudioServices::registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  m_engine.registerForCoreTimer(receiver, intervalNs);
}

void Engine::FileAudioServices::unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  m_engine.unregisterFromHigResTimer(receiver, intervalNs);
}

bool Engine::FileAudioServices::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
  return m_engine.subscribeToAudioInput(input, target);
}

void Engine::FileAudioServices::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
  m_engine.unsubscribeFromAudioInput(input, target);
}

uint32_t Engine::FileAudioServices::pcmEncoderKey() const {
  const RtpPayloadManager* const manager = m_engine.getRtpPayloadManager();
  return manager != nullptr ? manager->keyOfCoderCode(ConfigurationObjects::TxAudio::ctPcm) : 0;
}

// ---- file microphones ----------------------------------------------------------------

AudioInput* Engine::createAudioInput(const char* uri, int loopCount) {
  const int rate = m_policy.audio.internalRate;
  const int channels = m_policy.audio.internalChannels;
  ReferenceHandle<FileMicrophone> microphone(new FileMicrophone(m_fileAudioServices));
  microphone->setEngine(this);
  // A base id of its own: its key never meets a device's, and a request for
  // a device id never finds it.
  microphone->setBaseId(++m_fileMicrophoneCount);
  microphone->setPipelineFormat(rate, channels);
  microphone->setSamplingRate(rate);
  microphone->setChannels(channels);
  microphone->setBufferCount(0);
  microphone->setMsPerBuffer(0);
  microphone->setFile(fileNameOfAudioUri(uri), loopCount);
  microphone->addUsage();
  m_microphones.emplace(microphone->getDeviceKey(), ReferenceHandle<AudioInput>(microphone.get()));
  return microphone.get();
}

// ---- cached audio --------------------------------------------------------------------

CachedAudioResource* Engine::getAudioResource(const char* fileName) {
  const std::string name = fileName != nullptr ? fileName : "";
  const auto found = m_audioResources.find(name);
  if (found != m_audioResources.end()) {
    found->second->__add_a_reference();
    return found->second.get();
  }
  ReferenceHandle<CachedAudioResource> resource(new CachedAudioResource());
  if (!resource->load(name.c_str())) {
    g_logger->w(kLogTag, "getAudioResource could not load '%s'", name.c_str());
    return nullptr;
  }
  m_audioResources.emplace(name, resource);
  resource->__add_a_reference();  // the caller's
  return resource.get();
}

void Engine::releaseCachedAudio() { m_audioResources.clear(); }
