// The health, statistics and time-line reports, and the time-line hooks.
#include "engine/core/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "shared/log/Logger.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineEvent.h"

namespace {

// The event types and attachments of the group's time-line events.
constexpr int32_t kAudioEventType = 1;
constexpr int32_t kApplicationEventType = 3;
constexpr int32_t kAudioRecordingAttachment = 1;
constexpr int32_t kNoAttachment = 6;

}  // namespace

void Group::generateHealthReport() {
  m_health.id = m_id;
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupHealthReport(m_id.c_str(), m_health.serializeWrapped().c_str(), nullptr);
  }
}

// The transmit errors are never counted.
void Group::generateStatsReport() {
  ConfigurationObjects::GroupStats stats;
  stats.id = m_id;
  stats.rxTraffic = m_rxTraffic;
  stats.txTraffic.packets = m_txPackets;
  stats.txTraffic.bytes = m_txBytes;
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupStatsReport(m_id.c_str(), stats.serializeWrapped().c_str(), nullptr);
  }
}

void Group::generateTimelineReport(const char* queryJson) {
  IGroupNotifications* const target = notifications();
  if (target == nullptr) {
    return;
  }
  if (!m_timeline) {
    target->onGroupTimelineReportFailed(m_id.c_str(), nullptr);
    return;
  }
  const std::string result = m_timeline->query(queryJson);
  target->onGroupTimelineReport(m_id.c_str(), result.c_str(), nullptr);
}

// The event is stored with what the time line gives it: the application's
// text and bytes are not part of it.
void Group::addTimelineEvent(const char* eventJson, const uint8_t* data, size_t size) {
  g_logger->d(kLogTag, "addTimelineEvent");
  if (!m_timeline) {
    return;
  }
  ReferenceHandle<TimelineEvent> event = m_timeline->allocateEvent(kApplicationEventType, kNoAttachment, 0);
  if (event) {
    event->commit();
  }
}

void Group::updateTimelineEvent(const char* eventJson, const uint8_t* data, size_t size) {
  g_logger->d(kLogTag, "updateTimelineEvent");
}

void Group::deleteTimelineEvent(const char* eventId) { g_logger->d(kLogTag, "deleteTimelineEvent"); }

ReferenceHandle<TimelineEvent> Group::allocateAudioEvent(int32_t direction) {
  if (!m_timeline) {
    return nullptr;
  }
  const int32_t attachment = m_config.timeline.recordAudio ? kAudioRecordingAttachment : kNoAttachment;
  return m_timeline->allocateEvent(kAudioEventType, attachment, direction);
}
