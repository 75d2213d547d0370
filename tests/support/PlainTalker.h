// A talker outside any engine, for the end-to-end tests: a tone encoded with
// Opus as a group's default transmit settings encode it (16 kHz mono, 8000
// bit/s, 60 ms frames), one RTP stream, encrypted with a group password as
// a group encrypts its datagrams, sent at real-time pace to a multicast group
// through the loopback interface.
#pragma once

#include <cstdint>
#include <string>

namespace PlainTalker {

// Sends `seconds` of the tone; returns the datagrams sent.
int talk(const std::string& address, int port, const std::string& hexPassword, double hz, int seconds,
         uint32_t ssrc = 0x7E570001u);

}  // namespace PlainTalker
