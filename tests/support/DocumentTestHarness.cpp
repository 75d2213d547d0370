/*
 * Turns JSON documents into pointer lists, single values and altered texts that the header's
 * templates compare. The pointers collected here are escaped so that they can be handed back to
 * valueAt() and textWithValueAt().
 */
#include "DocumentTestHarness.h"

#include <limits>

namespace DocumentTests {

// No JSON text starts with "<", so this cannot be mistaken for a written value; a key holding null
// gives "null" instead.
const char* const ABSENT = "<absent>";

std::string valueAt(const std::string& documentText, const std::string& pointer) {
  json document;
  try {
    document = json::parse(documentText);
  } catch (const std::exception& e) {
    // Returned as a value so that the comparison fails showing the parser's message, rather than
    // the test ending in an exception.
    return std::string("<unparsable: ") + e.what() + ">";
  }
  const json::json_pointer at(pointer);
  if (!document.contains(at)) return ABSENT;
  return document.at(at).dump();
}

// Lists a parent before its children and leaves out the root. For {"a":{"b":1},"c":[]} it gives
// "/a/b" and "/c", plus a leading "/a" when containers is set; the empty array counts as a leaf.
static void collect(const json& value, const std::string& prefix, bool containers,
                    std::vector<std::string>& out) {
  auto visit = [&](const std::string& pointer, const json& child) {
    const bool isContainer = (child.is_object() || child.is_array()) && !child.empty();
    if (containers || !isContainer) out.push_back(pointer);
    if (isContainer) collect(child, pointer, containers, out);
  };
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      // Escapes of a JSON pointer: "~" as "~0" and "/" as "~1".
      std::string key;
      // Escaping one character at a time keeps the "~" of an escape from being escaped again:
      // "a/b~" becomes "a~1b~0".
      for (char c : item.key()) key += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
      visit(prefix + "/" + key, item.value());
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) visit(prefix + "/" + std::to_string(i), value[i]);
  }
}

std::vector<std::string> leafPointers(const json& document) {
  std::vector<std::string> out;
  collect(document, "", false, out);
  return out;
}

std::vector<std::string> allPointers(const json& document) {
  std::vector<std::string> out;
  collect(document, "", true, out);
  return out;
}

std::string textWithValueAt(const json& document, const std::string& pointer, const json& value) {
  if (pointer.empty()) {
    return value.dump();
  }
  json variant = document;
  // Works on a copy, so the caller can reuse the document for the next variant.
  variant[json::json_pointer(pointer)] = value;
  return variant.dump();
}

const std::vector<json>& valuesOfEveryKind() {
  static const std::vector<json> values = {
      nullptr,
      true,
      false,
      0,
      1,
      -1,
      2.9,
      -2.9,
      70000,
      4294967296LL,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<uint64_t>::max(),
      1e300,
      -1e300,
      "",
      "x",
      "1",
      json::array(),
      json::array({1, "x", nullptr}),
      json::object(),
      json::object({{"x", 1}}),
  };
  return values;
}

}  // namespace DocumentTests
