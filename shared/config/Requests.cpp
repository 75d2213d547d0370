/*
 * Fills three kinds of request objects from JSON text. Each deserialize passes its text to
 * deserializeDocument, and the type's from_json clears the object before it reads any member, so
 * values of an earlier request do not mix with the new ones.
 */
#include "shared/config/Requests.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void TimelineQueryParameters::clear() { resetToDefaults(*this); }

bool TimelineQueryParameters::deserialize(const char* text) { return deserializeDocument(*this, text); }

void from_json(const json& j, TimelineQueryParameters& p) {
  p.clear();
  getOptional("maxCount", p.maxCount, j, int64_t{50});
  getOptional("mostRecentFirst", p.mostRecentFirst, j, false);
  getOptional("startedOnOrAfter", p.startedOnOrAfter, j);
  getOptional("endedOnOrBefore", p.endedOnOrBefore, j);
  getOptional("onlyDirection", p.onlyDirection, j, 0);
  getOptional("onlyType", p.onlyType, j, 0);
  // Leaving this out keeps the filter on; a text has to carry false to lift it.
  getOptional("onlyCommitted", p.onlyCommitted, j, true);
  getOptional("onlyAlias", p.onlyAlias, j, EMPTY_STRING);
  getOptional("onlyNodeId", p.onlyNodeId, j, EMPTY_STRING);
  getOptional("onlyTxId", p.onlyTxId, j, int64_t{0});
  getOptional("sql", p.sql, j, EMPTY_STRING);
}

void FileRecordingRequest::clear() {
  id.clear();
  fileName.clear();
  // The limit returns to 60000 and not to 0, so a cleared request equals a constructed one.
  maxMs = DEFAULT_MAX_MS;
}

bool FileRecordingRequest::deserialize(const char* text) { return deserializeDocument(*this, text); }

void FileRecordingRequest::initForDocumenting() {
  clear();
  id = "1-2-3-4-5-6-7-8-9";
  fileName = "/tmp/test.wav";
  maxMs = 10000;
}

void from_json(const json& j, FileRecordingRequest& p) {
  p.clear();
  getRequired("id", p.id, j);
  // If this member fails, p has already been cleared and given the new id, so it no longer holds
  // the earlier request.
  getRequired("fileName", p.fileName, j);
  getOptional("maxMs", p.maxMs, j, FileRecordingRequest::DEFAULT_MAX_MS);
}

void ExternalCodecDescriptor::clear() { resetToDefaults(*this); }

bool ExternalCodecDescriptor::deserialize(const char* text) { return deserializeDocument(*this, text); }

void from_json(const json& j, ExternalCodecDescriptor& p) {
  p.clear();
  getOptional("rtpPayloadType", p.rtpPayloadType, j, -1);
  getOptional("samplingRate", p.samplingRate, j, -1);
  getOptional("channels", p.channels, j, -1);
  getOptional("rtpTsMultiplier", p.rtpTsMultiplier, j, -1);
}

}  // namespace ConfigurationObjects
