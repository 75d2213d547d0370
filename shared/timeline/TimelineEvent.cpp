/*
 * Keeps an event's state in memory, turns it into JSON text and row values, and rebuilds it from
 * stored text. The setters change members and go through markDirty, which lets the next save write
 * again; commit stamps the end, finalizes the recording, saves, unloads and then tells the time
 * line, and that order matters. Two writers must agree: toJson builds a document, while
 * appendJsonObject writes the same bytes straight into a string. A new stored member therefore
 * belongs in both writers, in fromJson's reading and in clearContent.
 */
#include "shared/timeline/TimelineEvent.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/Timeline.h"
#include "shared/runtime/Clocks.h"
#include "shared/utils/JsonDepth.h"
#include "shared/utils/JsonUtils.h"
#include "shared/utils/SqlUtils.h"

// Relaxed order is enough for this count, since no other memory is published through it.
std::atomic<size_t> TimelineEvent::s_live{0};

namespace {

// Texts from peers need not be UTF-8; they become U+FFFD rather than failing.
std::string compact(const nlohmann::json& value) {
  // Indent -1 gives one line without spaces, and ensure_ascii false keeps UTF-8 bytes as they are.
  // appendJsonString imitates exactly these settings, so they change together.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename T>
void writeOptional(nlohmann::json& object, const TimelineEvent::OptionalValue<T>& member) {
  if (member.present) {
    object[member.key] = member.value;
  }
}

// An absent key leaves both value and present as they were. After clearContent that means an empty
// value that still counts as present.
void readOptional(const nlohmann::json& object, TimelineEvent::OptionalValue<std::string>& member) {
  if (object.contains(member.key)) {
    JsonUtils::get(object, member.key, member.value);
    member.present = true;
  }
}

// Wire is the type the number is read as, Integer the type it is kept in; naming both at the call
// fixes the range accepted from JSON separately from the member's width.
template <typename Integer, typename Wire>
void readOptionalAs(const nlohmann::json& object, TimelineEvent::OptionalValue<Integer>& member) {
  if (object.contains(member.key)) {
    Wire value = 0;
    JsonUtils::get(object, member.key, value);
    member.value = static_cast<Integer>(value);
    member.present = true;
  }
}

// A string as nlohmann's dump writes it with ensure_ascii off: '"', '\\' and
// control characters escaped, the rest as is. Text with bytes beyond ASCII
// goes through nlohmann itself, which also replaces what is not UTF-8.
void appendJsonString(std::string& out, const std::string& text) {
  // The whole text is scanned before anything is appended, so the fallback can write the complete
  // string, quotes included, without leaving half of one behind.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += compact(nlohmann::json(text));
      return;
    }
  }
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes one compact JSON object into a text: its members in the order
// given (the caller's sorted order), the braces by its life.
class CompactObjectWriter {
 public:
  explicit CompactObjectWriter(std::string& out) : m_out(out) { m_out += '{'; }
  // The closing brace comes with the end of the scope, so a nested writer on the same text must be
  // gone before the outer one writes its next key.
  ~CompactObjectWriter() { m_out += '}'; }
  CompactObjectWriter(const CompactObjectWriter&) = delete;
  CompactObjectWriter& operator=(const CompactObjectWriter&) = delete;

  // The count is tested before it is raised, so the first member gets no comma and each later one
  // does. Called alone, it leaves the value to the caller, as for a nested object.
  void key(const char* name) {
    if (m_members++ > 0) m_out += ',';
    m_out += '"';
    m_out += name;  // our own keys: nothing to escape
    m_out += "\":";
  }
  void text(const char* name, const std::string& value) {
    key(name);
    appendJsonString(m_out, value);
  }
  void raw(const char* name, const std::string& json) {
    key(name);
    m_out += json;
  }
  void raw(const char* name, const char* json) {
    key(name);
    m_out += json;
  }
  template <typename Integer>
  void number(const char* name, Integer value) {
    key(name);
    // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
    // error code needs no check. It writes no terminator, hence the append up to written.ptr.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), value);
    m_out.append(digits, written.ptr);
  }

 private:
  std::string& m_out;
  size_t m_members = 0;
};

}  // namespace

TimelineEvent::TimelineEvent() {
  s_live.fetch_add(1, std::memory_order_relaxed);
  clearContent();
}

TimelineEvent::~TimelineEvent() { s_live.fetch_sub(1, std::memory_order_relaxed); }

