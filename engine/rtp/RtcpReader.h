// Reads the RTCP compound datagrams that an audio group's RTCP presence
// receiver gets: sender reports are walked over, SDES packets give the SSRC
// and CNAME that the group caches as the talker's alias.
//
// Wire format: packets back to back, each b0 & 0xC0 == 0x80 (version 2),
// b1 packet type, b2-3 length in words after the first; SDES (202): b4-7
// SSRC, b8 first item type (1 = CNAME), b9 item length, text from b10.
//
// Threat model: outside bytes. A packet whose length runs past the datagram
// fails it; an item whose length runs past its packet marks the datagram
// failed and is not read. Pure function: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace RtcpReader {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kCnameItem = 1;

struct RtcpCompound_t {
  bool failed = false;
  bool hasSdes = false;
  uint32_t ssrc = 0;  // of the last SDES packet
  bool hasCname = false;
  uint8_t cnameLength = 0;  // of the last CNAME item
  char cname[256] = {};     // not terminated beyond cnameLength
};

// Walks the whole datagram; false (out->failed set) when the receiver should
// drop it. Without SDES packets out keeps hasSdes and hasCname false.
bool readCompound(const uint8_t* data, size_t length, RtcpCompound_t* out);

}  // namespace RtcpReader
