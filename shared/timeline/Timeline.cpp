/*
 * Keeps the active events of one group and passes their start, update and end on to the notifier.
 * allocateEvent creates an event, lists it and marks the time line unsaved; performHousekeeping
 * later saves the listed events, until onEventCommitted or abandonEvent takes them out. Events
 * point back to their time line, so each way out of the list clears that pointer.
 */
#include "shared/timeline/Timeline.h"

#include <utility>

#include "shared/log/Logger.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/IGroupTimelineEventNotifier.h"
#include "shared/runtime/Clocks.h"
#include "shared/utils/Files.h"
#include "shared/utils/Text.h"

Timeline::Timeline(std::string groupId, std::string groupName, Settings_t settings)
    : m_groupId(std::move(groupId)), m_groupName(std::move(groupName)), m_settings(std::move(settings)) {
  if (m_settings.clock == nullptr) {
    m_settings.clock = &SystemClock::instance();
  }
}

// Holders may keep events longer than the time line lives, so clear detaches them first.
Timeline::~Timeline() { clear(); }

ReferenceHandle<TimelineEvent> Timeline::allocateEvent(int32_t type, int32_t attachmentType, int32_t direction) {
  ReferenceHandle<TimelineEvent> event(new TimelineEvent());
  event->setTimeline(this);
  event->id = Utils::makeUuidString();
  event->setThisNodeId(m_settings.thisNodeId);
  event->type = type;
  event->attachmentType = attachmentType;
  event->direction.set(direction);
  event->started = static_cast<uint64_t>(clock().wallclockMs());
  event->setGroupInfo(m_groupId, m_groupName);
  event->uri = "file://" + m_settings.storageDirectory + "/" + event->id +
               (attachmentType == TimelineEvent::atAudioRecording ? ".wav" : ".json");
  if (attachmentType == TimelineEvent::atAudioRecording) {
    // The holder sets the pipeline's rate and channels before writing audio.
    const ReferenceHandle<AudioRecordingBuffer> buffer(new AudioRecordingBuffer(clock()));
    buffer->setQuotaManager(m_settings.quotaManager);
    event->setAttachment(buffer.get());
  }
  add(event.get());
  // add leaves the saved flag alone, so without this save would skip the new event.
  markUnsaved();
  return event;
}

void Timeline::add(TimelineEvent* event) {
  if (event == nullptr) {
    return;
  }
  event->setTimeline(this);
  MutexLock lock(m_lock);
  m_active.emplace_back(event);
}

ReferenceHandle<TimelineEvent> Timeline::getActiveEvent(const std::string& id) {
  MutexLock lock(m_lock);
  for (const ReferenceHandle<TimelineEvent>& event : m_active) {
    if (event->id == id) {
      return event;
    }
  }
  return {};
}

ReferenceHandle<TimelineEvent> Timeline::removeActive(TimelineEvent* event) {
  ReferenceHandle<TimelineEvent> removed;
  {
    MutexLock lock(m_lock);
    for (auto it = m_active.begin(); it != m_active.end(); ++it) {
      if (it->get() == event) {
        // Moved out rather than erased in place, so that the event's destructor cannot run under
        // the lock.
        removed = std::move(*it);
        m_active.erase(it);
        break;
      }
    }
  }
  if (removed) {
    removed->setTimeline(nullptr);
  }
  return removed;
}

void Timeline::abandonEvent(TimelineEvent* event) { removeActive(event); }

void Timeline::onEventCommitted(TimelineEvent* event) {
  // Sent while the list still holds its reference; the removal below may drop the last one.
  fireEventNotification(entEnded, event->toJsonString(false).c_str());
  removeActive(event);
}

void Timeline::fireEventNotification(int kind, const char* eventJson) {
  IGroupTimelineEventNotifier* notifier = m_settings.notifier;
  if (notifier == nullptr) {
    return;
  }
  switch (kind) {
    case entStarted:
      notifier->onGroupTimelineEventStarted(m_groupId.c_str(), eventJson, nullptr);
      break;
    case entUpdated:
      notifier->onGroupTimelineEventUpdated(m_groupId.c_str(), eventJson, nullptr);
      break;
    case entEnded:
      notifier->onGroupTimelineEventEnded(m_groupId.c_str(), eventJson, nullptr);
      break;
    default:
      break;
  }
}

void Timeline::clear() {
  std::vector<ReferenceHandle<TimelineEvent>> released;
  {
    MutexLock lock(m_lock);
    // The swap empties the list under the lock, and the references are let go after it, when
    // released goes out of scope.
    released.swap(m_active);
  }
  for (ReferenceHandle<TimelineEvent>& event : released) {
    event->setTimeline(nullptr);
  }
}

size_t Timeline::activeCount() {
  MutexLock lock(m_lock);
  return m_active.size();
}

bool Timeline::save() {
  if (m_settings.storageDirectory.empty() || isSaved()) {
    return true;
  }
  const int64_t startedNs = clock().nowNanos();
  bool result = true;
  {
    MutexLock lock(m_lock);
    Utils::makePath(m_settings.storageDirectory.c_str(), 0775);
    for (const ReferenceHandle<TimelineEvent>& event : m_active) {
      // save stands before result, so that one failed event does not keep the later ones from
      // being written.
      result = event->save() && result;
    }
  }
  const double elapsedNs = static_cast<double>(clock().nowNanos() - startedNs);
  g_logger->d(kLogTag, "saved timeline %s in %f nanoseconds (%f milliseconds)", m_groupId.c_str(), elapsedNs,
              elapsedNs / 1000000.0);
  // After a failure the flag stays false, and a later call writes all active events again.
  m_saved.store(result, std::memory_order_relaxed);
  return result;
}

void Timeline::performHousekeeping(int64_t nowMs) {
  // At 5 seconds, 5000 ms since the last save is too early and 5001 is enough.
  if (nowMs - m_lastSaveMs > static_cast<int64_t>(m_settings.autosaveIntervalSecs) * 1000) {
    // Set whatever save returns, so a failed save is tried again only after another full interval.
    m_lastSaveMs = nowMs;
    save();
  }
}
