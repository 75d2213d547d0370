// Table-driven checks for JSON document classes.
//
//   DocumentTests::expectDefaults<X>({{"/key", "<constructed>", "<read from {}>"}, ...});
//   DocumentTests::expectOddValues<X>({{R"({"key":"60"})", "/key", "30"}, ...});
//   DocumentTests::expectGolden(x, R"({"a":1,"b":"x"})");
//   DocumentTests::expectEveryKeyTakesEveryKind<X>();
//
// Values are compared as compact JSON text, so 4294967295 and -1, or 1 and
// 1.0, are told apart. Keys are JSON pointers into the written document.
// A class is read through deserialize() when it has one (else its from_json)
// and written through serialize(-1) (else its to_json); specialise
// DocumentCodec for anything else.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/config/DocumentJson.h"

namespace DocumentTests {

using nlohmann::json;

// Stands for "the key is not written".
extern const char* const ABSENT;

namespace detail {
template <class D, class = void>
struct HasDeserialize : std::false_type {};
template <class D>
struct HasDeserialize<D, std::void_t<decltype(std::declval<D&>().deserialize(static_cast<const char*>(nullptr)))>>
    : std::true_type {};
template <class D, class = void>
struct HasSerialize : std::false_type {};
template <class D>
struct HasSerialize<D, std::void_t<decltype(std::declval<const D&>().serialize(-1))>> : std::true_type {};
}  // namespace detail

template <class D>
struct DocumentCodec {
  // False when the text is refused; a held document whose reader throws
  // counts as refused.
  static bool read(const std::string& text, D& doc) {
    if constexpr (detail::HasDeserialize<D>::value) {
      return doc.deserialize(text.c_str());
    } else {
      json j;
      if (!ConfigurationObjects::parseDocumentText(text.c_str(), j)) return false;
      try {
        from_json(j, doc);
        return true;
      } catch (...) {
        return false;
      }
    }
  }
  static std::string write(const D& doc) {
    if constexpr (detail::HasSerialize<D>::value) {
      return doc.serialize(-1);
    } else {
      try {
        json j;
        to_json(j, doc);
        return ConfigurationObjects::dumpDocumentText(j, -1);
      } catch (...) {
        return "{}";
      }
    }
  }
};

// The compact text at `pointer` of a compact document text, or ABSENT.
std::string valueAt(const std::string& documentText, const std::string& pointer);
// Every pointer to a value that is not a non-empty object or array, in order.
std::vector<std::string> leafPointers(const json& document);
// Pointers to every member and element, containers included.
std::vector<std::string> allPointers(const json& document);
// One value of every JSON kind, with the numbers that trip conversions.
const std::vector<json>& valuesOfEveryKind();
// The document's text with `value` at `pointer` ("" replaces the root).
std::string textWithValueAt(const json& document, const std::string& pointer, const json& value);

template <class D>
std::string writeOf(const D& doc) {
  return DocumentCodec<D>::write(doc);
}

// Reads `text` into a fresh document; fails the test when it is refused.
template <class D>
D readOf(const std::string& text) {
  D doc;
  EXPECT_TRUE(DocumentCodec<D>::read(text, doc)) << "refused: " << text;
  return doc;
}

struct KeyDefault {
  const char* pointer;
  const char* constructed;     // compact JSON text or ABSENT
  const char* read = nullptr;  // after reading the empty text; null: same as constructed
};

// Both defaults of every key, and no written key left out of the table.
template <class D>
void expectDefaults(const std::vector<KeyDefault>& table, const std::string& emptyText = "{}") {
  const std::string constructed = writeOf(D{});
  const std::string read = writeOf(readOf<D>(emptyText));
  std::vector<std::string> listed;
  for (const auto& row : table) {
    SCOPED_TRACE(row.pointer);
    listed.push_back(row.pointer);
    EXPECT_EQ(valueAt(constructed, row.pointer), row.constructed) << "constructed";
    EXPECT_EQ(valueAt(read, row.pointer), row.read ? row.read : row.constructed) << "read from " << emptyText;
  }
  for (const auto& text : {constructed, read}) {
    for (const auto& pointer : leafPointers(json::parse(text))) {
      EXPECT_NE(std::find(listed.begin(), listed.end(), pointer), listed.end())
          << "written key missing from the table: " << pointer;
    }
  }
}

struct OddValue {
  const char* input;     // the document text read
  const char* pointer;   // where to look in what is written back
  const char* expected;  // compact JSON text or ABSENT
};

template <class D>
void expectOddValues(const std::vector<OddValue>& table) {
  for (const auto& row : table) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(valueAt(writeOf(readOf<D>(row.input)), row.pointer), row.expected) << row.pointer;
  }
}

// The exact compact text, and that reading it back writes it unchanged.
template <class D>
void expectGolden(const D& doc, const std::string& compact) {
  EXPECT_EQ(writeOf(doc), compact);
  EXPECT_EQ(writeOf(readOf<D>(compact)), compact) << "round trip";
}

struct FuzzOptions {
  // The document whose keys are replaced; empty: the written default.
  std::string seed;
  // Sections whose reader never fails as a whole must accept every variant.
  bool readMustSucceed = false;
  // Replace values down to this many levels below the root; 0: every level.
  // Large documents whose held documents have tests of their own use 1.
  size_t maxDepth = 0;
};

// Puts every kind of JSON value at every key (nested ones and the root
// included): nothing may throw, and once read and written, a second read and
// write must give the same text.
template <class D>
void expectEveryKeyTakesEveryKind(const FuzzOptions& options = {}) {
  const json seed = json::parse(options.seed.empty() ? writeOf(D{}) : options.seed);
  std::vector<std::string> pointers = allPointers(seed);
  pointers.insert(pointers.begin(), "");
  for (const auto& pointer : pointers) {
    if (options.maxDepth > 0 && static_cast<size_t>(std::count(pointer.begin(), pointer.end(), '/')) > options.maxDepth) {
      continue;
    }
    for (const auto& value : valuesOfEveryKind()) {
      const std::string text = textWithValueAt(seed, pointer, value);
      SCOPED_TRACE(text);
      D first;
      bool accepted = false;
      ASSERT_NO_THROW(accepted = DocumentCodec<D>::read(text, first));
      if (options.readMustSucceed) {
        EXPECT_TRUE(accepted);
      }
      if (!accepted) continue;
      std::string written;
      ASSERT_NO_THROW(written = writeOf(first));
      D second;
      EXPECT_TRUE(DocumentCodec<D>::read(written, second)) << "own text refused: " << written;
      EXPECT_EQ(writeOf(second), written);
    }
  }
}

}  // namespace DocumentTests
