// The JSON code of the document classes: the lenient key readers and the
// whole-text helpers that top-level documents, reports and lists share.
// Included by the .cpp files that read or write documents; headers that
// components include stay on <nlohmann/json_fwd.hpp>.
//
// Numbers are converted by our own converters, one per conversion kind, and
// never by the JSON library's typed getters: those accept or refuse booleans
// depending on whether int64_t is `long` or `long long`, which differs between
// platforms, and they narrow out-of-range floating numbers with undefined
// behaviour. The converters below pin one behaviour everywhere.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Thrown when a required key holds a value its field cannot take.
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(const char* key)
      : std::runtime_error(std::string("unusable value for key \"") + (key ? key : "") + "\"") {}
};

namespace Convert {

// Every converter returns false when it refuses the value and then leaves
// `out` untouched. Only the document converters write in place and may throw
// (a required key of the held document).

bool toBool(const nlohmann::json& value, bool& out);

// Integers keep their low bits (70000 as 16 bits is 4464, -1 as unsigned is
// all ones), floating numbers are truncated toward zero and refused when the
// truncated value lies outside the target's range, booleans are 1 and 0 when
// `acceptBool`. `bits` receives the two's-complement 64-bit pattern.
struct IntegerRange {
  double lowest;        // inclusive
  double aboveHighest;  // exclusive: one past the largest value
};
bool toIntegerBits(const nlohmann::json& value, bool acceptBool, IntegerRange range, uint64_t& bits);

template <class T>
constexpr IntegerRange rangeOf() {
  static_assert(std::is_integral<T>::value && sizeof(T) <= 8, "integer fields only");
  if (std::is_signed<T>::value) {
    // -2^(n-1) .. 2^(n-1), both exact in a double.
    const double half = static_cast<double>(uint64_t{1} << (sizeof(T) * 8 - 1));
    return IntegerRange{-half, half};
  }
  const double aboveHighest = sizeof(T) == 8 ? 18446744073709551616.0
                                             : static_cast<double>(uint64_t{1} << (sizeof(T) * 8));
  return IntegerRange{0.0, aboveHighest};
}

// int32, uint32, uint16, uint8 and int64 fields: booleans accepted.
template <class T>
bool toInteger(const nlohmann::json& value, T& out) {
  uint64_t bits = 0;
  if (!toIntegerBits(value, true, rangeOf<T>(), bits)) return false;
  out = static_cast<T>(bits);
  return true;
}

// Unsigned 64-bit fields: booleans refused.
bool toUnsigned64(const nlohmann::json& value, uint64_t& out);
// The one unsigned 64-bit field that takes booleans (a blob's size).
bool toUnsigned64AcceptingBool(const nlohmann::json& value, uint64_t& out);

// Any number; booleans refused.
bool toDouble(const nlohmann::json& value, double& out);

bool toString(const nlohmann::json& value, std::string& out);

// An array whose elements are all strings; otherwise the old list stays.
bool toStringList(const nlohmann::json& value, std::vector<std::string>& out);

// Enumerations hold a 32-bit value, signed or unsigned after their underlying
// type: integers keep their low 32 bits, floating numbers are truncated, and
// booleans and everything else are refused.
template <class E>
bool toEnum(const nlohmann::json& value, E& out) {
  static_assert(std::is_enum<E>::value, "enumerations only");
  using Repr = std::underlying_type_t<E>;
  static_assert(sizeof(Repr) == 4, "document enumerations are 32-bit");
  uint64_t bits = 0;
  if (!toIntegerBits(value, false, rangeOf<Repr>(), bits)) return false;
  out = static_cast<E>(static_cast<Repr>(bits));
  return true;
}

// A held document is reset and read in place by its own reader: a failure
// part-way leaves what was read before it.
template <class D>
bool toDocument(const nlohmann::json& value, D& out) {
  from_json(value, out);
  return true;
}

// Elements are read into a new list that replaces the old one only when every
// element reads.
template <class D>
bool toDocumentList(const nlohmann::json& value, std::vector<D>& out) {
  if (!value.is_array()) return false;
  std::vector<D> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    D item;
    from_json(element, item);
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return true;
}

// An array of integers, each read as toInteger<T> reads one; one unusable
// element refuses the whole array.
template <class T>
bool toIntegerList(const nlohmann::json& value, std::vector<T>& out) {
  if (!value.is_array()) return false;
  std::vector<T> list(value.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!toInteger(value[i], list[i])) return false;
  }
  out = std::move(list);
  return true;
}

template <class T>
struct IsIntegerList : std::false_type {};
template <class T>
struct IsIntegerList<std::vector<T>>
    : std::integral_constant<bool, std::is_integral<T>::value && !std::is_same<T, bool>::value> {};

template <class T>
struct IsDocumentList : std::false_type {};
template <class D>
struct IsDocumentList<std::vector<D>> : std::is_base_of<ConfigurationObjectBase, D> {};

template <class T>
struct AlwaysFalse : std::false_type {};

