// The events of an audio entity, delivered on the thread that raises them.
// Only the file microphone raises them; the group that transmits from one
// receives them.
#pragma once

class AudioEntity;

class IAudioEntityNotification {
 public:
  enum NotificationEvent_t : int {
    neNone = 0,  // never raised
    neStartFailed = 1,
    neStarted = 2,
    neStopped = 3,
    nePlaybackCompleted = 4,
  };

  virtual ~IAudioEntityNotification() = default;
  virtual void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) = 0;
};
