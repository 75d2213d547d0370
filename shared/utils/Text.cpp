/*
 * Converts ids, bytes, times and strings to text and back through free functions that report
 * failure in their result: false, 0, null, an empty string or the epoch. Node id conversions rest
 * on the GUID ones, and GUID and hex text share the same digit helpers, so output is upper case
 * while input may be either. Random GUIDs draw on OpenSSL first and on the system generator if
 * that fails. Results are handed back by value or written to the caller's memory, except that
 * stristr points into its haystack and byteBitsString into a buffer kept per thread.
 */
#include "shared/utils/Text.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "shared/log/Logger.h"

namespace Utils {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The value of a hex digit of either case, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Offsets of the dashes in the 36-character form, counted without the opening brace.
inline bool isGuidSeparatorPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

inline void appendHexByte(std::string& out, unsigned char byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Bytes outside A to Z pass unchanged, so accented UTF-8 letters match only in the same case.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// RAND_bytes reports success only as 1; its other results, 0 and -1, both lead to the fallback.
void fillRandom(unsigned char* bytes, size_t n) {
  if (RAND_bytes(bytes, static_cast<int>(n)) == 1) {
    return;
  }
  // The kernel's generator, should OpenSSL's ever fail to seed.
  if (g_logger->proceedAtLevel(ILogger::error)) {
    g_logger->e("Utils", "RAND_bytes failed; using the system generator for a GUID");
  }
  std::random_device device;
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<unsigned char>(device());
  }
}

}  // namespace

// --- Identifiers -------------------------------------------------------------

bool stringFromGuid(const unsigned char* guid, std::string* out) {
  out->clear();
  // 32 digits, 4 dashes and 2 braces.
  out->reserve(38);
  out->push_back('{');
  for (size_t i = 0; i < 16; ++i) {
    // The index counts bytes, not characters: dashes before bytes 4, 6, 8 and 10 give digit groups
    // of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out->push_back('-');
    }
    appendHexByte(*out, guid[i]);
  }
  out->push_back('}');
  return true;
}

bool guidFromString(const char* text, unsigned char* guid) {
  // Zeroed first so that each early return leaves a null id. Digits are collected in a local array
  // and copied out only once all of them have parsed, so a half-read id never shows.
  std::memset(guid, 0, 16);
  if (text == nullptr) {
    return false;
  }
  // Looking at 39 characters is enough to tell 38 from anything longer, however long the text is.
  const size_t length = strnlen(text, 39);
  if (length == 38) {
    if (text[0] != '{' || text[37] != '}') {
      return false;
    }
    // Past the brace, both forms have their digits and separators at the same offsets.
    ++text;
  } else if (length != 36) {
    return false;
  }
  unsigned char parsed[16];
  size_t byte = 0;
  // Each group has an even number of digits, so a pair never straddles a separator, and the 32
  // digits fill exactly 16 bytes.
  for (size_t i = 0; i < 36;) {
    if (isGuidSeparatorPosition(i)) {
      ++i;
      continue;
    }
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    parsed[byte++] = static_cast<unsigned char>((high << 4) | low);
    i += 2;
  }
  std::memcpy(guid, parsed, 16);
  return true;
}