// Picks the converter of a field's type.
template <class T>
bool toValue(const nlohmann::json& value, T& out) {
  if constexpr (std::is_same<T, bool>::value) {
    return toBool(value, out);
  } else if constexpr (std::is_enum<T>::value) {
    return toEnum(value, out);
  } else if constexpr (std::is_integral<T>::value && std::is_unsigned<T>::value && sizeof(T) == 8) {
    uint64_t wide = 0;
    if (!toUnsigned64(value, wide)) return false;
    out = static_cast<T>(wide);
    return true;
  } else if constexpr (std::is_integral<T>::value) {
    return toInteger(value, out);
  } else if constexpr (std::is_same<T, double>::value) {
    return toDouble(value, out);
  } else if constexpr (std::is_same<T, std::string>::value) {
    return toString(value, out);
  } else if constexpr (std::is_same<T, std::vector<std::string>>::value) {
    return toStringList(value, out);
  } else if constexpr (std::is_base_of<ConfigurationObjectBase, T>::value) {
    return toDocument(value, out);
  } else if constexpr (IsDocumentList<T>::value) {
    return toDocumentList(value, out);
  } else if constexpr (IsIntegerList<T>::value) {
    return toIntegerList(value, out);
  } else {
    static_assert(AlwaysFalse<T>::value, "no conversion kind for this field type");
    return false;
  }
}

}  // namespace Convert

template <class T>
struct NoDeduce {
  using type = T;
};

// The value under `name` when j is an object holding it, else null.
const nlohmann::json* findKey(const char* name, const nlohmann::json& j);

// Reads `name` from j through `convert`; when j is not an object, lacks the
// key or the value is refused (or its reading throws), stores `defaultValue`
// when given and otherwise leaves `out` as it is. Never throws.
template <class T, class Converter>
void readOptionalWith(const char* name, T& out, const nlohmann::json& j, const T* defaultValue,
                      Converter convert) {
  try {
    if (const nlohmann::json* value = findKey(name, j)) {
      if (convert(*value, out)) return;
    }
  } catch (...) {
  }
  if (defaultValue) out = *defaultValue;
}

template <class T>
void getOptional(const char* name, T& out, const nlohmann::json& j, const typename NoDeduce<T>::type& defaultValue) {
  readOptionalWith(name, out, j, &defaultValue, [](const nlohmann::json& v, T& o) { return Convert::toValue(v, o); });
}

template <class T>
void getOptional(const char* name, T& out, const nlohmann::json& j) {
  readOptionalWith(name, out, j, static_cast<const T*>(nullptr),
                   [](const nlohmann::json& v, T& o) { return Convert::toValue(v, o); });
}

// A required key: j.at(name) throws when j is not an object or lacks the key,
// and a refused value throws ConversionError. The exception fails the
// enclosing read.
template <class T>
void getRequired(const char* name, T& out, const nlohmann::json& j) {
  if (!Convert::toValue(j.at(name), out)) throw ConversionError(name);
}

// Enumerations are written as integers of their own signedness, so an
// unsigned one holding 4294967295 is never written as -1.
template <class E>
std::underlying_type_t<E> enumToJson(E value) {
  return static_cast<std::underlying_type_t<E>>(value);
}

// Values derived from configured integers are computed wide and saturated,
// so no input can overflow them.
inline int32_t saturatedInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// ---- Whole-text helpers -------------------------------------------------

// Strict parse: trailing text and invalid UTF-8 are errors, the last of two
// equal keys wins. False on null, empty or bad text.
bool parseDocumentText(const char* text, nlohmann::json& out);

// The library's text of j: `indent` -1 is compact; UTF-8 unescaped and
// checked, so a member that is not valid UTF-8 throws.
std::string dumpDocumentText(const nlohmann::json& j, int indent);

// `{"` + className with a lower-case first letter + `":` + text + `}`.
std::string wrapDocumentText(const char* className, const std::string& text);

// For a class's deserialize(): parse, then its from_json. Exceptions stay inside.
template <class D>
bool deserializeDocument(D& doc, const char* text) {
  nlohmann::json j;
  if (!parseDocumentText(text, j)) return false;
  try {
    from_json(j, doc);
    return true;
  } catch (...) {
    return false;
  }
}

// For a class's serialize(): "{}" when anything throws.
template <class D>
std::string serializeDocument(const D& doc, int indent) {
  try {
    nlohmann::json j;
    to_json(j, doc);
    return dumpDocumentText(j, indent);
  } catch (...) {
    return "{}";
  }
}

// For a report's serializeWrapped(): one guard around the whole build, so an
// inner failure gives "{}" for the whole text, not an envelope around "{}".
template <class D>
std::string serializeWrappedDocument(const D& doc, const char* className, int indent) {
  try {
    nlohmann::json j;
    to_json(j, doc);
    return wrapDocumentText(className, dumpDocumentText(j, indent));
  } catch (...) {
    return "{}";
  }
}

// A list of documents as an array, in list order.
template <class E>
nlohmann::json documentsToJson(const std::vector<E>& list) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& element : list) {
    nlohmann::json item;
    to_json(item, element);
    array.push_back(std::move(item));
  }
  return array;
}

// A held document as an object.
template <class D>
nlohmann::json documentToJson(const D& doc) {
  nlohmann::json j;
  to_json(j, doc);
  return j;
}

// List documents: {"list":[...]} with no envelope.
template <class E>
void writeListDocument(nlohmann::json& j, const std::vector<E>& list) {
  j = nlohmann::json::object();
  j[LIST_DOCUMENT_KEY] = documentsToJson(list);
}

template <class E>
void readListDocument(const nlohmann::json& j, std::vector<E>& list) {
  list.clear();
  getOptional(LIST_DOCUMENT_KEY, list, j);
}

}  // namespace ConfigurationObjects
