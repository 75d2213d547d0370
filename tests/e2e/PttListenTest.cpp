// Listeners of a talker outside any engine (a plain RTP stream of the group's
// default codec, encrypted with the group's password): a node with that
// password hears the tone; a node on the same address and port with another
// password hears nothing, counts what it refused in its health report, logs
// within its rate limit and shuts down cleanly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/config/Group.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/PlainTalker.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

constexpr const char* kPassword = "7A1C0FFEE7A1C0FFEE7A1C0FFEE7A1C0";
constexpr const char* kOtherPassword = "0BADF00D0BADF00D0BADF00D0BADF00D";
constexpr double kHeardDbfs = -30.0;  // the tone goes out at -12 dBFS

std::string group(const std::string& address, int port, const std::string& password) {
  ConfigurationObjects::Group group;
  group.type = ConfigurationObjects::Group::gtAudio;
  group.id = "{e2e0c0de-0000-4000-8000-0000000000a1}";
  group.name = "e2e listen";
  group.rx.address = group.tx.address = address;
  group.rx.port = group.tx.port = port;
  group.cryptoPassword = password;
  group.txAudio.encoder = ConfigurationObjects::TxAudio::ctOpus8000;
  return group.serialize(-1);
}

long numberIn(const std::string& json, const std::string& key) {
  const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded()) return -1;
  const nlohmann::json& report = document.contains("groupHealthReport") ? document["groupHealthReport"] : document;
  return report.value(key, -1L);
}

TEST(PttListen, TheRightPasswordHearsTheToneAndAnotherHearsNothing) {
  TestPolicy::MinimalPolicy policyB, policyC;
  PttNodes::Meeting meeting;
  const std::string address = testGroup(11);
  const int port = freeUdpPort();
  const auto listener = [&](const TestPolicy::MinimalPolicy& policy, const std::string& password,
                            const std::string& name, const std::vector<std::string>& scenario) {
    std::vector<std::string> calls = {meeting.call(), "policy=" + policy.text(), "callbacks", "init", "start",
                                      "speaker=16000,1", "group=" + group(address, port, password), "create", "join",
                                      "wait-event=onGroupConnected", "signal=" + name + "-joined"};
    calls.insert(calls.end(), scenario.begin(), scenario.end());
    calls.insert(calls.end(), {"leave", "wait-event=onGroupLeft", "shutdown"});
    return calls;
  };
  int sent = 0;
  const auto runs = PttNodes::runTogether(
      {listener(policyB, kPassword, "b",
                {"wait-event=onGroupRxStarted", "await=talked", "wait-quiet", "measure=1000,500,1500,2500"}),
       listener(policyC, kOtherPassword, "c",
                {"await=talked", "health", "wait-event=onGroupHealthReport", "measure=1000"})},
      120000, [&] {
        if (meeting.await("b-joined") && meeting.await("c-joined")) {
          sent = PlainTalker::talk(address, port, kPassword, 1000, 2);
        }
        meeting.signal("talked");
      });
  ASSERT_GT(sent, 30);
  const ApiHost::Run& b = runs[0];
  const ApiHost::Run& c = runs[1];
  for (const ApiHost::Run* run : {&b, &c}) {
    EXPECT_EQ(run->exitCode, 0) << ::testing::PrintToString(run->lines);
    EXPECT_EQ(run->result("shutdown"), "0");
  }

  EXPECT_EQ(PttNodes::sequence(b, {"onGroupRxStarted", "onGroupRxEnded"}),
            (std::vector<std::string>{"onGroupRxStarted", "onGroupRxEnded"}));
  const PttNodes::Tone_t heard = PttNodes::tone(b, 1000);
  EXPECT_GT(heard.dbfs, kHeardDbfs);
  EXPECT_GE(heard.activeWindows, 10u) << "a second of sound at least";
  for (const int other : {500, 1500, 2500}) {
    EXPECT_LT(PttNodes::tone(b, other).dbfs, heard.dbfs - 20.0) << other << " Hz";
  }

  EXPECT_TRUE(PttNodes::events(c, "onGroupRxStarted").empty());
  EXPECT_EQ(PttNodes::tone(c, 1000).activeWindows, 0u);
  // The last report is the one asked for after the talk. AES refuses nearly
  // every datagram of another key by its padding; the few it lets through
  // are not RTP.
  const std::vector<PttNodes::Event_t> health = PttNodes::events(c, "onGroupHealthReport");
  ASSERT_FALSE(health.empty());
  EXPECT_GT(numberIn(health.back().json, "decryptionErrors") + numberIn(health.back().json, "notRtpErrors"), 20)
      << health.back().json;
  // Dozens of refusals, one error line: the receive path writes one per 30 s.
  EXPECT_LE(c.count("failed to decrypt inbound packet") + c.count("} not RTP"), 1u);
}

}  // namespace
