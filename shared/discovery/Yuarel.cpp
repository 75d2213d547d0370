/*
 * Splits a URL by overwriting its separators with NUL, so the parts are pointers into the caller's
 * buffer and last only as long as it does. The fragment and query are cut off first, so that a
 * "/", ":" or "@" inside them cannot be taken for a separator of the earlier parts.
 */
#include "shared/discovery/Yuarel.h"

#include <cstring>

namespace {

// Cuts the text at the first `separator`; the part after it, or null.
char* cutAt(char* text, char separator) {
  char* found = std::strchr(text, separator);
  if (found == nullptr) {
    return nullptr;
  }
  *found = '\0';
  return found + 1;
}

bool readPort(const char* text, int& port) {
  if (*text == '\0') {
    return false;
  }
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return false;
    }
    // Checked after each digit, so a long run of digits cannot overflow: "65536" is refused at its
    // fifth digit.
    value = value * 10 + (*c - '0');
    if (value > 65535) {
      return false;
    }
  }
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int yuarel_parse(struct yuarel* url, char* text) {
  if (url == nullptr || text == nullptr) {
    return -1;
  }
  std::memset(url, 0, sizeof(*url));
  url->fragment = cutAt(text, '#');
  url->query = cutAt(text, '?');

  // A bare target such as "/a?b=1" succeeds with path "a", query "b=1" and a null host.
  if (*text == '/') {
    url->path = text + 1;
    return 0;
  }

  char* colon = std::strchr(text, ':');
  if (colon == nullptr || colon == text || std::strncmp(colon, "://", 3) != 0 || colon[3] == '\0') {
    return -1;
  }
  *colon = '\0';
  url->scheme = text;
  char* authority = colon + 3;
  url->path = cutAt(authority, '/');

  char* at = std::strchr(authority, '@');
  if (at != nullptr && at != authority) {
    *at = '\0';
    url->username = authority;
    url->password = cutAt(authority, ':');
    // Credentials need both halves: "user@host" fails, "user:@host" gives an empty password.
    if (url->password == nullptr) {
      return -1;
    }
    authority = at + 1;
  }
  if (*authority == '\0') {
    return -1;
  }
  url->host = authority;
  char* port = cutAt(authority, ':');
  if (port != nullptr && !readPort(port, url->port)) {
    return -1;
  }
  return *url->host != '\0' ? 0 : -1;
}
