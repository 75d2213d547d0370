/*
 * Refuses over-nested JSON in one pass over the raw bytes, without building values, by counting
 * open brackets outside strings.
 */
#include "shared/utils/JsonDepth.h"

#include <cstring>

namespace JsonDepth {

bool within(const char* text, size_t length, size_t maxDepth) {
  if (text == nullptr) {
    return true;
  }
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // The limit itself is allowed: with maxDepth 1, "[1]" passes, while "[[1]]" raises depth
        // to 2 at the second bracket and stops the scan there.
        if (++depth > maxDepth) {
          return false;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) {
          --depth;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

bool withinText(const char* text, size_t maxDepth) {
  return text == nullptr || within(text, std::strlen(text), maxDepth);
}

}  // namespace JsonDepth
