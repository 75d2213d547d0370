/*
 * Covers relay entries, clusters of them and the connection report. An entry must have a host to
 * be read, and its other keys fall back to defaults. A cluster reads its list as a unit, so one
 * bad entry empties the list but leaves the cluster's own settings readable. Further tests fix
 * which settings decide whether two entries match and when the report names the time of the next
 * attempt.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

namespace {

// An empty object is not a readable entry, so the defaults table starts from the smallest text
// that is.
const char* const kHostOnly = R"({"host":{"address":"relay.example","port":7443}})";

TEST(Nexpost, EntryWithOnlyHostReadsTheDefaults) {
  // Where a row has two values, the first belongs to an entry built in code and the second to one
  // read from the text. The host rows need both, because the text supplies the address and port.
  expectDefaults<Nexpost>(
      {
          {"/host/address", R"("")", R"("relay.example")"},
          {"/host/port", "0", "7443"},
          {"/certificate", R"("")"},
          {"/certificateKey", R"("")"},
          {"/verifyPeer", "true"},
          {"/allowSelfSignedCertificate", "false"},
          {"/caCertificates", "[]"},
          {"/transactionTimeoutMs", "5000"},
          {"/disableMessageSigning", "false"},
          {"/connectionTimeoutSecs", "5"},
          {"/tcpTxOptions/priority", "3"},
          {"/tcpTxOptions/ttl", "-1"},
      },
      kHostOnly);
  EXPECT_TRUE(Nexpost().verifyPeer) << "an entry built in code checks its peer too";
}

TEST(Nexpost, OddValuesAndTheRequiredHost) {
  // Peer checking is turned off only by a real false here; the number 0 keeps it on. One
  // non-string in the CA list drops the whole list, including the valid "A". A host of the wrong
  // kind still satisfies the requirement and reads as an empty address with port 0.
  expectOddValues<Nexpost>({
      {R"({"host":{"address":"h"},"verifyPeer":0})", "/verifyPeer", "true"},
      {R"({"host":{"address":"h"},"verifyPeer":false})", "/verifyPeer", "false"},
      {R"({"host":{"address":"h"},"caCertificates":["A",1]})", "/caCertificates", "[]"},
      {R"({"host":{"address":"h"},"tcpTxOptions":{"priority":1}})", "/tcpTxOptions", R"({"priority":1,"ttl":-1})"},
      {R"({"host":{"address":"h"},"tcpTxOptions":{"ttl":"x"}})", "/tcpTxOptions/ttl", "-1"},
      {R"({"host":"h"})", "/host", R"({"address":"","port":0})"},
  });
  Nexpost entry;
  // Called directly, the reader throws on a missing host and on a non-object. Callers that hold
  // entries in a list have to expect that.
  EXPECT_THROW(from_json(json::parse(R"({"certificate":"c"})"), entry), std::exception);
  EXPECT_THROW(from_json(json::parse("[]"), entry), std::exception);
}

TEST(NexpostCluster, OneEntryWithoutHostEmptiesTheListOnly) {
  NexpostCluster cluster;
  // The first entry is valid, so an empty list afterwards shows that entries read before the
  // failure are dropped too. The scalar values differ from their defaults of 0, 10 and 5 to prove
  // that they were really read.
  from_json(json::parse(R"({"connectionStrategy":1,"rolloverSecs":30,"connectionTimeoutSecs":2,
                            "nexposts":[{"host":{"address":"a","port":1}},{"certificate":"no host"}]})"),
            cluster);
  EXPECT_TRUE(cluster.nexposts.empty());
  EXPECT_EQ(cluster.connectionStrategy, ConnectionStrategy_t::stayOnCurrent);
  EXPECT_EQ(cluster.rolloverSecs, 30);
  EXPECT_EQ(cluster.connectionTimeoutSecs, 2);
}

TEST(NexpostCluster, WrittenAndReadBackKeepsEntriesInOrder) {
  expectDefaults<NexpostCluster>(
      {{"/connectionStrategy", "0"}, {"/nexposts", "[]"}, {"/rolloverSecs", "10"}, {"/connectionTimeoutSecs", "5"}});
  NexpostCluster cluster;
  // This value matches no meaningful strategy and checks that the number is written unsigned,
  // without being clamped.
  cluster.connectionStrategy = static_cast<ConnectionStrategy_t>(4294967295u);
  cluster.rolloverSecs = 20;
  // The addresses are in reverse alphabetical order, so a sorted list would fail the comparison.
  for (const char* address : {"b", "a"}) {
    Nexpost entry;
    entry.host.address = address;
    entry.host.port = 443;
    cluster.nexposts.push_back(entry);
  }
  // The percent sign marks where the address goes. It has to remain the only one in the entry
  // text, because the lambda below replaces the first one it finds.
  const std::string entry = R"(,"connectionTimeoutSecs":5,"disableMessageSigning":false,"host":{"address":"%","port":443},)"
                            R"("tcpTxOptions":{"priority":3,"ttl":-1},"transactionTimeoutMs":5000,"verifyPeer":true})";
  // The two pieces join in alphabetical key order, with certificateKey followed by
  // connectionTimeoutSecs, which is the order the writer uses.
  auto entryFor = [&](const char* address) {
    std::string text = R"({"allowSelfSignedCertificate":false,"caCertificates":[],"certificate":"","certificateKey":"")" + entry;
    text.replace(text.find('%'), 1, address);
    return text;
  };
  expectGolden(cluster, R"({"connectionStrategy":4294967295,"connectionTimeoutSecs":5,"nexposts":[)" + entryFor("b") +
                            "," + entryFor("a") + R"(],"rolloverSecs":20})");
  expectEveryKeyTakesEveryKind<NexpostCluster>({writeOf(cluster), true});
}

// The list is taken by value and moved in, so callers can pass a temporary or a copy without
// sharing it with the entry.
Nexpost entryWith(std::vector<std::string> cas) {
  Nexpost entry;
  entry.host.address = "relay";
  entry.host.port = 443;
  entry.certificate = "CERT";
  entry.certificateKey = "KEY";
  entry.caCertificates = std::move(cas);
  return entry;
}

TEST(Nexpost, MatchesComparesTheLinkSettingsOnly) {
  using Change = void (*)(Nexpost&);
  // The lambdas capture nothing, which lets them convert to the plain function pointer in the
  // table. Each row changes one aspect of an otherwise equal entry. Time-out for connecting, TCP
  // options and the attached value do not break a match, but the transaction time-out does.
  const struct {
    const char* what;
    Change change;
    bool matches;
  } cases[] = {
      {"nothing", [](Nexpost&) {}, true},
      {"connection time-out", [](Nexpost& e) { e.connectionTimeoutSecs = 9; }, true},
      {"tcp options", [](Nexpost& e) { e.tcpTxOptions.ttl = 64; e.tcpTxOptions.priority = priBestEffort; }, true},
      {"attached value", [](Nexpost& e) { e.attached = 1; }, true},
      {"host address", [](Nexpost& e) { e.host.address = "other"; }, false},
      {"port", [](Nexpost& e) { e.host.port = 444; }, false},
      {"certificate case", [](Nexpost& e) { e.certificate = "cert"; }, false},
      {"key", [](Nexpost& e) { e.certificateKey = "KEY2"; }, false},
      {"verify peer", [](Nexpost& e) { e.verifyPeer = false; }, false},
      {"self-signed", [](Nexpost& e) { e.allowSelfSignedCertificate = true; }, false},
      {"transaction time-out", [](Nexpost& e) { e.transactionTimeoutMs = 1; }, false},
      {"message signing", [](Nexpost& e) { e.disableMessageSigning = true; }, false},
  };
  for (const auto& c : cases) {
    // A fresh base for every row keeps one change from leaking into the next.
    const Nexpost base = entryWith({"A"});
    Nexpost changed = base;
    c.change(changed);
    EXPECT_EQ(base.matches(changed), c.matches) << c.what;
    // For these rows the answer must be the same from either side; only the CA lists can differ by
    // direction.
    EXPECT_EQ(changed.matches(base), c.matches) << c.what << " (reversed)";
  }
}

TEST(Nexpost, MatchesCaListsWithoutCountingDuplicates) {
  // Order does not matter, but list length does: [A] against [A,B] fails forward although A is
  // contained in the other list. With equal lengths, each entry of the left list must be found in
  // the right one.
  const struct {
    std::vector<std::string> mine, theirs;
    bool forward, backward;
  } cases[] = {
      {{"A", "B"}, {"B", "A"}, true, true},
      {{"A"}, {"A", "B"}, false, false},
      {{}, {}, true, true},
      // Not symmetric: every entry of [A,A] is in [A,B], but B is not in [A,A].
      {{"A", "A"}, {"A", "B"}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryWith(c.mine).matches(entryWith(c.theirs)), c.forward) << ::testing::PrintToString(c.mine);
    EXPECT_EQ(entryWith(c.theirs).matches(entryWith(c.mine)), c.backward) << ::testing::PrintToString(c.mine);
  }
}

TEST(NexpostConnectionDetail, WrappedReportCarriesTheNextAttemptOnlyWhenSet) {
  // With no delay set, the key is left out of the report instead of being written as 0.
  NexpostConnectionDetail detail;
  detail.internalId = "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}";
  detail.host = "relay";
  detail.port = 7443;
  EXPECT_EQ(detail.serializeWrapped(-1),
            R"({"nexpostConnectionDetail":{"host":"relay","internalId":"{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}","port":7443}})");
  detail.msToNextConnectionAttempt = 1500;
  EXPECT_EQ(detail.serializeWrapped(-1),
            R"({"nexpostConnectionDetail":{"host":"relay","internalId":"{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}",)"
            R"("msToNextConnectionAttempt":1500,"port":7443}})");
  // The largest 64-bit value must keep all its digits, so it may not pass through a signed or
  // floating type.
  detail.msToNextConnectionAttempt = UINT64_MAX;
  EXPECT_NE(detail.serializeWrapped(-1).find(":18446744073709551615"), std::string::npos);
  // The byte 0xff cannot occur in UTF-8 and the JSON library refuses to write it. The result is
  // then a bare empty object, without the wrapping key and whatever indent was asked for.
  detail.host = "\xff";
  EXPECT_EQ(detail.serializeWrapped(2), "{}");
}

}  // namespace
