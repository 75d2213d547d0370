/*
 * Reads one datagram in a single pass: it matches the start, skips the first line, lets
 * picohttpparser split the rest into headers and collects the needed ones in a local result. The
 * caller's structure is written only after the final checks, so a refused datagram leaves it as it
 * was.
 */
#include "shared/discovery/SsdpNotify.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "shared/deps/PicoHttpParser.h"
#include "shared/utils/Text.h"

namespace SsdpNotify {

namespace {

constexpr char kStart[] = "NOTIFY * ";
constexpr size_t kMaxTagValue = 255;

bool nameIs(const phr_header& header, const char* name) {
  // Names point into the datagram and carry no NUL, so the lengths must agree before the
  // characters are compared.
  return header.name_len == std::strlen(name) && strncasecmp(header.name, name, header.name_len) == 0;
}

std::string valueOf(const phr_header& header) { return std::string(header.value, header.value_len); }

}  // namespace

bool parse(const uint8_t* data, size_t length, Notify_t* notify) {
  const char* text = reinterpret_cast<const char*>(data);
  const size_t startLength = sizeof(kStart) - 1;
  if (data == nullptr || length < startLength || strncasecmp(text, kStart, startLength) != 0) {
    return false;
  }
  const void* lineEnd = memmem(text, length, "\r\n", 2);
  if (lineEnd == nullptr) {
    return false;
  }
  const char* headers = static_cast<const char*>(lineEnd) + 2;
  const size_t headersLength = length - static_cast<size_t>(headers - text);
  phr_header parsed[kMaxHeaders];
  size_t count = kMaxHeaders;
  // count goes in as the capacity of the array and comes out as the number of headers filled in. A
  // negative result also covers a block without its closing empty line.
  if (phr_parse_headers(headers, headersLength, parsed, &count, 0) < 0 || count == 0) {
    return false;
  }
  Notify_t result;
  std::string version;
  bool ageGiven = false;
  long age = 0;
  for (size_t i = 0; i < count; ++i) {
    const phr_header& header = parsed[i];
    if (header.name == nullptr) {
      continue;  // a continuation line
    }
    if (nameIs(header, "X-CORSANO-ID")) {
      result.id = valueOf(header);
    } else if (nameIs(header, "X-CORSANO-CV")) {
      version = valueOf(header);
    } else if (nameIs(header, "LOCATION")) {
      result.location = valueOf(header);
    } else if (nameIs(header, "CACHE-CONTROL")) {
      const std::string value = valueOf(header);
      // One byte more than the limit handed over, and zero-filled, so that 255 copied characters
      // are still terminated for strtol.
      char maxAge[kMaxTagValue + 1] = {};
      bool found = false;
      const size_t copied = Utils::extractTaggedHeaderValue(value.c_str(), "max-age", maxAge, kMaxTagValue, &found);
      ageGiven = found && copied > 0;
      age = ageGiven ? std::strtol(maxAge, nullptr, 10) : 0;
    }
  }
  // Text without a leading number reads as 0 and is refused below.
  result.version = std::strtol(version.c_str(), nullptr, 10);
  if (result.version < 1 || result.id.empty() || result.location.empty()) {
    return false;
  }
  // A max-age of 1800 is kept; 0, a negative number or plain text gives 900.
  result.validAgeSecs = ageGiven && age >= 1 ? age : kDefaultValidAgeSecs;
  *notify = std::move(result);
  return true;
}

}  // namespace SsdpNotify
