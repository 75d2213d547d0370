// A bound on how deeply a JSON text nests, checked before the text is
// parsed. Parsed values are copied and written recursively, so a document
// from outside (the application, a peer, a fetched device configuration)
// that nests without end would overflow the stack of the thread that copies
// it; such a text is refused instead.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace JsonDepth {

// Far beyond any document the engine reads, far below what a copy's
// recursion can take on any thread's stack.
constexpr size_t kMaxDocumentDepth = 128;

// True when no array or object of the text lies more than maxDepth levels
// deep (brackets inside strings do not count). Says nothing else about the
// text: a malformed one is for the parser to refuse.
bool within(const char* text, size_t length, size_t maxDepth = kMaxDocumentDepth);
// A C text up to its NUL; null counts as empty.
bool withinText(const char* text, size_t maxDepth = kMaxDocumentDepth);
inline bool within(const std::string& text, size_t maxDepth = kMaxDocumentDepth) {
  return within(text.data(), text.size(), maxDepth);
}

}  // namespace JsonDepth
