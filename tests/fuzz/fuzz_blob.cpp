// A presence group's datagram: a blob, or a presence descriptor read by the
// lenient document reader.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::readAsPresenceGroup(data, size);
  return 0;
}
