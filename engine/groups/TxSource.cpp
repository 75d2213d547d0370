/*
 * Picks the audio input for a transmission and ties the group's capture target to it. take yields
 * an input created for a URI or the group's microphone, subscribe connects it, and unsubscribe
 * ends the subscription and gives a URI input back. Only a URI input is held and destroyed here;
 * the microphone is just borrowed from the owner.
 */
#include "engine/groups/TxSource.h"

#include "engine/audio/AudioInput.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/config/EventDetails.h"

namespace {

constexpr int kNoSource = ConfigurationObjects::GroupTxDetail::tsSourceSubscriptionFailed;

}  // namespace

TxSource::TxSource(IGroupTransmitterOwner& owner) : m_owner(owner) {}

TxSource::~TxSource() = default;

ResultOf<AudioInput*> TxSource::take(const std::string& uri, int32_t repeatCount) {
  if (!uri.empty()) {
    releaseUriInput();  // one held since an earlier refusal must not leak
    IGroupEngine* const engine = m_owner.getEngine();
    AudioInput* const input = engine != nullptr ? engine->createAudioInput(uri.c_str(), repeatCount) : nullptr;
    if (input == nullptr) {
      return Result::failure(kNoSource, "failed to begin tx - cannot subscribe to audio uri");
    }
    m_uriInput = ReferenceHandle<AudioInput>(input);
    input->setEntitySubscriber(m_owner.entityTarget());
    return input;
  }
  AudioInput* const microphone = m_owner.getInput();
  if (microphone == nullptr) {
    return Result::failure(kNoSource, "failed to begin tx - cannot subscribe to microphone");
  }
  return microphone;
}

bool TxSource::subscribe(AudioInput* source) {
  IGroupEngine* const engine = m_owner.getEngine();
  if (engine == nullptr || !engine->subscribeToAudioInput(source, m_owner.captureTarget())) {
    return false;
  }
  // Recorded only on success, so unsubscribe does not try to undo a refused subscription.
  m_subscribed = source;
  return true;
}

void TxSource::unsubscribe() {
  IGroupEngine* const engine = m_owner.getEngine();
  if (m_subscribed != nullptr && engine != nullptr) {
    // This comes before releaseUriInput because m_subscribed may point at that very input.
    engine->unsubscribeFromAudioInput(m_subscribed, m_owner.captureTarget());
  }
  m_subscribed = nullptr;
  releaseUriInput();
}

void TxSource::releaseUriInput() {
  if (!m_uriInput) {
    return;
  }
  // The group is detached as entity subscriber while the handle still keeps the input.
  m_uriInput->setEntitySubscriber(nullptr);
  if (IGroupEngine* const engine = m_owner.getEngine()) {
    engine->destroyAudioInput(m_uriInput.get());
  }
  m_uriInput.reset();
}

ReferenceHandle<AudioInput> TxSource::takeUriInput() {
  ReferenceHandle<AudioInput> input = m_uriInput;
  // With the held handle emptied, a later releaseUriInput leaves the input to the caller; its
  // entity subscriber stays set.
  m_uriInput.reset();
  return input;
}
