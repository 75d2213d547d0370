// The RTCP compound reader over outside bytes.
#include <cstddef>
#include <cstdint>

#include "engine/rtp/RtcpReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtcpReader::RtcpCompound_t compound;
  RtcpReader::readCompound(data, size, &compound);
  return 0;
}
