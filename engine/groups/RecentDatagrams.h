// The datagrams a group forwarded to its bridges in the last moments, kept
// as digests in a small ring: a datagram that comes back to the group (its
// bridged groups' addresses cross, or the bridges form a loop through the
// network) is not forwarded again, so one datagram cannot feed an endless
// storm. A datagram repeated after the window is forwarded as new.
//
// Threads: "engineMainQ" only (the group's receive task).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class RecentDatagrams {
 public:
  static constexpr size_t kCapacity = 64;
  // Longer than a datagram takes to come back through the network, far
  // shorter than a sender's pause before it repeats itself.
  static constexpr uint64_t kWindowMs = 1000;

  // True when the same bytes were noted less than kWindowMs ago; otherwise
  // notes them (over the oldest entry) and returns false.
  bool isRepeatElseNote(const uint8_t* data, size_t length, uint64_t now);

 private:
  struct Entry_t {
    uint64_t digest = 0;
    size_t length = 0;
    uint64_t atMs = 0;
    bool used = false;
  };
  static uint64_t digestOf(const uint8_t* data, size_t length);

  std::array<Entry_t, kCapacity> m_entries{};
  size_t m_next = 0;
};