// The time line pointer is left alone, so an event can be read anew while attached;
// restoreFromFile still takes its clock from there after deserialize.
void TimelineEvent::clearContent() {
  type = 0;
  attachmentType = atNone;
  id.clear();
  started = 0;
  ended = 0;
  inProgress = true;
  archived = false;
  crashed = false;
  uri.clear();
  application.reset();
  applicationData.clear();
  m_attachment.reset();
  restored = false;
  // set also marks a member present, so a new event writes these ten keys even while empty, as
  // "alias":"" and "txId":0.
  thisNodeId.set("");
  direction.set(0);
  groupId.set("");
  groupName.set("");
  alias.set("");
  nodeId.set("");
  rxTxFlags.set(0);
  rxTxPriority.set(0);
  rxTxSubchannelTag.set(0);
  txId.set(0);
}

void TimelineEvent::setThisNodeId(const std::string& value) {
  thisNodeId.set(value);
  markDirty();
}

void TimelineEvent::setAlias(const std::string& value) {
  alias.set(value);
  markDirty();
}

void TimelineEvent::setNodeId(const std::string& value) {
  nodeId.set(value);
  markDirty();
}

// Both values change before the single markDirty, so the time line is told once for the pair.
void TimelineEvent::setGroupInfo(const std::string& group, const std::string& name) {
  groupId.set(group);
  groupName.set(name);
  markDirty();
}

// Without clearing restored, save would return at once and the change would never reach the file
// or row. Code that assigns the public members directly has to call this itself.
void TimelineEvent::markDirty() {
  restored = false;
  if (m_timeline != nullptr) {
    m_timeline->markUnsaved();
  }
}

// attachmentType is not touched here: until it is atAudioRecording, getRecordingBuffer returns
// null even with a recording attached.
void TimelineEvent::setAttachment(ReferenceCountedObject* attachment) {
  m_attachment = ReferenceHandle<ReferenceCountedObject>(attachment);
  markDirty();
}

AudioRecordingBuffer* TimelineEvent::getRecordingBuffer() const {
  return attachmentType == atAudioRecording ? dynamic_cast<AudioRecordingBuffer*>(m_attachment.get()) : nullptr;
}

void TimelineEvent::writeAudio(const int16_t* samples, size_t count) {
  if (AudioRecordingBuffer* buffer = getRecordingBuffer()) {
    buffer->write(samples, count);
  }
  markDirty();
}

void TimelineEvent::commit() {
  // The time line lets its reference go at the end; this one keeps the
  // event alive until commit returns.
  const ReferenceHandle<TimelineEvent> self(this);
  // 0 means no end time yet; one set before commit is kept.
  if (ended == 0) {
    ended = static_cast<uint64_t>(m_timeline != nullptr ? m_timeline->clock().wallclockMs() : Utils::getWallclockMs());
  }
  // This has to precede save: a file stored with inProgress true is read back as crashed by
  // restoreFromFile.
  inProgress = false;
  AudioRecordingBuffer* const buffer = getRecordingBuffer();
  if (buffer != nullptr) {
    // writeWaveFile skips a recording that is not finalized, so the samples reach the file only if
    // this comes before save.
    buffer->finalize();
  }
  Timeline* timeline = m_timeline;
  if (timeline != nullptr) {
    save();
  }
  // A buffer that a pending signed write pinned stays until that write is done.
  if (buffer != nullptr) {
    buffer->unload();
  }
  if (timeline != nullptr) {
    // Comes last because the time line may drop its reference here; self still holds the event.
    timeline->onEventCommitted(this);
  }
}

// Success while restored means the stored copy is already current. Writing does not set restored,
// so an event in progress is written again at each save.
bool TimelineEvent::save() {
  if (restored) {
    return true;
  }
  return writeFileAndRow();
}

