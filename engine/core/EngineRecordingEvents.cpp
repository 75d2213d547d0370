// The recordings' reports, re-posted to the recording subscriber on
// "engineMainQ" as tasks named after the event.
#include <string>

#include "engine/core/Engine.h"

namespace {

// The caller's texts live only for the call, so the queued task must own copies. Null becomes an
// empty string, because building a std::string from null is undefined; the subscriber therefore
// gets empty text, never null.
std::string copyText(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void Engine::onAudioRecordingStarted(const char* recordingId, const char* detailJson) {
  post("onAudioRecordingStarted", [this, id = copyText(recordingId), detail = copyText(detailJson)] {
    // Checked when the task runs, not when it is posted, so a subscriber removed in between is
    // simply skipped.
    if (m_recordingSubscriber != nullptr) {
      m_recordingSubscriber->onAudioRecordingStarted(id.c_str(), detail.c_str());
    }
  });
}

void Engine::onAudioRecordingFailed(const char* recordingId, const char* detailJson) {
  post("onAudioRecordingFailed", [this, id = copyText(recordingId), detail = copyText(detailJson)] {
    if (m_recordingSubscriber != nullptr) {
      m_recordingSubscriber->onAudioRecordingFailed(id.c_str(), detail.c_str());
    }
  });
}

void Engine::onAudioRecordingEnded(const char* recordingId, const char* detailJson) {
  post("onAudioRecordingEnded", [this, id = copyText(recordingId), detail = copyText(detailJson)] {
    if (m_recordingSubscriber != nullptr) {
      m_recordingSubscriber->onAudioRecordingEnded(id.c_str(), detail.c_str());
    }
  });
}
