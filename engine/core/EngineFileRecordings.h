// The engine's file recordings: the default microphone recorded into a WAVE
// file from a begin request to the end request with the same id; outcomes
// go to the log at info level and to the recording notifications.
//
// "engineMainQ" only: the shared microphones, their use counts and capture
// targets belong to that queue, and a recording is deleted only after it
// has left its microphone there.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

class AudioInput;
class EngineAudioDevices;
class IAudioRecordingNotifications;
class IFileAudioServices;
class Recording;

class EngineFileRecordings final {
 public:
  EngineFileRecordings(EngineAudioDevices& devices, IFileAudioServices& fileServices,
                       IAudioRecordingNotifications& notifications);
  ~EngineFileRecordings();
  EngineFileRecordings(const EngineFileRecordings&) = delete;
  EngineFileRecordings& operator=(const EngineFileRecordings&) = delete;

  void begin(const std::string& requestJson);
  void end(const std::string& id);
  // The stop's: every open recording ended as its end request would.
  void endAll();
  size_t openCount() const { return m_recordings.size(); }

 private:
  // An open recording and the microphone use it holds.
  struct FileRecording_t {
    AudioInput* microphone = nullptr;
    std::unique_ptr<Recording> recording;
  };

  EngineAudioDevices& m_devices;
  IFileAudioServices& m_fileServices;
  IAudioRecordingNotifications& m_notifications;
  std::map<std::string, FileRecording_t> m_recordings;  // by id
};