// The order of the assignments does not matter, since nlohmann's default object sorts its keys.
// writeJsonFile signs the compact form of this document, so a change here changes the signed
// bytes.
nlohmann::json TimelineEvent::toJson() const {
  nlohmann::json object = nlohmann::json::object();
  object["id"] = id;
  object["type"] = type;
  object["started"] = started;
  if (!uri.empty()) object["uri"] = uri;
  if (crashed) object["crashed"] = true;
  if (inProgress) object["inProgress"] = true;
  if (archived) object["archived"] = true;
  if (ended != 0) object["ended"] = ended;
  writeOptionalMembers(object);
  if (!application.is_null()) object["application"] = application.get();
  if (!applicationData.empty()) object["applicationData"] = applicationData;
  if (AudioRecordingBuffer* buffer = getRecordingBuffer()) {
    const AudioRecordingBuffer::Description_t audio = buffer->describe();
    // The sample count covers all channels together: 96000 samples at 48000 Hz in stereo give
    // 96000 / 48000 / 2 * 1000 = 1000 ms. The cast keeps the division from truncating, and a rate
    // or channel count of 0 yields 0 instead of dividing by it.
    const double ms = audio.rate > 0 && audio.channels > 0
                          ? static_cast<double>(audio.samples) / audio.rate / audio.channels * 1000.0
                          : 0.0;
    object["audio"] = {{"ms", ms}, {"samples", audio.samples}};
  }
  return object;
}

std::string TimelineEvent::toJsonString(bool wrap) const {
  std::string text;
  text.reserve(kTextRoom);
  if (wrap) text += "{\"halvexEvent\":";
  appendJsonObject(text);
  if (wrap) text += '}';
  return text;
}

// The object as compact(toJson()) writes it, without building the document
// (every save of every active event writes it): the keys in nlohmann's
// (byte) order, strings escaped as its dump escapes them, numbers as it
// prints them.
void TimelineEvent::appendJsonObject(std::string& out) const {
  // The sequence of the calls below is the key order of the text. A new key goes to its sorted
  // place; a key that is a prefix of another comes first, as "application" before
  // "applicationData".
  CompactObjectWriter object(out);
  if (alias.present) object.text("alias", alias.value);
  if (!application.is_null()) object.raw("application", compact(application.get()));
  if (!applicationData.empty()) object.text("applicationData", applicationData);
  if (archived) object.raw("archived", "true");
  if (AudioRecordingBuffer* buffer = getRecordingBuffer()) {
    const AudioRecordingBuffer::Description_t audio = buffer->describe();
    const double ms = audio.rate > 0 && audio.channels > 0
                          ? static_cast<double>(audio.samples) / audio.rate / audio.channels * 1000.0
                          : 0.0;
    object.key("audio");
    // Ends with this block, which closes the inner object before "crashed" or any later key is
    // written.
    CompactObjectWriter description(out);
    // Printed by nlohmann so that a whole number of milliseconds keeps its fraction, 1000.0 and
    // not 1000, as in toJson's dump.
    description.raw("ms", nlohmann::json(ms).dump());
    description.number("samples", static_cast<uint64_t>(audio.samples));
  }
  if (crashed) object.raw("crashed", "true");
  if (direction.present) object.number("direction", static_cast<int64_t>(direction.value));
  if (ended != 0) object.number("ended", ended);
  if (groupId.present) object.text("groupId", groupId.value);
  if (groupName.present) object.text("groupName", groupName.value);
  object.text("id", id);
  if (inProgress) object.raw("inProgress", "true");
  if (nodeId.present) object.text("nodeId", nodeId.value);
  if (rxTxFlags.present) object.number("rxTxFlags", rxTxFlags.value);
  if (rxTxPriority.present) object.number("rxTxPriority", rxTxPriority.value);
  if (rxTxSubchannelTag.present) object.number("rxTxSubchannelTag", rxTxSubchannelTag.value);
  object.number("started", started);
  if (thisNodeId.present) object.text("thisNodeId", thisNodeId.value);
  if (txId.present) object.number("txId", txId.value);
  object.number("type", static_cast<int64_t>(type));
  if (!uri.empty()) object.text("uri", uri);
}

void TimelineEvent::writeOptionalMembers(nlohmann::json& object) const {
  writeOptional(object, thisNodeId);
  writeOptional(object, direction);
  writeOptional(object, groupId);
  writeOptional(object, groupName);
  writeOptional(object, alias);
  writeOptional(object, nodeId);
  writeOptional(object, rxTxFlags);
  writeOptional(object, rxTxPriority);
  writeOptional(object, rxTxSubchannelTag);
  writeOptional(object, txId);
}

void TimelineEvent::readOptionalMembers(const nlohmann::json& object) {
  readOptional(object, thisNodeId);
  // Held in 32 bits but read as 16 unsigned bits.
  readOptionalAs<int32_t, uint16_t>(object, direction);
  readOptional(object, groupId);
  readOptional(object, groupName);
  readOptional(object, alias);
  readOptional(object, nodeId);
  readOptionalAs<uint16_t, uint16_t>(object, rxTxFlags);
  readOptionalAs<uint16_t, uint16_t>(object, rxTxPriority);
  readOptionalAs<uint16_t, uint16_t>(object, rxTxSubchannelTag);
  readOptionalAs<uint32_t, uint32_t>(object, txId);
}

