// External codec modules seen from applications, each node a process with one
// engine: the module's lines through the logging override, a module that
// cannot load stopping the rest while the engine still runs a group, a tone
// between two nodes encoded by the module's codec with every datagram carried
// by network devices of the applications, a raw group on the same devices,
// and a codec that is gone after a restart refusing the group naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/config/EnginePolicy.h"
#include "shared/config/EventDetails.h"
#include "shared/config/Group.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/CodecModuleControl.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

using PttNodes::Event_t;

// The test module's codec: its descriptor's payload type.
constexpr const char* kCodecName = "halvexPassThrough";
constexpr int kCodecPayloadType = 101;
constexpr const char* kDeviceName = "pttlink";
constexpr const char* kTransportId = "PttLink";  // the device's name in another case
constexpr const char* kAudioGroupId = "{e2e0c0de-0000-4000-8000-000000000058}";
constexpr const char* kRawGroupId = "{e2e0c0de-0000-4000-8000-000000000158}";
constexpr const char* kServedGroupId = "{e2e0c0de-0000-4000-8000-000000000258}";
constexpr const char* kRawText = "raw through the device";
constexpr double kHeardDbfs = -30.0;

std::string hexOf(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) out += std::string{kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

ConfigurationObjects::ExternalModule module(const std::string& name, const std::string& file) {
  ConfigurationObjects::ExternalModule entry;
  entry.name = name;
  entry.file = file;
  return entry;
}

std::string policyWith(const TestPolicy::MinimalPolicy& fixture,
                       const std::vector<ConfigurationObjects::ExternalModule>& modules) {
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.externalCodecs = modules;
  return "policy=" + policy.serialize(-1);
}

// A group without a password, so the datagrams the devices see can be read.
ConfigurationObjects::Group group(const char* id, ConfigurationObjects::Group::Type_t type, int salt) {
  ConfigurationObjects::Group document;
  document.type = type;
  document.id = id;
  document.name = "module e2e";
  document.rx.address = document.tx.address = testGroup(salt);
  document.rx.port = document.tx.port = freeUdpPort();
  document.txAudio.encoder = ConfigurationObjects::TxAudio::ctByName;
  document.txAudio.encoderName = kCodecName;
  return document;
}

std::string overDevice(ConfigurationObjects::Group document) {
  document.appTransport.enabled = true;
  document.appTransport.id = kTransportId;
  return "group=" + document.serialize(-1);
}

// "NETDEV|<id>|<op>|..." of a host, split at '|' after the prefix.
std::vector<std::vector<std::string>> deviceCalls(const ApiHost::Run& run) {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& line : run.linesWith("NETDEV|")) {
    if (line.compare(0, 7, "NETDEV|") != 0) continue;
    std::vector<std::string> fields;
    size_t start = 7;
    for (;;) {
      const size_t bar = line.find('|', start);
      fields.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    fields.erase(fields.begin());  // the device id: one device per host
    calls.push_back(fields);
  }
  return calls;
}

// The calls of the n-th (0-based) use of the device: from its start to its stop.
std::vector<std::vector<std::string>> use(const std::vector<std::vector<std::string>>& calls, size_t n) {
  std::vector<std::vector<std::string>> found;
  size_t starts = 0;
  bool inside = false;
  for (const auto& call : calls) {
    if (call[0] == "start") inside = starts++ == n;
    if (inside) found.push_back(call);
    if (call[0] == "stop") inside = false;
  }
  return found;
}

// RTP datagrams of that payload type among the sends or receipts.
size_t rtpOf(const std::vector<std::vector<std::string>>& calls, const char* op, int payloadType) {
  size_t count = 0;
  for (const auto& call : calls) {
    if (call[0] != op || call.size() < 3 || call[2].size() < 4) continue;
    const unsigned long first = std::stoul(call[2].substr(0, 2), nullptr, 16);
    const unsigned long second = std::stoul(call[2].substr(2, 2), nullptr, 16);
    count += (first >> 6) == 2 && static_cast<int>(second & 0x7f) == payloadType ? 1 : 0;
  }
  return count;
}

// The device contract of one use: it begins with start and ends with stop,
// and every receive offers 4096 bytes and may wait 500 ms.
void expectContract(const std::vector<std::vector<std::string>>& calls, const char* node) {
  ASSERT_GE(calls.size(), 2u) << node;
  EXPECT_EQ(calls.front()[0], "start") << node;
  EXPECT_EQ(calls.back()[0], "stop") << node;
  size_t receives = 0;
  for (const auto& call : calls) {
    if (call[0] != "receive") continue;
    ++receives;
    EXPECT_EQ(call, (std::vector<std::string>{"receive", "4096", "500"})) << node;
  }
  EXPECT_GE(receives, 1u) << node;
}

void expectRanThrough(const ApiHost::Run& run, const char* node) {
  EXPECT_EQ(run.exitCode, 0) << node << ": " << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("shutdown"), "0") << node;
}

