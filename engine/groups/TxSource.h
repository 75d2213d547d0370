// The audio input a group's transmission takes its voice from: the group's
// microphone, or an input made for the audio URI of the request (held, with
// the group as its entity subscriber, until it is released or handed over),
// and the subscription of the group's capture target to it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/groups/IGroupTransmitterOwner.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/Result.h"

class AudioInput;

class TxSource {
 public:
  // Threads: "engineMainQ" only, as its group.
  explicit TxSource(IGroupTransmitterOwner& owner);
  ~TxSource();
  TxSource(const TxSource&) = delete;
  TxSource& operator=(const TxSource&) = delete;

  // The input of the URI when one is given (an input held since an earlier
  // refusal is released first), else the group's microphone; the error
  // carries the refusal's log text.
  ResultOf<AudioInput*> take(const std::string& uri, int32_t repeatCount);
  // False when the engine refuses the group's capture target.
  bool subscribe(AudioInput* source);
  // Ends the subscription (when there is one) and releases the URI input.
  void unsubscribe();
  // Gives back an input made for a URI.
  void releaseUriInput();
  // The input of an audio URI, handed over to the caller.
  ReferenceHandle<AudioInput> takeUriInput();

 private:
  IGroupTransmitterOwner& m_owner;
  AudioInput* m_subscribed = nullptr;  // the microphone or m_uriInput while subscribed
  ReferenceHandle<AudioInput> m_uriInput;
};
