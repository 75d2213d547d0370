// An SSDP NOTIFY of a Corsano device, read as a function over bytes: its
// device id, configuration version, configuration URL and max-age.
//
// Threads: any; it keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace SsdpNotify {

// At most this many headers are read.
constexpr size_t kMaxHeaders = 64;
// Seconds a notification stays valid without a usable max-age.
constexpr long kDefaultValidAgeSecs = 900;

struct Notify_t {
  std::string id;        // X-CORSANO-ID
  long version = 0;      // X-CORSANO-CV
  std::string location;  // LOCATION
  long validAgeSecs = kDefaultValidAgeSecs;
};

// True for a datagram beginning "NOTIFY * " (any case) with a header block
// that reads, a version of at least 1, an id and a location. Header names in
// any case; a later header overrides an earlier one of the same name.
bool parse(const uint8_t* data, size_t length, Notify_t* notify);

}  // namespace SsdpNotify
