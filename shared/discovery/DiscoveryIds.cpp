/*
 * Accepts an outside id if it fits either of two forms, GUID text or a short plain name, tried in
 * that order.
 */
#include "shared/discovery/DiscoveryIds.h"

namespace DiscoveryIds {

namespace {

constexpr size_t kMaxPlainLength = 64;

// ASCII only, whatever the locale.
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool isGuidText(const std::string& id) {
  std::string body = id;
  // 38 is a 36-character GUID plus two braces; with only one brace nothing is stripped and a later
  // check refuses it.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  if (body.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? body[i] != '-' : !isHexDigit(body[i])) {
      return false;
    }
  }
  return true;
}

bool isPlainText(const std::string& id) {
  // The two dot names would pass the character test below, yet as paths they mean directories.
  if (id.empty() || id.size() > kMaxPlainLength || id == "." || id == "..") {
    return false;
  }
  for (const char c : id) {
    if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isAcceptableGroupId(const std::string& id) { return isGuidText(id) || isPlainText(id); }

}  // namespace DiscoveryIds
