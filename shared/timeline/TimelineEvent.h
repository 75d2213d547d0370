// One happening on a group's time line (a transmission, a reception, an
// application event): created when it starts, kept up to date while it runs,
// committed when it ends, and from then on only its file and its row.
//
// The event object is compact JSON with its keys sorted: "id", "type",
// "started" always; "uri" when set; "crashed", "inProgress", "archived" only
// when true; "ended" when not 0; each optional member while present; "audio"
// for an event with its recording. The wrapped text is
// {"halvexEvent":<event object>}, the form stored in files and rows.
//
// Threads: holders change events on the engine queue, where saves run too, so
// the members need no lock of their own; a "save" task on "timelineIo" only
// holds a reference and the texts it was given.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/config/JsonValue.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/memory/ReferenceCountedObject.h"

namespace SqlUtils {
class Statement;
}

class AudioRecordingBuffer;
class Timeline;
struct TimelineSettings_t;

class TimelineEvent : public ReferenceCountedObject {
 public:
  static constexpr const char* kLogTag = "TimelineEvent";
  // The INSERT OR REPLACE of an event's row, with RowValues_t's fifteen.
  static const char* const kRowWriteSql;

  enum AttachmentType_t : int32_t { atNone = 0, atAudioRecording = 1 };

  // A member written to the event object only while present.
  template <typename T>
  struct OptionalValue {
    explicit OptionalValue(const char* keyName) : key(keyName) {}
    void set(const T& newValue) {
      value = newValue;
      present = true;
    }
    const char* const key;
    T value{};
    bool present = true;
  };

  TimelineEvent();
  ~TimelineEvent() override;

  // Every member to its cleared value: in progress, the optional members empty
  // or 0 and present, the attachment released.
  void clearContent();

  void setThisNodeId(const std::string& nodeId);
  void setAlias(const std::string& alias);
  void setNodeId(const std::string& nodeId);
  void setGroupInfo(const std::string& groupId, const std::string& groupName);
  // Clears restored and marks the time line unsaved.
  void markDirty();
  // Holds its own reference on the new attachment; null releases it.
  void setAttachment(ReferenceCountedObject* attachment);
  ReferenceCountedObject* getAttachment() const { return m_attachment.get(); }
  // The recording of an audio event (attachment type 1); null otherwise.
  AudioRecordingBuffer* getRecordingBuffer() const;
  // Into the recording of an audio event; then as markDirty.
  void writeAudio(const int16_t* samples, size_t count);

  // Ends the event (ended time, no longer in progress), saves it a last time
  // and hands it to its time line, which sends "ended" and lets it go. An
  // event that has left its time line (abandoned) is only ended: it is no
  // longer recorded anywhere, so nothing is saved or sent.
  void commit();
  // Writes the event's file and row; nothing while restored. An audio
  // event's file is written once its recording is finalized; when the time
  // line can sign, that write runs as a "save" task on "timelineIo". Throws
  // for a uri that is not "file://".
  bool save();
  // Reads an event back from its WAVE file, verifying the signature against
  // the time line's certificates when asked. An event stored in progress
  // comes back crashed; an audio event gets an unloaded recording that
  // describes the stored samples. The event is then restored: its save
  // writes nothing until it changes.
  bool restoreFromFile(const char* path, bool verify);

  nlohmann::json toJson() const;
  // The compact event object, or the wrapped text: compact(toJson()) to the
  // byte, written without building the document.
  std::string toJsonString(bool wrap) const;
  // Reads an event object: "id", "type" (16 bits) and "started" required;
  // "crashed" is never read. On failure the cause ("no id", "no type", "no
  // started") goes to *cause when given; nothing is logged.
  bool fromJson(const nlohmann::json& object, std::string* cause = nullptr);
  // Clears the content, then reads a wrapped text; the "halvexEvent" object
  // becomes the source document.
  bool deserialize(const char* text);

  // The fifteen values of the event's timeline_events row, copied, so that
  // the row can be written later on another thread.
  struct RowValues_t {
    std::string id;
    std::string groupId;
    std::string thisNodeId;
    std::string uri;
    std::string nodeId;  // empty when absent
    std::string alias;   // empty when absent
    std::string metadata;
    int32_t type = 0;
    int32_t direction = 0;
    int32_t rxTxFlags = 0;
    uint64_t started = 0;
    uint64_t ended = 0;
    uint32_t txId = 0;
    bool inProgress = false;
    bool archived = false;

    // Binds ?1 .. ?15 without copying: the values must outlive the run.
    bool bindTo(SqlUtils::Statement& statement) const;
  };
  // The row with the metadata text as ?13.
  RowValues_t rowValues(std::string metadata) const;

  // The time line the event is active in; null once it has left it.
  Timeline* getTimeline() const { return m_timeline; }
  void setTimeline(Timeline* timeline) { m_timeline = timeline; }

  // Events alive in the process, for leak checks.
  static size_t liveCount() { return s_live.load(std::memory_order_relaxed); }

  int32_t type = 0;  // ConfigurationObjects::TimelineEvent::EventType_t
  int32_t attachmentType = atNone;
  std::string id;
  uint64_t started = 0;  // wall-clock ms since the epoch
  uint64_t ended = 0;
  bool inProgress = true;
  bool archived = false;
  bool crashed = false;
  ConfigurationObjects::JsonValue audioDescription;  // "audio" as read back
  std::string uri;
  bool restored = false;  // as stored: a save writes nothing until it changes
  ConfigurationObjects::JsonValue sourceDocument;  // the "halvexEvent" object deserialize read
  // An application event's own content, written only when set: its
  // description as given ("application", null when none) and its bytes in
  // upper-case hexadecimal ("applicationData", empty when none).
  ConfigurationObjects::JsonValue application;
  std::string applicationData;

  OptionalValue<std::string> thisNodeId{"thisNodeId"};
  OptionalValue<int32_t> direction{"direction"};  // ConfigurationObjects::TimelineEvent::Direction_t
  OptionalValue<std::string> groupId{"groupId"};
  OptionalValue<std::string> groupName{"groupName"};
  OptionalValue<std::string> alias{"alias"};
  OptionalValue<std::string> nodeId{"nodeId"};
  OptionalValue<uint16_t> rxTxFlags{"rxTxFlags"};
  OptionalValue<uint16_t> rxTxPriority{"rxTxPriority"};
  OptionalValue<uint16_t> rxTxSubchannelTag{"rxTxSubchannelTag"};
  OptionalValue<uint32_t> txId{"txId"};

 private:
  // The room a text is given at once: an event's object is some 500 bytes.
  static constexpr size_t kTextRoom = 1024;

  void appendJsonObject(std::string& out) const;
  void writeOptionalMembers(nlohmann::json& object) const;
  void readOptionalMembers(const nlohmann::json& object);
  // The file and the row of a save.
  bool writeFileAndRow();
  // The .json file; text becomes the file's text once written.
  void writeJsonFile(const std::string& path, const TimelineSettings_t& settings, std::string& text);
  // The WAVE file of a finalized recording; true when it went to "timelineIo".
  bool writeWaveFile(const std::string& path, const TimelineSettings_t& settings, const std::string& text,
                     int64_t startedNs);
  void writeRow(const TimelineSettings_t& settings, std::string metadata, int64_t startedNs);

  ReferenceHandle<ReferenceCountedObject> m_attachment;
  Timeline* m_timeline = nullptr;  // not owned; see getTimeline

  static std::atomic<size_t> s_live;
};
