/*
 * Implements the value converters and text helpers beneath the document readers and writers. On
 * reading, parseDocumentText checks and parses the text, findKey locates a member and a converter
 * either stores its value or refuses it. On writing, dumpDocumentText produces the text and
 * wrapDocumentText can put it in a one-key envelope. No state is kept between calls.
 */
#include "shared/config/DocumentJson.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "shared/utils/JsonDepth.h"

namespace ConfigurationObjects {

using nlohmann::json;

namespace Convert {

bool toBool(const json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get_ref<const json::boolean_t&>();
  return true;
}

// The range is applied to floating numbers only; integers pass with all 64 bits and the caller's
// cast narrows them. For a uint8 field the integer 300 becomes 44, while 300.0 is refused.
bool toIntegerBits(const json& value, bool acceptBool, IntegerRange range, uint64_t& bits) {
  switch (value.type()) {
    case json::value_t::boolean:
      if (!acceptBool) return false;
      bits = value.get_ref<const json::boolean_t&>() ? 1 : 0;
      return true;
    case json::value_t::number_integer:
      bits = static_cast<uint64_t>(value.get_ref<const json::number_integer_t&>());
      return true;
    case json::value_t::number_unsigned:
      bits = value.get_ref<const json::number_unsigned_t&>();
      return true;
    case json::value_t::number_float: {
      // Casting a floating number the target cannot hold is undefined; such a
      // value is refused like any other unusable one.
      const double truncated = std::trunc(value.get_ref<const json::number_float_t&>());
      // Written as a negated "inside" test so that NaN, which fails every comparison, is refused
      // too. For uint8, 255.9 truncates to 255 and passes, and -0.5 passes as 0.
      if (!(truncated >= range.lowest && truncated < range.aboveHighest)) return false;
      // A negative double cast straight to unsigned is undefined, so it goes through int64_t: -3.7
      // gives -3, then the pattern 0xFFFFFFFFFFFFFFFD. Others are cast directly, since values from
      // 2^63 up would not fit int64_t.
      bits = truncated < 0 ? static_cast<uint64_t>(static_cast<int64_t>(truncated))
                           : static_cast<uint64_t>(truncated);
      return true;
    }
    default:
      return false;
  }
}

bool toUnsigned64(const json& value, uint64_t& out) {
  return toIntegerBits(value, false, rangeOf<uint64_t>(), out);
}

bool toUnsigned64AcceptingBool(const json& value, uint64_t& out) {
  return toIntegerBits(value, true, rangeOf<uint64_t>(), out);
}

bool toDouble(const json& value, double& out) {
  switch (value.type()) {
    case json::value_t::number_integer:
      out = static_cast<double>(value.get_ref<const json::number_integer_t&>());
      return true;
    case json::value_t::number_unsigned:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(value.get_ref<const json::number_unsigned_t&>());
      return true;
    case json::value_t::number_float:
      out = value.get_ref<const json::number_float_t&>();
      return true;
    default:
      return false;
  }
}

bool toString(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get_ref<const json::string_t&>();
  return true;
}

bool toStringList(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    list.push_back(element.get_ref<const json::string_t&>());
  }
  out = std::move(list);
  return true;
}

}  // namespace Convert

// The pointer refers into j and is valid only while j lives unchanged. A key holding JSON null is
// still found; it is then up to the converter to refuse it.
const json* findKey(const char* name, const json& j) {
  if (!name || !j.is_object()) return nullptr;
  const auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

bool parseDocumentText(const char* text, json& out) {
  if (!text || !*text) return false;
  // Every document is read from outside; one that nests without end would
  // overflow the stack wherever its value is copied.
  if (!JsonDepth::withinText(text)) return false;
  try {
    // Bad syntax throws before the assignment, so out keeps its value when this returns false.
    out = json::parse(text, /*cb=*/nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return true;
  } catch (...) {
    return false;
  }
}

std::string dumpDocumentText(const json& j, int indent) {
  return j.dump(indent, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
}

std::string wrapDocumentText(const char* className, const std::string& text) {
  std::string key(className ? className : "");
  // tolower is undefined for negative char values, hence the unsigned cast. "CertStore" becomes
  // the key "certStore".
  if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  std::string wrapped;
  // The 5 counts the punctuation: two characters before the key, two after it and the closing
  // brace.
  wrapped.reserve(key.size() + text.size() + 5);
  // Key and text are inserted as they are, so text must already be valid JSON and the key must
  // need no escaping.
  wrapped.append("{\"").append(key).append("\":").append(text).append("}");
  return wrapped;
}

}  // namespace ConfigurationObjects
