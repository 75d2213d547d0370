// Reading an HTTP/1.1 response from the bytes received so far. The body is
// delimited by Content-Length only; sizes are bounded so that a server cannot
// make the reader hold more than a configuration document needs.
#pragma once

#include <cstddef>

namespace HttpResponseReader {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr size_t kMaxHeaders = 64;
// Longer Content-Length values are refused, not cut.
constexpr size_t kMaxContentLengthDigits = 63;

enum State_t {
  rsIncomplete,  // read on
  rsComplete,    // status and, when there is one, the whole body
  rsMalformed,   // the header does not parse
  rsRefused,     // over a bound, or a Content-Length that is not a number
};

struct Response_t {
  State_t state = rsIncomplete;
  int status = 0;             // once the header has parsed
  bool headerParsed = false;
  size_t headerLength = 0;
  size_t contentLength = 0;   // 0: no body
  const char* body = nullptr; // into the given bytes, when complete
  size_t bodyLength = 0;
};

// Examines everything received so far (`length` bytes at `data`).
Response_t read(const char* data, size_t length);

}  // namespace HttpResponseReader