std::string makeUuidString() {
  unsigned char guid[16];
  fillRandom(guid, sizeof(guid));
  // The masks keep the random low bits and force the high ones: 0xAB in byte 6 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF. The other 122 bits stay random.
  guid[6] = static_cast<unsigned char>((guid[6] & 0x0F) | 0x40);  // version 4
  guid[8] = static_cast<unsigned char>((guid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  stringFromGuid(guid, &text);
  return text;
}

// After a failure the id is all zeros, so isNullNodeId holds for it.
bool nodeIdFromString(const char* text, _HalvexNodeId_t* id) { return guidFromString(text, id->bytes); }

bool stringFromNodeId(const _HalvexNodeId_t* id, std::string* out) { return stringFromGuid(id->bytes, out); }

bool isNullNodeId(const _HalvexNodeId_t* id) {
  return std::all_of(std::begin(id->bytes), std::end(id->bytes), [](unsigned char b) { return b == 0; });
}

int compareNodeId(const _HalvexNodeId_t* a, const _HalvexNodeId_t* b) {
  // Two big-endian numbers compare like their bytes in order.
  const int order = std::memcmp(a->bytes, b->bytes, sizeof(a->bytes));
  // memcmp promises only a sign, so its result is reduced to -1, 0 or 1: for 7 this is 1 - 0, for
  // -7 it is 0 - 1.
  return (order > 0) - (order < 0);
}

void nodeIdToNetwork(_HalvexNodeId_t*) {}
void nodeIdToHost(_HalvexNodeId_t*) {}

std::string stringFromHalvexAlias(const _HalvexAlias_t* alias) {
  return std::string(alias->text, sizeof(alias->text));
}

// --- Hexadecimal text --------------------------------------------------------

bool isValidHexString(const char* text, size_t len) {
  // The null test has to come before strnlen, which in turn catches a text that ends before len
  // characters.
  if (text == nullptr || len == 0 || len % 2 != 0 || strnlen(text, len) < len) {
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    if (hexValue(text[i]) < 0) {
      return false;
    }
  }
  return true;
}

// The whole text is checked before the first byte is written, so the output is complete or
// untouched. "1aF0" gives 0x1A, 0xF0 and the result 2. Since empty text is refused, 0 always means
// failure.
size_t hexToBytesConstrained(const char* text, size_t len, unsigned char* out) {
  if (!isValidHexString(text, len)) {
    return 0;
  }
  for (size_t i = 0; i < len / 2; ++i) {
    out[i] = static_cast<unsigned char>((hexValue(text[2 * i]) << 4) | hexValue(text[2 * i + 1]));
  }
  return len / 2;
}

size_t hexStringToBytes(const char* text, unsigned char* out) {
  return text == nullptr ? 0 : hexToBytesConstrained(text, strlen(text), out);
}

size_t hexStringToBytes(const char* text, unsigned char* out, size_t outSize) {
  if (text == nullptr) {
    return 0;
  }
  const size_t length = strlen(text);
  // Halving rounds down, which does no harm for odd lengths: 5 digits pass the test for an outSize
  // of 2 but are then refused as invalid hex.
  return length / 2 > outSize ? 0 : hexToBytesConstrained(text, length, out);
}

std::string bytesToHexString(const unsigned char* data, size_t n) { return bytesToHexStringWithSep(data, n, 0); }

std::string bytesToHexStringWithSep(const unsigned char* data, size_t n, char sep) {
  std::string out;
  if (n == 0 || data == nullptr) {
    return out;
  }
  // For 4 bytes with a separator this is 11: 8 digits and 3 separators. The early return for n ==
  // 0 keeps the subtraction from wrapping.
  out.reserve(sep != 0 ? 3 * n - 1 : 2 * n);
  for (size_t i = 0; i < n; ++i) {
    if (sep != 0 && i > 0) {
      out.push_back(sep);
    }
    appendHexByte(out, data[i]);
  }
  return out;
}

// --- CRC ---------------------------------------------------------------------

uint16_t crc16(const unsigned char* data, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    // Each byte enters at the top of the register, because bits are worked off from the highest
    // down. Empty input returns the initial 0xFFFF.
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      // The shift is done in int and the cast drops the bit pushed out: 0x8000 becomes 0x10000,
      // the XOR makes it 0x11021, and 0x1021 remains.
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// --- ISO 8601 ----------------------------------------------------------------

std::string timepointStringIso8601(std::chrono::system_clock::time_point when) {
  // Rounding goes down, not toward zero, so half a second before the epoch reads 23:59:59 of the
  // day before rather than midnight of 1970-01-01.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  const time_t whole = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&whole, &utc);
  char text[64];
  snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.000Z", static_cast<unsigned>(utc.tm_year + 1900),
           static_cast<unsigned>(utc.tm_mon + 1), static_cast<unsigned>(utc.tm_mday),
           static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
           static_cast<unsigned>(utc.tm_sec));
  return text;
}

std::chrono::system_clock::time_point timepointFromIso8601(const char* text) {
  struct tm utc {};
  // Parsing stops after the seconds, so a zone offset has no effect: "2024-01-02T03:04:05+02:00"
  // is taken as 03:04:05 UTC. A text naming the epoch itself cannot be told from a failure.
  if (text == nullptr || strptime(text, "%Y-%m-%dT%H:%M:%S", &utc) == nullptr) {
    return std::chrono::system_clock::time_point{};
  }
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

// Fields out of range carry over in timegm: month 13 of 2023 becomes January 2024.
std::chrono::system_clock::time_point makeTimepoint(int year, int month, int day, int hour, int minute,
                                                    int second) {
  struct tm utc {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

// --- Strings -----------------------------------------------------------------

std::string secsToHumanString(unsigned long long seconds) {
  // The order from largest to smallest matters, since each unit takes its share and leaves the
  // remainder to the next. 694861 seconds give "1 week, 1 day, 1 hour, 1 minute, 1 second".
  static const struct {
    unsigned long long seconds;
    const char* name;
  } kUnits[] = {{31536000ULL, "year"}, {604800ULL, "week"}, {86400ULL, "day"},
                {3600ULL, "hour"},     {60ULL, "minute"},   {1ULL, "second"}};
  std::string out;
  for (const auto& unit : kUnits) {
    const unsigned long long amount = seconds / unit.seconds;
    seconds %= unit.seconds;
    if (amount == 0) {
      continue;
    }
    char part[64];
    snprintf(part, sizeof(part), "%llu %s%s", amount, unit.name, amount == 1 ? "" : "s");
    if (!out.empty()) {
      out += ", ";
    }
    out += part;
  }
  return out;
}

// Each start is the next character that is no delimiter, so ",a,,b" split at "," gives "a" and
// "b". With null or empty delimiters a non-empty text comes back as one token.
std::vector<std::string> tokenize(const std::string& text, const char* delimiters, bool reverse) {
  std::vector<std::string> tokens;
  const char* const delims = delimiters ? delimiters : "";
  size_t start = text.find_first_not_of(delims);
  while (start != std::string::npos) {
    const size_t end = text.find_first_of(delims, start);
    tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : text.find_first_not_of(delims, end);
  }
  if (reverse) {
    std::reverse(tokens.begin(), tokens.end());
  }
  return tokens;
}

std::string& ltrim(std::string& text, const char* chars) {
  if (chars != nullptr && *chars != '\0') {
    // When the text holds nothing but chars the search returns npos, and the minimum turns that
    // into erasing the whole text.
    text.erase(0, std::min(text.find_first_not_of(chars), text.size()));
  }
  return text;
}

std::string& rtrim(std::string& text, const char* chars) {
  if (chars != nullptr && *chars != '\0') {
    const size_t last = text.find_last_not_of(chars);
    text.erase(last == std::string::npos ? 0 : last + 1);
  }
  return text;
}

std::string& trim(std::string& text, const char* chars) { return ltrim(rtrim(text, chars), chars); }

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The text is formatted twice, first to measure and then to write. A va_list is used up by one
  // pass, so the measuring pass gets a copy.
  va_list sized;
  va_copy(sized, args);
  const int length = vsnprintf(nullptr, 0, format, sized);
  va_end(sized);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length));
    // The extra byte of room is for the terminator, which lands on the string's own.
    vsnprintf(&text[0], text.size() + 1, format, args);
  }
  va_end(args);
  return text;
}

std::string replaceString(std::string text, const std::string& from, const std::string& to) {
  // An empty pattern would match at every position, and the loop would never end.
  if (from.empty()) {
    return text;
  }
  size_t at = text.find(from);
  while (at != std::string::npos) {
    text.replace(at, from.size(), to);
    // The search resumes behind the inserted text, so replacing "a" with "aa" ends and turns "aa"
    // into "aaaa".
    at = text.find(from, at + to.size());
  }
  return text;
}

const char* stristr(const char* haystack, const char* needle) {
  if (haystack == nullptr) {
    return nullptr;
  }
  if (needle == nullptr || *needle == '\0') {
    return haystack;
  }
  for (const char* start = haystack; *start != '\0'; ++start) {
    const char* h = start;
    const char* n = needle;
    while (*h != '\0' && *n != '\0' && lowerAscii(*h) == lowerAscii(*n)) {
      ++h;
      ++n;
    }
    // The needle's end is tested before the haystack's, so a match that reaches the very end still
    // counts, as "BC" does in "abc".
    if (*n == '\0') {
      return start;
    }
    if (*h == '\0') {
      return nullptr;  // the rest of the haystack is shorter than the needle
    }
  }
  return nullptr;
}

// Only the first occurrence of the tag is examined, so found can be true while the result is 0,
// for instance when no '=' follows. From the line `Realm = "a b", x=1` the tag "realm" yields the
// 3 characters `a b`.
size_t extractTaggedHeaderValue(const char* line, const char* tag, char* out, size_t size, bool* found) {
  const char* at = (line != nullptr && tag != nullptr) ? stristr(line, tag) : nullptr;
  if (found != nullptr) {
    *found = at != nullptr;
  }
  if (at == nullptr) {
    return 0;
  }
  const char* p = at + strlen(tag);
  while (isBlank(*p)) ++p;
  if (*p != '=') {
    return 0;
  }
  ++p;
  while (isBlank(*p)) ++p;
  if (*p == '\0' || out == nullptr) {
    return 0;
  }
  const char quote = (*p == '"' || *p == '\'') ? *p : '\0';
  if (quote != '\0') {
    ++p;
  }
  size_t copied = 0;
  for (; *p != '\0' && copied < size; ++p) {
    // A quoted value ends only at the same kind of quote, so blanks, commas and the other quote
    // stay in it. A result equal to size may mean that the value was cut.
    const bool ends = quote != '\0' ? *p == quote : (isBlank(*p) || *p == ',' || *p == ';');
    if (ends) {
      break;
    }
    out[copied++] = *p;
  }
  return copied;
}

const char* byteBitsString(unsigned char value) {
  // One buffer per thread: the result stays readable until this thread's next call.
  static thread_local char bits[9];
  for (int i = 0; i < 8; ++i) {
    bits[i] = (value & (0x80 >> i)) ? '1' : '0';
  }
  bits[8] = '\0';
  return bits;
}

std::string bufferBitsString(const unsigned char* data, size_t n) {
  std::string out;
  if (n == 0 || data == nullptr) {
    return out;
  }
  // Eight digits per byte and a space between bytes: 17 characters for 2 bytes.
  out.reserve(9 * n - 1);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    for (int bit = 0; bit < 8; ++bit) {
      out.push_back((data[i] & (0x80 >> bit)) ? '1' : '0');
    }
  }
  return out;
}

