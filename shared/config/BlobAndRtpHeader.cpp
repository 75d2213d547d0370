/*
 * Converts RTP header and blob descriptions to and from JSON. A blob contains a header, and
 * clearing, sample values and conversion each pass on to it. The payload type doubles as the mark
 * of an absent header, so that one field decides whether a header is written as an object or as
 * null.
 */
#include "shared/config/BlobAndRtpHeader.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void RtpHeader::clear() {
  pt = NO_HEADER;
  marker = false;
  seq = 0;
  ssrc = 0;
  ts = 0;
}

bool RtpHeader::deserialize(const char* text) { return deserializeDocument(*this, text); }

std::string RtpHeader::serialize(int indent) const { return serializeDocument(*this, indent); }

// Setting pt to 0 matters most: with NO_HEADER the sample would be written as null and show none
// of its fields.
void RtpHeader::initForDocumenting() {
  pt = 0;
  marker = false;
  seq = 123;
  ssrc = 12345678;
  ts = 87654321;
}

void to_json(json& j, const RtpHeader& p) {
  if (p.pt == RtpHeader::NO_HEADER) {
    j = nullptr;
    return;
  }
  j = json{{"pt", p.pt}, {"marker", p.marker}, {"seq", p.seq}, {"ssrc", p.ssrc}, {"ts", p.ts}};
}

// A document without "pt" counts as no header even if other fields are given: {"seq":5} reads as
// pt -1 and seq 5, and is written back as null.
void from_json(const json& j, RtpHeader& p) {
  p.clear();
  getOptional("pt", p.pt, j, RtpHeader::NO_HEADER);
  getOptional("marker", p.marker, j, false);
  getOptional("seq", p.seq, j, uint16_t{0});
  getOptional("ssrc", p.ssrc, j, 0u);
  getOptional("ts", p.ts, j, 0u);
}

void BlobInfo::clear() {
  size = 0;
  source.clear();
  target.clear();
  payloadType = 0;
  rtpHeader.clear();
}

bool BlobInfo::deserialize(const char* text) { return deserializeDocument(*this, text); }

std::string BlobInfo::serialize(int indent) const { return serializeDocument(*this, indent); }

void BlobInfo::initForDocumenting() {
  // The blob's own fields stay at their defaults; only the nested header gets samples, and it must
  // come after clear, which would wipe them.
  clear();
  rtpHeader.initForDocumenting();
}

void to_json(json& j, const BlobInfo& p) {
  j = json{{"size", p.size},
           {"source", p.source},
           {"target", p.target},
           {"payloadType", p.payloadType},
           {"rtpHeader", p.rtpHeader}};
}

void from_json(const json& j, BlobInfo& p) {
  // These fallbacks are named variables because readOptionalWith takes the address of its default.
  const uint64_t noSize = 0;
  const uint32_t noPayloadType = 0;
  p.clear();
  readOptionalWith("size", p.size, j, &noSize, Convert::toUnsigned64AcceptingBool);
  getOptional("source", p.source, j, EMPTY_STRING);
  getOptional("target", p.target, j, EMPTY_STRING);
  getOptional("rtpHeader", p.rtpHeader, j);
  // Unlike the other 32-bit fields, a boolean is not a payload type.
  readOptionalWith("payloadType", p.payloadType, j, &noPayloadType, [](const json& value, uint32_t& out) {
    uint64_t bits = 0;
    // The false argument is what turns booleans away; a refused value such as true leaves the
    // payload type at 0.
    if (!Convert::toIntegerBits(value, false, Convert::rangeOf<uint32_t>(), bits)) return false;
    out = static_cast<uint32_t>(bits);
    return true;
  });
}

}  // namespace ConfigurationObjects
