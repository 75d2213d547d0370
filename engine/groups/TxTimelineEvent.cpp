/*
 * Keeps at most one time-line event for a group's transmission and passes it through its life.
 * open() allocates it through the owner, fireStarted() and writeAudio() work on it, and commit()
 * or abandon() ends it and empties the handle. With no event open these calls do nothing, so the
 * group need not ask whether it keeps a time line.
 */
#include "engine/groups/TxTimelineEvent.h"

#include "engine/groups/IGroupTransmitterOwner.h"
#include "shared/log/Logger.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineEvent.h"

namespace {

constexpr const char* kLogTag = "Group";
constexpr int32_t kTxDirection = 2;

}  // namespace

TxTimelineEvent::TxTimelineEvent(IGroupTransmitterOwner& owner) : m_owner(owner) {}

// Defined here, where TimelineEvent is a complete type; the header has just its forward
// declaration.
TxTimelineEvent::~TxTimelineEvent() = default;

void TxTimelineEvent::open() {
  if (m_owner.getTimeline() == nullptr) {
    return;
  }
  if (m_event) {
    g_logger->f(kLogTag, "attempt to start a new tx timeline event while one is already in progress");
    abandon();
  }
  m_event = m_owner.allocateAudioEvent(kTxDirection);
  // The allocation can come back empty; the transmission then runs without an event.
  if (m_event) {
    m_event->setGroupInfo(m_owner.getId(), m_owner.getConfiguration().name);
  }
}

void TxTimelineEvent::fireStarted() {
  Timeline* const timeline = m_owner.getTimeline();
  if (m_event && timeline != nullptr) {
    timeline->fireEventNotification(1, m_event->toJsonString(false).c_str());
  }
}

void TxTimelineEvent::writeAudio(const int16_t* samples, size_t count) {
  if (m_event) {
    m_event->writeAudio(samples, count);
  }
}

void TxTimelineEvent::commit() {
  if (m_event) {
    m_event->commit();
    m_event.reset();
  }
}

void TxTimelineEvent::abandon() {
  if (m_event) {
    if (Timeline* const timeline = m_owner.getTimeline()) {
      // The time line is told while the handle still holds the event, since it gets the bare
      // pointer; the reset has to come after.
      timeline->abandonEvent(m_event.get());
    }
    m_event.reset();
  }
}
