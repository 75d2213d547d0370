// Push-to-talk calls between nodes, each node a process with one engine
// loaded as an application loads it, on the loopback interface with IPv4
// multicast: the call itself, a listener with the wrong password, two talkers
// of different priorities, and data crossing beside the voice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/config/EventDetails.h"
#include "shared/config/Group.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

using PttNodes::Event_t;

constexpr const char* kPassword = "5A17C0DE5A17C0DE5A17C0DE5A17C0DE";
constexpr const char* kOtherPassword = "0BADF00D0BADF00D0BADF00D0BADF00D";
constexpr const char* kGroupId = "{e2e0c0de-0000-4000-8000-000000000049}";
// What a listener's speaker holds of a tone it heard, and the most it may
// hold of one it did not (levels in dBFS of full scale; the tone is sent at
// -12 dBFS through Opus at 8 kbit/s).
constexpr double kHeardDbfs = -30.0;

// One group on one multicast address and port of this run, as every node
// configures it; only the password and the alias differ per node.
class Call {
 public:
  explicit Call(int salt, ConfigurationObjects::Group::Type_t type = ConfigurationObjects::Group::gtAudio)
      : m_address(testGroup(salt)), m_port(freeUdpPort()), m_type(type) {}

  std::string group(const std::string& alias, const std::string& password) const {
    ConfigurationObjects::Group group;
    group.type = m_type;
    group.id = kGroupId;
    group.name = "e2e call";
    group.alias = alias;
    group.rx.address = group.tx.address = m_address;
    group.rx.port = group.tx.port = m_port;
    group.cryptoPassword = password;
    group.txAudio.encoder = ConfigurationObjects::TxAudio::ctOpus8000;  // what the reader gives an empty txAudio
    return group.serialize(-1);
  }

  // A node up to a joined and connected group with its application
  // microphone and speaker.
  std::vector<std::string> node(const TestPolicy::MinimalPolicy& policy, const std::string& alias,
                                const std::string& password, const std::vector<std::string>& scenario) const {
    std::vector<std::string> calls = {m_meeting.call(), "policy=" + policy.text(), "callbacks", "init", "start",
                                      "mic=16000,1", "speaker=16000,1", "group=" + group(alias, password),
                                      "create", "join", "wait-event=onGroupJoined",
                                      "wait-event=onGroupConnected"};
    calls.insert(calls.end(), scenario.begin(), scenario.end());
    calls.insert(calls.end(), {"leave", "wait-event=onGroupLeft", "shutdown"});
    return calls;
  }

 private:
  PttNodes::Meeting m_meeting;
  std::string m_address;
  int m_port;
  ConfigurationObjects::Group::Type_t m_type;
};

void expectRanThrough(const ApiHost::Run& run, const char* node) {
  EXPECT_EQ(run.exitCode, 0) << node << ": " << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("shutdown"), "0") << node;
}

