// A datagram as the discovery manager's SAP/SDP socket receives it: the
// header checks, the lines, the digest and every group line.
#include <cstddef>
#include <cstdint>

#include "shared/discovery/SapAdvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SapAdvert::Parsed_t parsed = SapAdvert::parse(data, size);
  for (const auto& group : parsed.groups) {
    (void)group.serialize();
  }
  return 0;
}
