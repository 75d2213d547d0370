// Byte-exact datagrams of every group format, written out from the formats'
// tables: the golden-vector tests check both directions against them, and
// the fuzz seed writer turns them into seed corpora.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace RtpGoldenVectors {

using Bytes = std::vector<uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "{01234567-89AB-CDEF-0123-456789ABCDEF}" and another node's id.
inline const char* kNodeIdText = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
inline Bytes nodeId() {
  return {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
}
inline const char* kOtherNodeIdText = "{FEDCBA98-7654-3210-FEDC-BA9876543210}";
inline Bytes otherNodeId() {
  return {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
}

// The fixed header: PT 111, marker, sequence 0x5566, timestamp 0x778899AA,
// SSRC 0x11223344; b0 0x90 with an extension.
inline Bytes fixedHeader(bool extension) {
  return {
      static_cast<uint8_t>(extension ? 0x90 : 0x80), 0xEF, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x11, 0x22, 0x33, 0x44};
}

// Voice without a talker header: the payload "AB".
inline Bytes plainVoice() { return concat({fixedHeader(false), text("AB")}); }

// Talker header bodies.
inline Bytes contentZeroBody() { return {0x12, 0x34, 0x07, 0x00}; }  // flags 0x1234, priority 7
inline Bytes trailerBody() { return {0x00, 0x02, 0x00, 0x00}; }
// "Bob" with specializer 0x1234 and flag 0x20, priority 3.
inline Bytes bobSpecializerBody() {
  return concat({{0x00, 0x20, 0x03, 0x01}, {0x42, 0x6F, 0x62, 0x00, 0x12, 0x34}, zeros(10)});
}
// "Bob" with neither flag nor specializer.
inline Bytes bobBody() { return concat({{0x00, 0x00, 0x00, 0x01}, {0x42, 0x6F, 0x62}, zeros(13)}); }
inline Bytes allSpacesAliasBody() { return concat({{0x00, 0x00, 0x00, 0x01}, {0x20}, zeros(15)}); }
// Flags 0x0040, priority 200, all four fields: alias "Alice", the node id,
// tag 0xBEEF, transmission id 0xCAFEF00D; 42 bytes.
inline Bytes allFieldsBody() {
  return concat({{0x00, 0x40, 0xC8, 0x0F}, text("Alice"), zeros(11), nodeId(), {0xBE, 0xEF}, {0xCA, 0xFE, 0xF0, 0x0D}});
}

// A datagram with one extension: the fixed header, profile, w and the body
// padded to w words, then the payload.
inline Bytes withExtension(uint16_t profile, const Bytes& body, const Bytes& payload = {}) {
  const size_t words = (body.size() + 3) / 4;
  Bytes padded = body;
  padded.resize(4 * words, 0);
  return concat({fixedHeader(true),
                 {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile), 0x00, static_cast<uint8_t>(words)},
                 padded,
                 payload});
}

// Blob header: payload type 0x21 from the node id to every node.
inline Bytes blobHeader(uint8_t payloadType = 0x21, const Bytes& target = zeros(16)) {
  return concat({{0x01, 0x00, payloadType}, nodeId(), target});
}
inline Bytes blobData() { return text("0123456789"); }
// 45 bytes.
inline Bytes presenceGroupBlob() { return concat({blobHeader(), blobData()}); }
// 62 bytes: RTP PT 111 marker seq 0x5566 ts 0x778899AA SSRC 0x11223344.
inline Bytes audioGroupBlob() { return withExtension(0x0779, concat({blobHeader(), {0x00}}), blobData()); }

// Transmit-begin notification for an alias-only talker header "Bob" with
// flag 0x40 (n = 20): 30 data bytes, SSRC 0xA1B2C3D4, payload type 98, on the
// default blob payload type 66.
inline Bytes transmitBeginTalkerHeader() { return concat({{0x00, 0x40, 0x05, 0x01}, text("Bob"), zeros(13)}); }
inline Bytes transmitBeginData() {
  return concat({{0x00, 0x01, 0x00, 0x1A, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x62}, transmitBeginTalkerHeader()});
}
inline Bytes transmitBeginNotification() {
  return concat({{0x90, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                 {0x07, 0x79, 0x00, 0x09},
                 blobHeader(42),
                 {0x00},
                 transmitBeginData()});
}

inline Bytes ranger() { return {0x32, 0x37, 0x35, 0x52, 0x52}; }

// RTCP: a sender report with no report blocks, then SDES with CNAME "alice"
// for SSRC 0x0BADF00D.
inline Bytes senderReport() { return concat({{0x80, 200, 0x00, 0x06}, {0x0B, 0xAD, 0xF0, 0x0D}, zeros(20)}); }
inline Bytes sdesCname() {
  return concat({{0x81, 202, 0x00, 0x03}, {0x0B, 0xAD, 0xF0, 0x0D}, {0x01, 0x05}, text("alice"), {0x00}});
}
inline Bytes rtcpCompound() { return concat({senderReport(), sdesCname()}); }

struct Seed {
  const char* target;  // the fuzz target it seeds
  const char* name;
  Bytes bytes;
};

inline std::vector<Seed> seeds() {
  return {
      {"rtp", "plain-voice", plainVoice()},
      {"rtp", "content-zero", withExtension(0x0778, contentZeroBody(), text("voice"))},
      {"rtp", "trailer", withExtension(0x0778, trailerBody())},
      {"rtp", "bob-specializer", withExtension(0x0778, bobSpecializerBody())},
      {"rtp", "all-fields", withExtension(0x0778, allFieldsBody(), text("voice"))},
      {"rtp", "audio-blob", audioGroupBlob()},
      {"rtp", "transmit-begin", transmitBeginNotification()},
      {"rtcp", "sr-sdes", rtcpCompound()},
      {"rtcp", "sdes", sdesCname()},
      {"blob", "presence-blob", presenceGroupBlob()},
      {"blob", "presence-descriptor",
       text(R"({"identity":{"nodeId":"{01234567-89AB-CDEF-0123-456789ABCDEF}"},"ts":5})")},
      {"raw", "ranger", ranger()},
      {"raw", "audio-blob", audioGroupBlob()},
      {"raw", "presence-blob", presenceGroupBlob()},
      {"raw", "voice", withExtension(0x0778, allFieldsBody(), text("voice"))},
  };
}

}  // namespace RtpGoldenVectors