nlohmann::json detailOf(const Event_t& event) {
  const nlohmann::json parsed = nlohmann::json::parse(event.detail, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// The first value of that key anywhere in the document.
const nlohmann::json* findKey(const nlohmann::json& document, const std::string& key) {
  if (document.is_object()) {
    if (document.contains(key)) return &document[key];
    for (const auto& item : document.items()) {
      if (const nlohmann::json* found = findKey(item.value(), key)) return found;
    }
  } else if (document.is_array()) {
    for (const auto& item : document) {
      if (const nlohmann::json* found = findKey(item, key)) return found;
    }
  }
  return nullptr;
}

long numberAt(const nlohmann::json& document, const std::string& key) {
  const nlohmann::json* found = findKey(document, key);
  return found && found->is_number() ? found->get<long>() : -1000;
}

TEST(PttCall, ATalkerIsHeardWithItsAliasAndTone) {
  TestPolicy::MinimalPolicy policyA, policyB;
  const Call call(1);
  const auto runs = PttNodes::runTogether({
      call.node(policyA, "alpha", kPassword,
                {"signal=a-joined", "await=b-joined", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=2000",
                 "endtx", "wait-event=onGroupTxEnded", "signal=a-ended", "await=b-done"}),
      call.node(policyB, "bravo", kPassword,
                {"signal=b-joined", "await=a-joined", "wait-event=onGroupRxStarted", "wait-event=onGroupRxEnded",
                 "await=a-ended", "measure=1000,500,1500,2500", "signal=b-done"}),
  });
  const ApiHost::Run& a = runs[0];
  const ApiHost::Run& b = runs[1];
  expectRanThrough(a, "A");
  expectRanThrough(b, "B");

  EXPECT_EQ(PttNodes::sequence(a, {"onGroupTxStarted", "onGroupTxEnded", "onGroupTxFailed"}),
            (std::vector<std::string>{"onGroupTxStarted", "onGroupTxEnded"}));
  EXPECT_TRUE(PttNodes::events(a, "onGroupRxStarted").empty()) << "A heard itself";

  // B: the reception began, named A's alias (the transmit-begin notifications
  // may name it before the first voice packet), and ended.
  EXPECT_EQ(PttNodes::sequence(b, {"onGroupRxStarted", "onGroupRxEnded"}),
            (std::vector<std::string>{"onGroupRxStarted", "onGroupRxEnded"}));
  const std::vector<Event_t> speakers = PttNodes::events(b, "onGroupRxSpeakersChanged");
  ASSERT_FALSE(speakers.empty());
  EXPECT_NE(speakers.front().json.find("alpha"), std::string::npos) << speakers.front().json;

  // B's speaker held the tone and little else.
  const PttNodes::Tone_t heard = PttNodes::tone(b, 1000);
  EXPECT_GT(heard.dbfs, kHeardDbfs);
  EXPECT_GE(heard.activeWindows, 10u) << "a second of sound at least";
  for (const int other : {500, 1500, 2500}) {
    EXPECT_LT(PttNodes::tone(b, other).dbfs, heard.dbfs - 20.0) << other << " Hz";
  }

  // Time lines are on in the default policy: the transmission is one audio
  // event on each node, sent on A and received on B, each with its audio.
  for (const auto& node : {std::make_pair(&a, 2L), std::make_pair(&b, 1L)}) {
    SCOPED_TRACE(node.second == 2 ? "A" : "B");
    const std::vector<Event_t> ended = PttNodes::events(*node.first, "onGroupTimelineEventEnded");
    ASSERT_EQ(ended.size(), 1u);
    const nlohmann::json event = nlohmann::json::parse(ended[0].json, nullptr, false);
    EXPECT_EQ(numberAt(event, "type"), 1) << ended[0].json;
    EXPECT_EQ(numberAt(event, "direction"), node.second) << ended[0].json;
    EXPECT_GT(numberAt(event, "samples"), 16000) << "at least half a second: " << ended[0].json;
    EXPECT_EQ(PttNodes::events(*node.first, "onGroupTimelineEventStarted").size(), 1u);
  }
}

TEST(PttCall, AListenerWithTheWrongPasswordHearsNothingAndCountsTheRefusals) {
  TestPolicy::MinimalPolicy policyA, policyC;
  const Call call(2);
  const auto runs = PttNodes::runTogether({
      call.node(policyA, "alpha", kPassword,
                {"await=c-joined", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=2000", "endtx",
                 "wait-event=onGroupTxEnded", "signal=a-ended", "await=c-done"}),
      call.node(policyC, "charlie", kOtherPassword,
                {"signal=c-joined", "await=a-ended", "health", "wait-event=onGroupHealthReport", "measure=1000",
                 "signal=c-done"}),
  });
  const ApiHost::Run& a = runs[0];
  const ApiHost::Run& c = runs[1];
  expectRanThrough(a, "A");
  expectRanThrough(c, "C");
  EXPECT_EQ(PttNodes::sequence(a, {"onGroupTxStarted", "onGroupTxEnded"}),
            (std::vector<std::string>{"onGroupTxStarted", "onGroupTxEnded"}));

  EXPECT_TRUE(PttNodes::events(c, "onGroupRxStarted").empty());
  EXPECT_TRUE(PttNodes::events(c, "onGroupRxSpeakersChanged").empty());
  EXPECT_LT(PttNodes::tone(c, 1000).dbfs, kHeardDbfs);

  // The last report is the one asked for after A's talk. AES rejects nearly
  // every wrong-key datagram by its padding; the few it lets through are not
  // RTP.
  const std::vector<Event_t> health = PttNodes::events(c, "onGroupHealthReport");
  ASSERT_FALSE(health.empty());
  const nlohmann::json report = nlohmann::json::parse(health.back().json, nullptr, false);
  EXPECT_GT(numberAt(report, "decryptionErrors") + numberAt(report, "notRtpErrors"), 20) << health.back().json;
  // Dozens of refusals, one error line: the receive path writes one per 30 s.
  EXPECT_LE(c.count("failed to decrypt inbound packet") + c.count("} not RTP"), 1u);
}

TEST(PttCall, AHigherPriorityTakesOverAndALowerOneIsRefused) {
  TestPolicy::MinimalPolicy policyA, policyB;
  const Call call(3);
  const auto runs = PttNodes::runTogether({
      call.node(policyA, "alpha", kPassword,
                {"signal=a-joined", "await=b-joined", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "listen",
                 "signal=a-talking", "wait-event=onGroupTxUsurpedByPriority", "wait-event=onGroupTxEnded",
                 "await=b-ended", "wait-quiet", "measure=1500,1000",
                 // A talks again and B, at a lower priority, may not.
                 "tx=3", "wait-event=onGroupTxStarted", "signal=a-talking-again", "await=b-refused", "endtx",
                 "wait-event=onGroupTxEnded", "signal=a-done"}),
      call.node(policyB, "bravo", kPassword,
                {"signal=b-joined", "await=a-joined", "await=a-talking", "wait-receiving", "tone=1500", "tx=5",
                 "wait-event=onGroupTxStarted", "hold=2000", "endtx", "wait-event=onGroupTxEnded", "signal=b-ended",
                 "await=a-talking-again", "wait-receiving", "tx=2", "wait-event=onGroupTxFailed", "signal=b-refused",
                 "await=a-done"}),
  });
  const ApiHost::Run& a = runs[0];
  const ApiHost::Run& b = runs[1];
  expectRanThrough(a, "A");
  expectRanThrough(b, "B");

  EXPECT_EQ(PttNodes::sequence(a, {"onGroupTxStarted", "onGroupTxUsurpedByPriority", "onGroupTxEnded"}),
            (std::vector<std::string>{"onGroupTxStarted", "onGroupTxUsurpedByPriority", "onGroupTxEnded",
                                      "onGroupTxStarted", "onGroupTxEnded"}));
  const std::vector<Event_t> usurped = PttNodes::events(a, "onGroupTxUsurpedByPriority");
  ASSERT_EQ(usurped.size(), 1u);
  const nlohmann::json detail = detailOf(usurped[0]);
  EXPECT_EQ(numberAt(detail, "localPriority"), 3) << usurped[0].detail;
  EXPECT_EQ(numberAt(detail, "remotePriority"), 5) << usurped[0].detail;

  // Once B took over, A's speaker held B's tone, not its own.
  const PttNodes::Tone_t bTone = PttNodes::tone(a, 1500);
  EXPECT_GT(bTone.dbfs, kHeardDbfs);
  EXPECT_LT(PttNodes::tone(a, 1000).dbfs, bTone.dbfs - 20.0);

  // B's second begin, at 2 under A's 3, failed: while a talker of a higher
  // priority is active, the talker check refuses before the priorities are
  // compared.
  EXPECT_EQ(PttNodes::sequence(b, {"onGroupTxStarted", "onGroupTxEnded", "onGroupTxFailed"}),
            (std::vector<std::string>{"onGroupTxStarted", "onGroupTxEnded", "onGroupTxFailed"}));
  const std::vector<Event_t> failed = PttNodes::events(b, "onGroupTxFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(numberAt(detailOf(failed[0]), "status"), ConfigurationObjects::GroupTxDetail::tsOthersActive)
      << failed[0].detail;
}

// Blobs ride an audio group; raw datagrams need a raw group of their own.
TEST(PttCall, BlobsAndRawDatagramsCrossBothWays) {
  const auto hex = [](const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) out += std::string{kDigits[c >> 4], kDigits[c & 15]};
    return out;
  };
  struct Kind {
    const char* call;
    ConfigurationObjects::Group::Type_t type;
    const char* sent;
    const char* received;
  };
  for (const Kind& kind : {Kind{"blob", ConfigurationObjects::Group::gtAudio, "onGroupBlobSent", "onGroupBlobReceived"},
                           Kind{"raw", ConfigurationObjects::Group::gtRaw, "onGroupRawSent", "onGroupRawReceived"}}) {
    SCOPED_TRACE(kind.call);
    TestPolicy::MinimalPolicy policyA, policyB;
    const Call call(kind.type == ConfigurationObjects::Group::gtAudio ? 4 : 5, kind.type);
    const std::string sendA = std::string(kind.call) + "=" + kind.call + " from A";
    const std::string sendB = std::string(kind.call) + "=" + kind.call + " from B";
    const auto runs = PttNodes::runTogether({
        call.node(policyA, "alpha", kPassword,
                  {"signal=a-joined", "await=b-joined", sendA, std::string("wait-event=") + kind.sent,
                   std::string("wait-event=") + kind.received, "signal=a-done", "await=b-done"}),
        call.node(policyB, "bravo", kPassword,
                  {"signal=b-joined", "await=a-joined", sendB, std::string("wait-event=") + kind.sent,
                   std::string("wait-event=") + kind.received, "signal=b-done", "await=a-done"}),
    });
    const char* names[] = {"A", "B"};
    for (size_t i = 0; i < runs.size(); ++i) {
      expectRanThrough(runs[i], names[i]);
      const std::vector<Event_t> received = PttNodes::events(runs[i], kind.received);
      ASSERT_EQ(received.size(), 1u) << names[i];
      // The peer's bytes, as sent (the data follows a blob's description).
      const std::string expected = hex(std::string(kind.call) + " from " + names[1 - i]);
      EXPECT_EQ(received[0].json.substr(received[0].json.rfind('|') + 1), expected) << received[0].json;
    }
  }
}

}  // namespace
