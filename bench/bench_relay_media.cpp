// CPU of a push-to-talk call per second of audio, for the talker and for the
// listener, over multicast, through the relay by TLS and through the relay by
// its shared-key UDP stream, in one run. Each node is a host process with one
// engine (tests/support/hosts/ptt_host.cpp); the relay is the test relay, in
// this process. Each node reads its own CPU time around the same stretch of
// the talk. Run from the build directory (or with HALVEX_TEST_BINARY_DIR set):
//
//   ./bench/bench_relay_media [--benchmark_filter=...]
//
// Counters: sender_cpu_ms_per_s and receiver_cpu_ms_per_s per path; the last
// entry gives each relay path's cost as a multiple of multicast's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shared/config/TxAudio.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/ApiHost.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"
#include "support/relay/RelayDouble.h"
#include "support/relay/RelayIdentities.h"

namespace {

using nlohmann::json;

enum class Path { multicast, relayTls, relayUdp };

constexpr int kTalkMs = 5000;
constexpr const char* kGroupId = "{be4c0de0-0000-4000-8000-000000000054}";

struct Cost {
  double senderMsPerSecond = -1;
  double receiverMsPerSecond = -1;
};

std::map<Path, Cost>& results() {
  static std::map<Path, Cost> measured;
  return measured;
}

// CPU ms of the host between its two "cpu" calls, per second of the stretch.
double cpuMsPerSecond(const ApiHost::Run& run) {
  const std::vector<std::string> lines = run.linesWith("CPU|");
  if (lines.size() < 2) {
    return -1;
  }
  const auto micros = [](const std::string& line) { return std::atof(line.substr(line.find("CPU|") + 4).c_str()); };
  return (micros(lines[1]) - micros(lines[0])) / 1000.0 / (kTalkMs / 1000.0);
}

Cost measureCall(Path path) {
  RelayDouble::RelayIdentities identities;
  RelayDouble::Server relay;
  RelayDouble::ListenerOptions options;
  const RelayDouble::ServerIdentity& identity = identities.server(RelayDouble::IdentityKind::caIssued);
  options.chainPem = identity.chainPem;
  options.keyPem = identity.keyPem;
  const int port = relay.port(relay.listen(options));
  const std::string address = testGroup(154);
  const int groupPort = freeUdpPort();
  const PttNodes::Meeting meeting;

  json group = {{"type", 1},
                {"id", kGroupId},
                {"name", "bench"},
                {"interfaceName", "lo"},
                {"rx", {{"address", address}, {"port", groupPort}}},
                {"tx", {{"address", address}, {"port", groupPort}}},
                {"txAudio", {{"encoder", static_cast<int>(ConfigurationObjects::TxAudio::ctOpus8000)}}}};
  if (path != Path::multicast) {
    group["nexposts"] = json::array({{{"host", {{"address", "127.0.0.1"}, {"port", port}}}, {"verifyPeer", false}}});
  }
  TestPolicy::MinimalPolicy policyA, policyB;
  auto node = [&](const TestPolicy::MinimalPolicy& fixture, const std::string& alias,
                  const std::vector<std::string>& scenario) {
    ConfigurationObjects::EnginePolicy policy = fixture.document();
    policy.networking.npUdpStreaming.enabled = path == Path::relayUdp;
    json withAlias = group;
    withAlias["alias"] = alias;
    std::vector<std::string> calls = {meeting.call(), "policy=" + policy.serialize(-1), "callbacks", "init", "start",
                                      "mic=16000,1", "speaker=16000,1", "group=" + withAlias.dump(), "create", "join",
                                      "wait-event=onGroupConnected", "await=paths-ready"};
    calls.insert(calls.end(), scenario.begin(), scenario.end());
    calls.insert(calls.end(), {"leave", "wait-event=onGroupLeft", "shutdown"});
    return calls;
  };
  const std::string hold = "hold=" + std::to_string(kTalkMs);
  const std::vector<std::vector<std::string>> calls = {
      node(policyA, "talker",
           {"await=b-ready", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "cpu", hold, "cpu", "endtx",
            "wait-event=onGroupTxEnded", "signal=a-done", "await=b-done"}),
      node(policyB, "listener",
           {"signal=b-ready", "wait-event=onGroupRxStarted", "cpu", hold, "cpu", "await=a-done", "signal=b-done"}),
  };
  std::vector<ApiHost::Run> runs(calls.size());
  std::vector<std::thread> hosts;
  for (size_t i = 0; i < calls.size(); ++i) {
    hosts.emplace_back([&, i] { runs[i] = ApiHost::runHost("halvex-ptt-host", calls[i], {}, 120000); });
  }
  if (path != Path::multicast) {
    if (relay.waitForConnection(2, 60000) == 0) {
      meeting.signal("abort");
    } else {
      for (const int link : relay.connectionIds()) {
        relay.waitForFrames(link, 1, 1, 30000);
        if (path == Path::relayUdp) {
          relay.offerUdp(link, RelayDouble::UdpOffer{});
        }
      }
      for (const int link : relay.connectionIds()) {
        while (path == Path::relayUdp && !relay.connection(link).udpActive) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the relay's record
        }
      }
    }
  }
  meeting.signal("paths-ready");
  for (std::thread& host : hosts) host.join();
  return Cost{cpuMsPerSecond(runs[0]), cpuMsPerSecond(runs[1])};
}

void BM_CallCpu(benchmark::State& state, Path path) {
  Cost cost;
  for (auto _ : state) {
    cost = measureCall(path);
  }
  if (cost.senderMsPerSecond < 0 || cost.receiverMsPerSecond < 0) {
    state.SkipWithError("a node did not run through the call");
    return;
  }
  results()[path] = cost;
  state.counters["sender_cpu_ms_per_s"] = cost.senderMsPerSecond;
  state.counters["receiver_cpu_ms_per_s"] = cost.receiverMsPerSecond;
}

// Each relay path's cost over multicast's, from the entries before it.
void BM_RelayOverMulticast(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::map<Path, Cost>& measured = results();
  if (measured.count(Path::multicast) == 0) {
    state.SkipWithError("run the multicast entry first");
    return;
  }
  const Cost base = measured[Path::multicast];
  for (const auto& entry : {std::make_pair(Path::relayTls, "tls"), std::make_pair(Path::relayUdp, "udp")}) {
    if (measured.count(entry.first) == 0) continue;
    state.counters[std::string(entry.second) + "_sender_ratio"] =
        measured[entry.first].senderMsPerSecond / base.senderMsPerSecond;
    state.counters[std::string(entry.second) + "_receiver_ratio"] =
        measured[entry.first].receiverMsPerSecond / base.receiverMsPerSecond;
  }
}

BENCHMARK_CAPTURE(BM_CallCpu, multicast, Path::multicast)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CallCpu, relay_tls, Path::relayTls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CallCpu, relay_udp, Path::relayUdp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RelayOverMulticast)->Iterations(1);

}  // namespace
