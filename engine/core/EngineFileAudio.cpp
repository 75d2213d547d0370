// The services that file microphones and recordings reach the engine
// through. On "engineMainQ".
#include "engine/core/Engine.h"
#include "engine/rtp/RtpPayloadManager.h"

// ---- the services ------------------------------------------------------------------

void Engine::FileAudioServices::registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  m_engine.registerForCoreTimer(receiver, intervalNs);
}

void Engine::FileAudioServices::unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  m_engine.unregisterFromHigResTimer(receiver, intervalNs);
}

bool Engine::FileAudioServices::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
  // The engine's answer is passed back unchanged, so the caller can tell whether the subscription
  // was taken.
  return m_engine.subscribeToAudioInput(input, target);
}

void Engine::FileAudioServices::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
  m_engine.unsubscribeFromAudioInput(input, target);
}

uint32_t Engine::FileAudioServices::pcmEncoderKey() const {
  // The manager is asked for at each call and may be null. The key is then 0, so a caller has to
  // expect 0 as well as the manager's own key for PCM.
  const RtpPayloadManager* const manager = m_engine.getRtpPayloadManager();
  return manager != nullptr ? manager->keyOfCoderCode(ConfigurationObjects::TxAudio::ctPcm) : 0;
}
