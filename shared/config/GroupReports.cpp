/*
 * Writes a group's error counts and traffic counts as JSON text. Both serializeWrapped methods
 * hand their object to the shared wrapping helper, which relies on the to_json functions here;
 * nothing reads these documents back.
 */
#include "shared/config/GroupReports.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

std::string GroupHealthReport::serializeWrapped(int indent) const {
  return serializeWrappedDocument(*this, "GroupHealthReport", indent);
}

void to_json(json& j, const GroupHealthReport& p) {
  // Keys repeat the field names letter for letter, "unsupportDecoderErrors" included, and readers
  // look them up by that spelling. Counters at 0 are written too, so a report always has the same
  // fourteen keys.
  j = json{{"id", p.id},
           {"lastErrorTs", p.lastErrorTs},
           {"decryptionErrors", p.decryptionErrors},
           {"encryptionErrors", p.encryptionErrors},
           {"unsupportDecoderErrors", p.unsupportDecoderErrors},
           {"decoderFailures", p.decoderFailures},
           {"decoderStartFailures", p.decoderStartFailures},
           {"inboundRtpPacketAllocationFailures", p.inboundRtpPacketAllocationFailures},
           {"inboundRtpPacketLoadFailures", p.inboundRtpPacketLoadFailures},
           {"latePacketsDiscarded", p.latePacketsDiscarded},
           {"jitterBufferInsertionFailures", p.jitterBufferInsertionFailures},
           {"presenceDeserializationFailures", p.presenceDeserializationFailures},
           {"notRtpErrors", p.notRtpErrors},
           {"generalErrors", p.generalErrors}};
}

void to_json(json& j, const TrafficCounter& p) {
  j = json{{"packets", p.packets}, {"bytes", p.bytes}, {"errors", p.errors}};
}

std::string GroupStats::serializeWrapped(int indent) const {
  return serializeWrappedDocument(*this, "GroupStats", indent);
}

void to_json(json& j, const GroupStats& p) {
  // Both counters become nested objects through the TrafficCounter to_json above, so a key added
  // there appears under "rxTraffic" and "txTraffic" alike.
  j = json{{"id", p.id}, {"rxTraffic", p.rxTraffic}, {"txTraffic", p.txTraffic}};
}

}  // namespace ConfigurationObjects
