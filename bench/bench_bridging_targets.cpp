// The wiring of bridges into each group's targets at the sizes the engine
// allows: one bridge of 128 groups, and a chain of four such bridges that
// share one group each (509 groups). Each rewiring runs on the engine queue
// at every group or bridge creation and deletion, so it must stay far inside
// the queue's watchdog.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "engine/bridges/BridgingTargets.h"

namespace {

constexpr int kMembersPerBridge = 128;

std::string groupId(int index) { return "{G" + std::to_string(index) + "}"; }

// Bridges of 128 members each; bridge b starts with the last group of b - 1.
BridgingTargets::MemberLists chain(int bridgeCount, std::set<std::string>& groupIds) {
  BridgingTargets::MemberLists bridges;
  int next = 0;
  for (int b = 0; b < bridgeCount; ++b) {
    std::vector<std::string> members;
    if (b > 0) {
      members.push_back(bridges.back().back());
    }
    while (static_cast<int>(members.size()) < kMembersPerBridge) {
      members.push_back(groupId(next++));
    }
    groupIds.insert(members.begin(), members.end());
    bridges.push_back(std::move(members));
  }
  return bridges;
}

void BM_ComputeTargets(benchmark::State& state) {
  std::set<std::string> groupIds;
  const BridgingTargets::MemberLists bridges = chain(static_cast<int>(state.range(0)), groupIds);
  size_t targets = 0;
  for (auto _ : state) {
    const auto wiring = BridgingTargets::compute(bridges, groupIds);
    targets = wiring.begin()->second.size();
    benchmark::DoNotOptimize(targets);
  }
  state.counters["groups"] = static_cast<double>(groupIds.size());
  state.counters["targetsEach"] = static_cast<double>(targets);
}
BENCHMARK(BM_ComputeTargets)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_LoopTestOfTheLastBridge(benchmark::State& state) {
  std::set<std::string> groupIds;
  BridgingTargets::MemberLists bridges = chain(static_cast<int>(state.range(0)), groupIds);
  const std::vector<std::string> candidate = bridges.back();
  bridges.pop_back();
  for (auto _ : state) {
    benchmark::DoNotOptimize(BridgingTargets::wouldLoop(bridges, candidate));
  }
}
BENCHMARK(BM_LoopTestOfTheLastBridge)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
