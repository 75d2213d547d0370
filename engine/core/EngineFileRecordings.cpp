// The engine's file recordings: the default microphone recorded into a WAVE
// file from a begin request to the end request with the same id. Begin and
// end come from the API call queue, one at a time, and each does its work in
// one task on "engineMainQ" and waits for it: the shared microphones, their
// use counts and capture targets belong to that queue, and a recording is
// deleted only after it has left its microphone there.
#include "engine/core/EngineFileRecordings.h"

#include <string>
#include <utility>

#include "engine/audio/AudioInput.h"
#include "engine/audio/Recording.h"
#include "engine/core/EngineAudioDevices.h"
#include "engine/core/EngineNotifications.h"
#include "shared/config/Requests.h"
#include "shared/log/Logger.h"

namespace {

// The lines are the engine's.
constexpr const char* kLogTag = "Engine";

}  // namespace

EngineFileRecordings::EngineFileRecordings(EngineAudioDevices& devices, IFileAudioServices& fileServices,
                                           IAudioRecordingNotifications& notifications)
    : m_devices(devices), m_fileServices(fileServices), m_notifications(notifications) {}

EngineFileRecordings::~EngineFileRecordings() = default;

void EngineFileRecordings::begin(const std::string& requestJson) {
  ConfigurationObjects::FileRecordingRequest request;
  if (!request.deserialize(requestJson.c_str())) {
    g_logger->e(kLogTag, "beginFileRecording/request has no id or no file name");
    return;
  }
  // One entry per id: overwriting an open one would leave it subscribed for
  // good, with its microphone use.
  if (m_recordings.count(request.id) != 0) {
    g_logger->e(kLogTag, "beginFileRecording/recording '%s' is already open", request.id.c_str());
    return;
  }
  AudioInput* const microphone = m_devices.createInput(0);
  if (microphone == nullptr) {
    g_logger->e(kLogTag, "cannot create audio device for recording");
    return;
  }
  FileRecording_t& entry = m_recordings[request.id];
  entry.microphone = microphone;
  entry.recording = std::make_unique<Recording>(m_fileServices, microphone, request.fileName, request.maxMs);
  // A recording that fails keeps its entry and microphone use until its end.
  if (entry.recording->start()) {
    g_logger->i(kLogTag, "audio recording '%s' started", request.id.c_str());
    m_notifications.onAudioRecordingStarted(request.id.c_str(), "{}");
  } else {
    g_logger->i(kLogTag, "audio recording '%s' failed", request.id.c_str());
    m_notifications.onAudioRecordingFailed(request.id.c_str(), "{}");
  }
}

void EngineFileRecordings::end(const std::string& id) {
  const auto found = m_recordings.find(id);
  if (found == m_recordings.end()) {
    return;
  }
  FileRecording_t entry = std::move(found->second);
  m_recordings.erase(found);
  entry.recording->stop();
  entry.recording.reset();
  m_devices.destroyInput(entry.microphone);
  g_logger->i(kLogTag, "audio recording '%s' ended", id.c_str());
  m_notifications.onAudioRecordingEnded(id.c_str(), "{}");
}

void EngineFileRecordings::endAll() {
  while (!m_recordings.empty()) {
    const std::string id = m_recordings.begin()->first;
    end(id);
  }
}
