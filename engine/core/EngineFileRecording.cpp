// The engine's file recordings: the default microphone recorded into a WAVE
// file from a begin request to the end request with the same id. Begin and
// end come from the API call queue, one at a time, and each does its work in
// one task on "engineMainQ" and waits for it: the shared microphones, their
// use counts and capture targets belong to that queue, and a recording is
// deleted only after it has left its microphone there.
#include <string>
#include <utility>

#include "engine/audio/AudioInput.h"
#include "engine/audio/Recording.h"
#include "engine/core/Engine.h"
#include "shared/log/Logger.h"

void Engine::beginFileRecording(const char* requestJson) {
  const std::string request = requestJson != nullptr ? requestJson : "";
  runAndWait("beginFileRecording", [this, &request] { _internal_beginFileRecording(request); });
}

void Engine::endFileRecording(const char* id) {
  const std::string recordingId = id != nullptr ? id : "";
  runAndWait("endFileRecording", [this, &recordingId] { _internal_endFileRecording(recordingId); });
}

void Engine::_internal_beginFileRecording(const std::string& requestJson) {
  ConfigurationObjects::FileRecordingRequest request;
  if (!request.deserialize(requestJson.c_str())) {
    g_logger->e(kLogTag, "beginFileRecording/request has no id or no file name");
    return;
  }
  // One entry per id: overwriting an open one would leave it subscribed for
  // good, with its microphone use.
  if (m_fileRecordings.count(request.id) != 0) {
    g_logger->e(kLogTag, "beginFileRecording/recording '%s' is already open", request.id.c_str());
    return;
  }
  AudioInput* const microphone = createAudioInput(0);
  if (microphone == nullptr) {
    g_logger->e(kLogTag, "cannot create audio device for recording");
    return;
  }
  FileRecording_t& entry = m_fileRecordings[request.id];
  entry.microphone = microphone;
  entry.recording = std::make_unique<Recording>(m_fileAudioServices, microphone, request.fileName, request.maxMs);
  // A recording that fails keeps its entry and microphone use until its end.
  if (entry.recording->start()) {
    g_logger->i(kLogTag, "audio recording '%s' started", request.id.c_str());
    onAudioRecordingStarted(request.id.c_str(), "{}");
  } else {
    g_logger->i(kLogTag, "audio recording '%s' failed", request.id.c_str());
    onAudioRecordingFailed(request.id.c_str(), "{}");
  }
}

void Engine::_internal_endFileRecording(const std::string& id) {
  const auto found = m_fileRecordings.find(id);
  if (found == m_fileRecordings.end()) {
    return;
  }
  FileRecording_t entry = std::move(found->second);
  m_fileRecordings.erase(found);
  entry.recording->stop();
  entry.recording.reset();
  destroyAudioInput(entry.microphone);
  g_logger->i(kLogTag, "audio recording '%s' ended", id.c_str());
  onAudioRecordingEnded(id.c_str(), "{}");
}

void Engine::endOpenFileRecordings() {
  while (!m_fileRecordings.empty()) {
    const std::string id = m_fileRecordings.begin()->first;
    _internal_endFileRecording(id);
  }
}

size_t Engine::openFileRecordingCount() {
  size_t count = 0;
  runAndWait("openFileRecordingCount", [this, &count] { count = m_fileRecordings.size(); });
  return count;
}
