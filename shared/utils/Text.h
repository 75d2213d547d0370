// Identifiers, hexadecimal text, CRC-16, ISO 8601 times and string helpers.
// Conversions report failure through their result and never throw (beyond
// memory exhaustion while building strings).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/log/Logger.h"  // HALVEX_PRINTF_FORMAT

// A node id: the 16 bytes of its GUID in text order, also its order on the wire.
struct _HalvexNodeId_t {
  unsigned char bytes[16];
};

// A talker alias: 16 characters padded with spaces, not terminated.
struct _HalvexAlias_t {
  char text[16];
};

namespace Utils {

// --- Identifiers: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" ---------------------

// Upper case with braces; always true.
bool stringFromGuid(const unsigned char* guid, std::string* out);
// 36 characters, or 38 in braces, of either case (the four separator
// positions are not examined). On failure false and 16 zero bytes.
bool guidFromString(const char* text, unsigned char* guid);
// A fresh random (version 4) GUID text.
std::string makeUuidString();
bool nodeIdFromString(const char* text, _HalvexNodeId_t* id);
bool stringFromNodeId(const _HalvexNodeId_t* id, std::string* out);
bool isNullNodeId(const _HalvexNodeId_t* id);
// Ordered as two big-endian 64-bit numbers: -1, 0 or 1.
int compareNodeId(const _HalvexNodeId_t* a, const _HalvexNodeId_t* b);
// Node ids are kept in wire order already: these leave the bytes alone.
void nodeIdToNetwork(_HalvexNodeId_t* id);
void nodeIdToHost(_HalvexNodeId_t* id);
// The 16 characters, padding included.
std::string stringFromHalvexAlias(const _HalvexAlias_t* alias);

// --- Hexadecimal text ----------------------------------------------------------

// True for a non-empty even len whose first len characters are hex digits.
bool isValidHexString(const char* text, size_t len);
// len / 2 bytes when isValidHexString holds, else nothing and 0.
size_t hexToBytesConstrained(const char* text, size_t len, unsigned char* out);
// The whole terminated text decoded into strlen / 2 bytes, which the caller
// must have room for; 0 and nothing written for anything but even-length hex.
size_t hexStringToBytes(const char* text, unsigned char* out);
// As above, and also 0 with nothing written when the bytes would not fit in
// outSize: prefer this one for text from outside.
size_t hexStringToBytes(const char* text, unsigned char* out, size_t outSize);
// Upper-case digits, high nibble first.
std::string bytesToHexString(const unsigned char* data, size_t n);
// sep between bytes; sep 0 means none.
std::string bytesToHexStringWithSep(const unsigned char* data, size_t n, char sep);

// --- CRC -------------------------------------------------------------------------

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no
// final XOR.
uint16_t crc16(const unsigned char* data, size_t n);

// --- ISO 8601 (UTC) -----------------------------------------------------------------

// "YYYY-MM-DDTHH:MM:SS.000Z": whole seconds.
std::string timepointStringIso8601(std::chrono::system_clock::time_point when);
// Reads "YYYY-MM-DDTHH:MM:SS" as UTC, ignoring what follows; the epoch
// (1970-01-01T00:00:00Z) when the text does not match.
std::chrono::system_clock::time_point timepointFromIso8601(const char* text);
std::chrono::system_clock::time_point makeTimepoint(int year, int month, int day, int hour, int minute,
                                                    int second);

// --- Strings ------------------------------------------------------------------------

// "1 year, 2 weeks, 3 days, 4 hours, 5 minutes, 6 seconds" (years of 365
// days; zero parts left out; "" for 0).
std::string secsToHumanString(unsigned long long seconds);
// Non-empty runs between any of the delimiter characters, in text order or
// reversed.
std::vector<std::string> tokenize(const std::string& text, const char* delimiters, bool reverse);
// Remove every character of chars from the start, the end, or both.
std::string& ltrim(std::string& text, const char* chars);
std::string& rtrim(std::string& text, const char* chars);
std::string& trim(std::string& text, const char* chars);
// printf-style text of any length, as a log line would show it; a failure
// builds its message with it.
std::string formatText(const char* format, ...) HALVEX_PRINTF_FORMAT(1, 2);
// Every occurrence, left to right; inserted text is never rescanned.
std::string replaceString(std::string text, const std::string& from, const std::string& to);
// Case-insensitive (ASCII) strstr; an empty needle gives the haystack.
const char* stristr(const char* haystack, const char* needle);
// The value of `tag = value` (value optionally quoted) anywhere in line, tag
// matched case-insensitively. Copies at most size characters and writes no
// terminator; returns the count copied. found tells whether the tag occurs.
size_t extractTaggedHeaderValue(const char* line, const char* tag, char* out, size_t size, bool* found);
// Eight '0'/'1' characters, most significant bit first, in a buffer of the
// calling thread that its next call overwrites.
const char* byteBitsString(unsigned char value);
// The bit strings of the bytes separated by single spaces.
std::string bufferBitsString(const unsigned char* data, size_t n);
// Copies src, dropping whole UTF-8 characters from its end until fewer than
// size bytes remain, and terminates only when asked. Nothing for size 0.
char* utf8cpy(char* dst, const char* src, size_t size, bool terminate);
// The text with each byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD, as the document writer's replacing mode does: for file
// names and file contents that go into a document (Linux names may hold any
// bytes).
std::string validUtf8(const std::string& text);
// The comma-separated pieces, white space trimmed, empty pieces dropped.
std::vector<std::string> splitTagList(const char* text);
// True when the lists share a string (case-sensitive); false when either is empty.
bool isTagFromOneListInAnother(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace Utils
