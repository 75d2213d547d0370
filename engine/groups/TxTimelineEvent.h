// The time-line event of a group's transmission: opened at the begin on the
// group's time line, fired once the transmission starts, fed the captured
// audio, committed at the end or abandoned when the begin is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/memory/ReferenceHandle.h"

class IGroupTransmitterOwner;
class TimelineEvent;

class TxTimelineEvent {
 public:
  // Threads: "engineMainQ" only, as its group.
  explicit TxTimelineEvent(IGroupTransmitterOwner& owner);
  ~TxTimelineEvent();
  TxTimelineEvent(const TxTimelineEvent&) = delete;
  TxTimelineEvent& operator=(const TxTimelineEvent&) = delete;

  // None without a time line; one still open is abandoned first.
  void open();
  void fireStarted();
  void writeAudio(const int16_t* samples, size_t count);
  void commit();
  void abandon();
  // Null when none is open.
  TimelineEvent* get() const { return m_event.get(); }

 private:
  IGroupTransmitterOwner& m_owner;
  ReferenceHandle<TimelineEvent> m_event;
};
