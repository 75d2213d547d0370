/*
 * Checks how three small network values, an address, transmit options and advertising settings,
 * are read from JSON and written back. Transmit options get codecs that parse the text and then
 * call the shared reader with the default ttl of the holding type. Other tests read values through
 * getOptional, where a present key replaces the whole value and an absent key leaves it alone. The
 * last test fixes the exact written text.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

// Transmit options are read in place by their holders, with the holder's ttl.
template <>
struct DocumentTests::DocumentCodec<NetworkTxOptions> {
  static bool read(const std::string& text, NetworkTxOptions& doc) {
    json j;
    // Text that cannot be parsed returns before the reader runs, so the options stay as they were.
    // Valid JSON of the wrong kind, such as 5, still reaches the reader and yields defaults.
    if (!parseDocumentText(text.c_str(), j)) return false;
    readNetworkTxOptions(j, doc, NetworkTxOptions::DEFAULT_TTL);
    return true;
  }
  static std::string write(const NetworkTxOptions& doc) { return serializeDocument(doc, -1); }
};

template <>
struct DocumentTests::DocumentCodec<TcpNetworkTxOptions> {
  // Codecs are picked by exact type, so the TCP options need their own, which passes -1 instead of
  // 1 as the missing ttl.
  static bool read(const std::string& text, TcpNetworkTxOptions& doc) {
    json j;
    if (!parseDocumentText(text.c_str(), j)) return false;
    readNetworkTxOptions(j, doc, TcpNetworkTxOptions::DEFAULT_TTL);
    return true;
  }
  static std::string write(const TcpNetworkTxOptions& doc) { return serializeDocument(doc, -1); }
};

namespace {

TEST(NetworkAddress, ReadsResetFirstAndNeverMerge) {
  expectDefaults<NetworkAddress>({{"/address", R"("")"}, {"/port", "0"}});
  // A port given as a string falls back to 0, while true becomes 1. The value 70000.9 loses its
  // fraction but is not limited to 65535.
  expectOddValues<NetworkAddress>({
      {R"({"address":"239.1.2.3","port":5000})", "", R"({"address":"239.1.2.3","port":5000})"},
      {R"({"address":"a","port":"5000"})", "", R"({"address":"a","port":0})"},
      {R"({"address":5,"port":true})", "", R"({"address":"","port":1})"},
      {R"({"port":70000.9})", "/port", "70000"},
  });

  // Both members start with values other than their defaults, so a merge would show: reading only
  // a port must turn the address X into an empty string.
  NetworkAddress held;
  held.address = "X";
  held.port = 1;
  getOptional("rx", held, json::parse(R"({"rx":{"port":5000}})"));
  EXPECT_EQ(held.address, "");
  EXPECT_EQ(held.port, 5000);
  getOptional("rx", held, json::parse(R"({"other":{}})"));
  EXPECT_EQ(held.port, 5000) << "an absent key leaves the holder's value";
  // A present key of the wrong kind is not treated as absent: 5 resets both members.
  getOptional("rx", held, json::parse(R"({"rx":5})"));
  EXPECT_EQ(writeOf(held), R"({"address":"","port":0})");
}

TEST(NetworkTxOptions, HolderDecidesTheTtlDefault) {
  expectDefaults<NetworkTxOptions>({{"/priority", "3"}, {"/ttl", "1"}});
  expectDefaults<TcpNetworkTxOptions>({{"/priority", "3"}, {"/ttl", "-1"}});
  expectOddValues<TcpNetworkTxOptions>({
      {R"({"priority":1})", "", R"({"priority":1,"ttl":-1})"},
      {R"({"priority":1,"ttl":64})", "", R"({"priority":1,"ttl":64})"},
  });
  // Priority is stricter than port, since true gives the default 3 and not 1. It is unsigned with
  // 32 bits, so -1 wraps to 4294967295.
  expectOddValues<NetworkTxOptions>({
      {R"({"priority":7})", "/priority", "7"},
      {R"({"priority":"x"})", "/priority", "3"},
      {R"({"priority":true})", "/priority", "3"},
      {R"({"priority":2.9})", "/priority", "2"},
      {R"({"priority":-1})", "/priority", "4294967295"},
      {R"({"ttl":"8"})", "/ttl", "1"},
      {"5", "", R"({"priority":3,"ttl":1})"},
  });
}

TEST(NetworkTxOptions, DocumentingChangesNothing) {
  // The options keep their ttl of 9 and leave the documenting flag off, whereas an address
  // switches the flag on.
  TcpNetworkTxOptions options;
  options.ttl = 9;
  options.initForDocumenting();
  EXPECT_FALSE(options.isDocumenting());
  EXPECT_EQ(options.ttl, 9);
  NetworkAddress address;
  address.initForDocumenting();
  EXPECT_TRUE(address.isDocumenting());
}

TEST(Advertising, DefaultsWhenPresentAndHolderValuesWhenAbsent) {
  expectDefaults<Advertising>({{"/enabled", "false"}, {"/intervalMs", "20000"}, {"/alwaysAdvertise", "false"}});
  // The number 1 is not accepted as a boolean, so enabled stays false, and the string "5" leaves
  // the interval at 20000.
  expectOddValues<Advertising>({
      {R"({"enabled":1,"intervalMs":"5","alwaysAdvertise":true})", "",
       R"({"alwaysAdvertise":true,"enabled":false,"intervalMs":20000})"},
  });
  Advertising held;
  held.enabled = true;
  held.intervalMs = 5;
  getOptional("advertising", held, json::parse("{}"));
  EXPECT_TRUE(held.enabled);
  // An empty object counts as present, so both held values return to their defaults.
  getOptional("advertising", held, json::parse(R"({"advertising":{}})"));
  EXPECT_FALSE(held.enabled);
  EXPECT_EQ(held.intervalMs, 20000);
}

TEST(NetworkValues, WrittenSortedAndStable) {
  NetworkAddress address;
  address.address = "::1";
  address.port = 65535;
  expectGolden(address, R"({"address":"::1","port":65535})");
  TcpNetworkTxOptions options;
  // The largest 32-bit value would show as -1 if the writer treated the priority as signed.
  options.priority = static_cast<TxPriority_t>(4294967295u);
  expectGolden(options, R"({"priority":4294967295,"ttl":-1})");
  Advertising advertising;
  advertising.enabled = true;
  expectGolden(advertising, R"({"alwaysAdvertise":false,"enabled":true,"intervalMs":20000})");

  expectEveryKeyTakesEveryKind<NetworkAddress>({"", true});
  expectEveryKeyTakesEveryKind<NetworkTxOptions>({"", true});
  expectEveryKeyTakesEveryKind<Advertising>({"", true});
}

}  // namespace