// Stops at the first required member that is missing, and what was read before it stays: without
// "started", id and type are already replaced. It clears nothing beforehand; deserialize does
// that.
bool TimelineEvent::fromJson(const nlohmann::json& object, std::string* cause) {
  const auto refuse = [cause](const char* why) {
    if (cause != nullptr) *cause = why;
    return false;
  };
  if (!JsonUtils::get(object, "id", id)) return refuse("no id");
  uint16_t storedType = 0;
  if (!JsonUtils::get(object, "type", storedType)) return refuse("no type");
  type = storedType;
  if (!JsonUtils::get(object, "started", started)) return refuse("no started");
  // The writers leave out false flags and a zero end, so an absent key has to read as that value.
  // The explicit default matters most for inProgress, which clearContent has just set to true.
  JsonUtils::get(object, "inProgress", inProgress, false);
  JsonUtils::get(object, "archived", archived, false);
  JsonUtils::get(object, "ended", ended, 0);
  JsonUtils::get(object, "uri", uri);
  readOptionalMembers(object);
  const auto found = object.find("application");
  application = found != object.end() ? *found : nlohmann::json();
  JsonUtils::get(object, "applicationData", applicationData);
  // The presence of "audio" alone makes this an audio event. No buffer exists yet, so
  // getRecordingBuffer stays null until restoreFromFile attaches one.
  if (JsonUtils::get(object, "audio", audioDescription.get())) {
    attachmentType = atAudioRecording;
  }
  return true;
}

// Clearing comes before any check, so the former content is gone even when the text is refused,
// and a failure inside fromJson can leave some members filled.
bool TimelineEvent::deserialize(const char* text) {
  clearContent();
  if (text == nullptr) {
    return false;
  }
  try {
    if (!JsonDepth::withinText(text)) {
      return false;
    }
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // fails the next test.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
      return false;
    }
    const auto event = document.find("halvexEvent");
    if (event == document.end() || !event->is_object()) {
      return false;
    }
    sourceDocument = *event;
    return fromJson(sourceDocument.get());
  } catch (...) {
    return false;
  }
}

// The metadata text is taken by value and moved on, so a caller finished with a long text can hand
// it over without a copy. Apart from nodeId and alias, optional members go in whether present or
// not.
TimelineEvent::RowValues_t TimelineEvent::rowValues(std::string metadata) const {
  RowValues_t row;
  row.id = id;
  row.groupId = groupId.value;
  row.thisNodeId = thisNodeId.value;
  row.uri = uri;
  if (nodeId.present) row.nodeId = nodeId.value;
  if (alias.present) row.alias = alias.value;
  row.metadata = std::move(metadata);
  row.type = type;
  row.direction = direction.value;
  row.rxTxFlags = rxTxFlags.value;
  row.started = started;
  row.ended = ended;
  row.txId = txId.value;
  row.inProgress = inProgress;
  row.archived = archived;
  return row;
}

// The indexes follow the column list of kRowWriteSql, so a new column changes both. RowWrite keeps
// these values as a member until its statement has run, as the uncopied texts require.
bool TimelineEvent::RowValues_t::bindTo(SqlUtils::Statement& statement) const {
  statement.bindTextUncopied(1, id);
  statement.bindTextUncopied(2, groupId);
  statement.bindInt32(3, type);
  statement.bindInt32(4, direction);
  statement.bindTextUncopied(5, thisNodeId);
  statement.bindInt64(6, static_cast<int64_t>(started));
  statement.bindInt64(7, static_cast<int64_t>(ended));
  statement.bindInt32(8, inProgress ? 1 : 0);
  statement.bindTextUncopied(9, uri);
  statement.bindTextUncopied(10, nodeId);
  statement.bindTextUncopied(11, alias);
  statement.bindInt32(12, rxTxFlags);
  statement.bindTextUncopied(13, metadata);
  statement.bindInt32(14, archived ? 1 : 0);
  // The transmission id is unsigned 32 bits: as a 32-bit integer ids from
  // 2^31 up would be stored negative.
  statement.bindInt64(15, static_cast<int64_t>(txId));
  return statement.ok();
}

