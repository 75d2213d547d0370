// The bytes a fetcher has received so far, read as an HTTP response at every
// length, as the fetcher reads them while they arrive.
#include <cstddef>
#include <cstdint>

#include "shared/discovery/HttpResponseReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t length = 0; length <= size; length += 1 + length / 8) {
    const HttpResponseReader::Response_t response = HttpResponseReader::read(text, length);
    if (response.body != nullptr && response.bodyLength > 0) {
      volatile char last = response.body[response.bodyLength - 1];
      (void)last;
    }
  }
  return 0;
}
