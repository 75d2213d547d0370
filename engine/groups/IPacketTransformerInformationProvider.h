// Asked by a packet transformer for information it needs about the traffic
// it transforms. Groups answer every request with 0: they need nothing of it.
#pragma once

#include <cstddef>
#include <cstdint>

class IPacketTransformerInformationProvider {
 public:
  virtual ~IPacketTransformerInformationProvider() = default;

  // The request code, its input and a buffer for the answer; the answer's
  // length.
  virtual int onPacketTransformerRequest(int request, const uint8_t* input, size_t inputLength, uint8_t* output,
                                         size_t outputCapacity) = 0;
};
