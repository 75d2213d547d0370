// Small request documents that are only ever read: a time-line query, a file
// recording and the description an external codec module gives of itself;
// and the time-line event codes the query filters on.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Codes of a time-line event as stored and queried. Values other than these
// are kept as given.
struct TimelineEvent {
  enum EventType_t : int32_t { etUndefined = 0, etAudio = 1, etApplication = 3 };
  enum Direction_t : int32_t { dirNone = 0, dirReceived = 1, dirTransmitted = 2 };
};

// Filter and order of a time-line report. A query without any parameter text
// uses the constructed values (newest first); a text without
// "mostRecentFirst" lists the oldest first.
class TimelineQueryParameters : public ConfigurationObjectBase {
 public:
  int64_t maxCount = 50;  // 0 or less: no limit
  bool mostRecentFirst = true;
  uint64_t startedOnOrAfter = 0;  // UTC ms; 0: no bound
  uint64_t endedOnOrBefore = 0;
  int32_t onlyDirection = 0;  // a TimelineEvent::Direction_t; 0 or less: any
  int32_t onlyType = 0;       // a TimelineEvent::EventType_t; 0 or less: any
  bool onlyCommitted = true;
  std::string onlyAlias;
  std::string onlyNodeId;
  int64_t onlyTxId = 0;  // a transmission id is unsigned 32 bits; 0 or less: any
  // The application's own statement, run in place of the filtered query.
  // Outside input deciding what SQL runs: the time line must prepare it as
  // exactly one read-only statement (refusing trailing text and anything
  // that writes), never execute it as a script.
  std::string sql;

  void clear();
  bool deserialize(const char* text);
};

void from_json(const nlohmann::json& j, TimelineQueryParameters& p);

class FileRecordingRequest : public ConfigurationObjectBase {
 public:
  static constexpr uint32_t DEFAULT_MAX_MS = 60000;

  std::string id;        // required
  std::string fileName;  // required
  uint32_t maxMs = DEFAULT_MAX_MS;

  void clear();
  // False when "id" or "fileName" is missing or not a string.
  bool deserialize(const char* text);
  // Sample values; the documenting flag stays as it is.
  void initForDocumenting() override;
};

void from_json(const nlohmann::json& j, FileRecordingRequest& p);

class ExternalCodecDescriptor : public ConfigurationObjectBase {
 public:
  int32_t rtpPayloadType = -1;
  int32_t samplingRate = -1;
  int32_t channels = -1;
  // The encoder takes it as an unsigned 16-bit value. 0 when constructed,
  // -1 when a text leaves it out.
  int32_t rtpTsMultiplier = 0;

  void clear();
  bool deserialize(const char* text);
};

void from_json(const nlohmann::json& j, ExternalCodecDescriptor& p);

}  // namespace ConfigurationObjects
