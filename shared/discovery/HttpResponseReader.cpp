/*
 * Decides from the bytes received so far whether an HTTP response is complete, still arriving,
 * malformed or refused. Nothing is kept between calls: read parses the header from the start each
 * time, then compares the bytes behind it with Content-Length. The body of a complete response
 * points into the caller's buffer and is valid only as long as that buffer.
 */
#include "shared/discovery/HttpResponseReader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "shared/deps/PicoHttpParser.h"

namespace HttpResponseReader {

namespace {

constexpr char kContentLength[] = "Content-Length";

// The decimal value, or false when it is not digits, too long or too large.
bool readContentLength(const char* value, size_t length, size_t& result) {
  while (length > 0 && (*value == ' ' || *value == '\t')) {
    ++value;
    --length;
  }
  while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) {
    --length;
  }
  if (length == 0 || length > kMaxContentLengthDigits) {
    return false;
  }
  size_t number = 0;
  for (size_t i = 0; i < length; ++i) {
    if (value[i] < '0' || value[i] > '9') {
      return false;
    }
    number = number * 10 + static_cast<size_t>(value[i] - '0');
    // Checking after each digit ends the loop at the first value over the limit, before further
    // digits can make it grow.
    if (number > kMaxBodyBytes) {
      return false;
    }
  }
  result = number;
  return true;
}

}  // namespace

Response_t read(const char* data, size_t length) {
  Response_t response;
  int minorVersion = 0;
  int status = 0;
  const char* message = nullptr;
  size_t messageLength = 0;
  phr_header headers[kMaxHeaders];
  size_t headerCount = kMaxHeaders;
  const size_t examined = std::min(length, kMaxHeaderBytes);
  const int parsed = phr_parse_response(data, examined, &minorVersion, &status, &message, &messageLength, headers,
                                        &headerCount, 0);
  if (parsed == -2) {
    // An unfinished header is worth waiting for only below the size limit; beyond it, more data
    // would never be examined.
    response.state = length >= kMaxHeaderBytes ? rsRefused : rsIncomplete;
    return response;
  }
  if (parsed < 0) {
    response.state = rsMalformed;
    return response;
  }
  response.headerParsed = true;
  response.status = status;
  response.headerLength = static_cast<size_t>(parsed);
  for (size_t i = 0; i < headerCount; ++i) {
    const phr_header& header = headers[i];
    if (header.name != nullptr && header.name_len >= sizeof(kContentLength) - 1 &&
        strncasecmp(header.name, kContentLength, sizeof(kContentLength) - 1) == 0) {
      if (!readContentLength(header.value, header.value_len, response.contentLength)) {
        response.state = rsRefused;
        return response;
      }
      break;
    }
  }
  // This cannot wrap, since the parsed header lies within the received bytes. With 500 bytes
  // received and a header of 120, 380 count as body.
  const size_t received = length - response.headerLength;
  if (received < response.contentLength) {
    response.state = rsIncomplete;
    return response;
  }
  response.state = rsComplete;
  if (response.contentLength > 0) {
    response.body = data + response.headerLength;
    response.bodyLength = response.contentLength;
  }
  return response;
}

}  // namespace HttpResponseReader