char* utf8cpy(char* dst, const char* src, size_t size, bool terminate) {
  if (size == 0 || dst == nullptr) {
    return dst;
  }
  const char* const from = src ? src : "";
  size_t length = strlen(from);
  // The length ends below size even when no terminator is asked for, so there is room for one.
  // With size 3, "a" followed by a two-byte character is 3 bytes long: the loop steps back over
  // both bytes of that character and copies only "a".
  while (length >= size) {
    // Back to the first byte of the last character (continuation bytes are 10xxxxxx).
    do {
      --length;
    } while (length > 0 && (static_cast<unsigned char>(from[length]) & 0xC0) == 0x80);
  }
  std::memcpy(dst, from, length);
  if (terminate) {
    dst[length] = '\0';
  }
  return dst;
}

// Writing the text as a JSON string makes the replacements, and parsing it again undoes the quotes
// and escapes, so valid text comes back unchanged.
std::string validUtf8(const std::string& text) {
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::vector<std::string> splitTagList(const char* text) {
  std::vector<std::string> tags;
  if (text == nullptr) {
    return tags;
  }
  const char* start = text;
  for (;;) {
    const char* end = std::strchr(start, ',');
    std::string piece(start, end ? static_cast<size_t>(end - start) : strlen(start));
    trim(piece, " \t\r\n");
    if (!piece.empty()) {
      tags.push_back(std::move(piece));
    }
    // Tested only after the piece was handled, so the text behind the last comma is not lost.
    if (end == nullptr) {
      break;
    }
    start = end + 1;
  }
  return tags;
}

// Each tag of a is searched for in b from the start, so neither list needs to be sorted.
bool isTagFromOneListInAnother(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& tag : a) {
    if (std::find(b.begin(), b.end(), tag) != b.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace Utils