long creationStatusOf(const Event_t& event) {
  const nlohmann::json detail = nlohmann::json::parse(event.detail, nullptr, false);
  if (!detail.is_object() || !detail.contains("groupCreationDetail")) return -1000;
  return detail["groupCreationDetail"].value("status", -1000L);
}

TEST(CodecModuleCall, AToneAndARawGroupCrossTwoNodesThroughTheirOwnNetworkDevicesOnly) {
  TestPolicy::MinimalPolicy fixtureA, fixtureB;
  const std::vector<ConfigurationObjects::ExternalModule> modules = {
      module(kCodecName, CodecModuleControl::path("ok"))};
  const int portA = freeUdpPort();
  const int portB = freeUdpPort();
  const PttNodes::Meeting meeting;
  const auto node = [&](const TestPolicy::MinimalPolicy& fixture, int own, int peer,
                        const std::vector<std::string>& audio, const std::vector<std::string>& raw) {
    std::vector<std::string> calls = {
        meeting.call(), policyWith(fixture, modules), "callbacks", "init", "start",
        "netdev=" + std::string(kDeviceName) + "," + std::to_string(own) + "," + std::to_string(peer),
        "mic=16000,1", "speaker=16000,1", overDevice(group(kAudioGroupId, ConfigurationObjects::Group::gtAudio, 58)),
        "create", "join", "wait-event=onGroupJoined", "wait-event=onGroupConnected"};
    calls.insert(calls.end(), audio.begin(), audio.end());
    calls.insert(calls.end(), {"leave", "wait-event=onGroupLeft", "delete", "wait-event=onGroupDeleted",
                               overDevice(group(kRawGroupId, ConfigurationObjects::Group::gtRaw, 59)), "create",
                               "join", "wait-event=onGroupJoined", "wait-event=onGroupConnected"});
    calls.insert(calls.end(), raw.begin(), raw.end());
    calls.insert(calls.end(), {"leave", "wait-event=onGroupLeft", "shutdown"});
    return calls;
  };
  const auto runs = PttNodes::runTogether({
      node(fixtureA, portA, portB,
           {"signal=a-joined", "await=b-joined", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=2000",
            "endtx", "wait-event=onGroupTxEnded", "signal=a-ended", "await=b-heard"},
           {"signal=a-raw", "await=b-raw", std::string("raw=") + kRawText, "wait-event=onGroupRawSent",
            "await=b-raw-received"}),
      node(fixtureB, portB, portA,
           {"signal=b-joined", "await=a-joined", "wait-event=onGroupRxStarted", "wait-event=onGroupRxEnded",
            "await=a-ended", "measure=1000,500,1500", "signal=b-heard"},
           {"signal=b-raw", "await=a-raw", "wait-event=onGroupRawReceived", "signal=b-raw-received"}),
  });
  const ApiHost::Run& a = runs[0];
  const ApiHost::Run& b = runs[1];
  expectRanThrough(a, "A");
  expectRanThrough(b, "B");
  const auto callsA = deviceCalls(a);
  const auto callsB = deviceCalls(b);

  {
    SCOPED_TRACE("the tone");
    const PttNodes::Tone_t heard = PttNodes::tone(b, 1000);
    EXPECT_GT(heard.dbfs, kHeardDbfs);
    EXPECT_GE(heard.activeWindows, 10u) << "a second of sound at least";
    for (const int other : {500, 1500}) {
      EXPECT_LT(PttNodes::tone(b, other).dbfs, heard.dbfs - 20.0) << other << " Hz";
    }
    // Two seconds of packets of the module's payload type left A's
    // device and reached B's.
    const auto audioA = use(callsA, 0);
    const auto audioB = use(callsB, 0);
    expectContract(audioA, "A");
    expectContract(audioB, "B");
    EXPECT_GE(rtpOf(audioA, "send", kCodecPayloadType), 20u);
    EXPECT_GE(rtpOf(audioB, "received", kCodecPayloadType), 20u);
  }
  {
    SCOPED_TRACE("the raw group");
    const auto rawA = use(callsA, 1);
    const auto rawB = use(callsB, 1);
    expectContract(rawA, "A");
    expectContract(rawB, "B");
    // One send call with the bytes as given.
    std::vector<std::vector<std::string>> sends;
    for (const auto& call : rawA) {
      if (call[0] == "send") sends.push_back(call);
    }
    EXPECT_EQ(sends, (std::vector<std::vector<std::string>>{
                         {"send", std::to_string(std::string(kRawText).size()), hexOf(kRawText)}}));
    // What B's device returned is what B's application was given.
    const auto received = PttNodes::events(b, "onGroupRawReceived");
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().json, hexOf(kRawText));
    bool returned = false;
    for (const auto& call : rawB) {
      returned = returned || (call[0] == "received" && call.size() > 2 && call[2] == hexOf(kRawText));
    }
    EXPECT_TRUE(returned);
  }
  // Each use ends with a stop, and nothing asks the device for a datagram
  // after it: the next call after a stop is the next use's start.
  for (const auto* calls : {&callsA, &callsB}) {
    EXPECT_EQ(std::count_if(calls->begin(), calls->end(), [](const auto& c) { return c[0] == "start"; }), 2);
    EXPECT_EQ(std::count_if(calls->begin(), calls->end(), [](const auto& c) { return c[0] == "stop"; }), 2);
    for (size_t i = 0; i + 1 < calls->size(); ++i) {
      if ((*calls)[i][0] == "stop") {
        EXPECT_EQ((*calls)[i + 1][0], "start") << "call " << i + 1;
      }
    }
  }
}

