// The health, statistics and time-line reports, and the time-line hooks.
#include <nlohmann/json.hpp>

#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "engine/groups/GroupReceiver.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/config/GroupReports.h"
#include "shared/log/Logger.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineEvent.h"

namespace {

// The event types and attachments of the group's time-line events.
constexpr int32_t kAudioEventType = 1;
constexpr int32_t kApplicationEventType = 3;
constexpr int32_t kAudioRecordingAttachment = 1;
constexpr int32_t kNoAttachment = 6;
// The most of an application's description, and of its bytes, one event keeps.
constexpr size_t kMaxApplicationContentBytes = 64 * 1024;

std::string upperHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return text;
}

// The parsed description, or the text itself when it is not JSON.
nlohmann::json describedAs(const std::string& description) {
  nlohmann::json parsed = nlohmann::json::parse(description, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(description) : parsed;
}

}  // namespace

void Group::generateHealthReport() {
  ConfigurationObjects::GroupHealthReport& health = m_receiver->health().report();
  health.id = m_id;
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupHealthReport(m_id.c_str(), health.serializeWrapped().c_str(), nullptr);
  }
}

// The transmit errors are never counted.
void Group::generateStatsReport() {
  ConfigurationObjects::GroupStats stats;
  stats.id = m_id;
  stats.rxTraffic = m_receiver->health().traffic();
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

// The event keeps the application's description and bytes, signed with its
// file; readers that do not know those members skip them.
void Group::addTimelineEvent(const char* eventJson, const uint8_t* data, size_t size) {
  g_logger->d(kLogTag, "addTimelineEvent");
  if (!m_timeline) {
    return;
  }
  const std::string description = eventJson != nullptr ? eventJson : "";
  const size_t byteCount = data != nullptr ? size : 0;
  if (description.size() > kMaxApplicationContentBytes || byteCount > kMaxApplicationContentBytes) {
    g_logger->e(kLogTag,
                "addTimelineEvent: description of %zu bytes or data of %zu bytes is over the %zu bytes an event "
                "keeps - no event recorded",
                description.size(), byteCount, kMaxApplicationContentBytes);
    return;
  }
  ReferenceHandle<TimelineEvent> event = m_timeline->allocateEvent(kApplicationEventType, kNoAttachment, 0);
  if (!event) {
    return;
  }
  if (!description.empty()) {
    event->application = describedAs(description);
  }
  if (byteCount > 0) {
    event->applicationData = upperHex(data, byteCount);
  }
  event->markDirty();
  event->commit();
}

// Recorded events are not edited or removed; the warnings say so rather
// than let the request look done.
void Group::updateTimelineEvent(const char* eventJson, const uint8_t* data, size_t size) {
  g_logger->d(kLogTag, "updateTimelineEvent");
  g_logger->w(kLogTag, "updateTimelineEvent: recorded events are not changed - nothing was updated");
}

void Group::deleteTimelineEvent(const char* eventId) {
  g_logger->d(kLogTag, "deleteimelineEvent");
  g_logger->w(kLogTag, "deleteTimelineEvent: recorded events are not removed - nothing was deleted");
}

// Both directions record in the pipeline's format, rate and channel count:
// with the rate alone a recording would keep nothing (no channels) or label
// stereo samples as mono.
ReferenceHandle<TimelineEvent> Group::allocateAudioEvent(int32_t direction) {
  if (!m_timeline) {
    return nullptr;
  }
  const int32_t attachment = m_config.timeline.recordAudio ? kAudioRecordingAttachment : kNoAttachment;
  ReferenceHandle<TimelineEvent> event = m_timeline->allocateEvent(kAudioEventType, attachment, direction);
  AudioRecordingBuffer* const recording = event ? event->getRecordingBuffer() : nullptr;
  if (recording != nullptr && m_engine != nullptr) {
    const ConfigurationObjects::EnginePolicyAudio& audio = m_engine->getPolicy().audio;
    recording->setFormat(audio.internalRate, audio.internalChannels);
    if (m_config.timeline.maxAudioTimeMs >= 1) {
      recording->fixSize(static_cast<size_t>(m_config.timeline.maxAudioTimeMs));
    }
  }
  return event;
}
