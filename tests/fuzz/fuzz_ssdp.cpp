// A datagram as the SSDP sockets receive it, read as a Corsano device's
// notification.
#include <cstddef>
#include <cstdint>

#include "shared/discovery/SsdpNotify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SsdpNotify::Notify_t notify;
  SsdpNotify::parse(data, size, &notify);
  return 0;
}