// The loaded module reports through the logging override; a missing file
// stops the loading there; the engine runs a group with the module's codec
// all the same, refuses one naming the codec that did not load, and after a
// restart with the module's file gone refuses the group naming its codec.
TEST(CodecModuleCall, AMissingModuleStopsTheLoadingAndItsCodecIsRefusedWhileTheEngineRunsOn) {
  const TestPki::TempDir directory;
  const std::string copy = directory.path() + "/libcopied_codec_module.so";
  std::filesystem::copy_file(CodecModuleControl::path("ok"), copy);
  const std::string missing = directory.path() + "/libnot_there.so";
  const std::string third = CodecModuleControl::path("nomultiplier");
  TestPolicy::MinimalPolicy fixture;
  const std::string policy = policyWith(fixture, {module(kCodecName, copy), module("halvexLost", missing),
                                                  module("halvexThird", third)});
  ConfigurationObjects::Group lost = group(kAudioGroupId, ConfigurationObjects::Group::gtAudio, 60);
  lost.txAudio.encoderName = "halvexLost";
  const ConfigurationObjects::Group served = group(kServedGroupId, ConfigurationObjects::Group::gtAudio, 61);

  const PttNodes::Meeting meeting;
  const auto runs = PttNodes::runTogether(
      {{meeting.call(), "log-hook", policy, "callbacks", "init", "start", "wait-log=loaded module '" + copy + "'",
        "wait-log=cannot load module '" + missing + "'", "mic=16000,1", "speaker=16000,1",
        "group=" + lost.serialize(-1), "create", "wait-event=onGroupCreateFailed",
        // Still running: a group encoding with the module's codec talks.
        "group=" + served.serialize(-1), "create", "join", "wait-event=onGroupJoined", "wait-event=onGroupConnected",
        "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=500", "endtx", "wait-event=onGroupTxEnded",
        "leave", "wait-event=onGroupLeft", "delete", "wait-event=onGroupDeleted", "stop",
        "wait-event=onEngineStopped", "signal=stopped", "await=removed", "start",
        "wait-log=cannot load module '" + copy + "'", "group=" + served.serialize(-1), "create",
        "wait-event=onGroupCreateFailed", "shutdown"}},
      120000, [&] {
        if (meeting.await("stopped")) std::filesystem::remove(copy);
        meeting.signal("removed");
      });
  const ApiHost::Run& run = runs[0];
  expectRanThrough(run, "node");

  // Hooked lines holding the text, of that level ("" for any).
  const auto hooked = [&](const std::string& level, const std::string& text) {
    const std::string prefix = "HOOK|" + level;
    size_t count = 0;
    for (const std::string& line : run.linesWith(text)) {
      count += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return count;
  };
  EXPECT_EQ(hooked("3", "loaded module '" + copy + "'"), 1u);
  EXPECT_EQ(hooked("0", "cannot load module '" + missing + "'"), 1u);
  EXPECT_EQ(hooked("0", "cannot load module '" + copy + "'"), 1u) << "the restart, without the file";
  EXPECT_EQ(run.count("module '" + third + "'"), 0u) << "the module after the missing one was not tried";
  // The module's encoder served the talk: it warned once that it is given
  // the pipeline's stereo, not the mono it declares.
  EXPECT_EQ(hooked("2", "module '" + std::string(kCodecName) + "' declares"), 1u);
  // The module was shut down once, by the stop, and said so through the
  // logger it was given.
  EXPECT_EQ(hooked("", "shutdown of null"), 1u);

  const std::vector<Event_t> failed = PttNodes::events(run, "onGroupCreateFailed");
  ASSERT_EQ(failed.size(), 2u);
  for (const Event_t& event : failed) {
    EXPECT_EQ(creationStatusOf(event), ConfigurationObjects::GroupCreationDetail::csUnsupportedEncoder) << event.detail;
  }
  EXPECT_EQ(failed[0].id, kAudioGroupId);
  EXPECT_EQ(failed[1].id, kServedGroupId);
  EXPECT_EQ(PttNodes::sequence(run, {"onGroupCreated", "onGroupTxStarted", "onGroupTxEnded"}),
            (std::vector<std::string>{"onGroupCreated", "onGroupTxStarted", "onGroupTxEnded"}));
}

}  // namespace
