// Push-to-talk nodes in one group, each node a process with one engine
// loaded as an application loads it, on the loopback interface with IPv4
// multicast: data crossing between them.
#include <gtest/gtest.h>

#include "shared/config/Group.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

using PttNodes::Event_t;

constexpr const char* kPassword = "5A17C0DE5A17C0DE5A17C0DE5A17C0DE";
constexpr const char* kGroupId = "{e2e0c0de-0000-4000-8000-000000000049}";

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
