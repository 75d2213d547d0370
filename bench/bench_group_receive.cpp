// A group's hand-off of received datagrams to the engine queue: a joined raw
// group with its packet events off (so the receive task does the least it
// does for a datagram) takes kDatagrams datagrams per iteration, handed over
// as one task each (as a relay link or an application transport hands them)
// or as reads of the argument's size (as the UDP reader takes them with one
// recvmmsg), until the engine queue has run them all. Both allocate their
// buffers from the engine's pool inside the loop. The time is the process's
// CPU time (the handing thread and the engine queue's together, its waits
// and wake-ups included), per iteration. "vs_each" is the speed of the reads
// over one task each in the same run: above 1, a task per read costs less
// CPU per datagram than a task per datagram. "heapAllocs" counts the heap
// allocations per datagram after a first warming iteration (0 is the aim),
// less the harness's own wait for the queue (drain), counted alone.
#include <benchmark/benchmark.h>

#include <time.h>

#include <vector>

#include "engine/groups/Group.h"
#include "support/HeapCounter.h"
#include "support/RatioReporter.h"
#include "tests/support/GroupReceiveFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Within the room a group has for datagrams in flight, so nothing is shed.
constexpr size_t kDatagrams = 240;

void handOver(benchmark::State& state, bool asReads) {
  GroupReceiveHarness harness;
  Group* const group = harness.joined(Doc::gtRaw, [](nlohmann::json& doc) { doc["disablePacketEvents"] = true; });
  const size_t read = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> bytes(160, 0x5A);
  std::vector<ReferencedBuffer*> buffers(read);
  IPacketReceiver* const receiver = group;
  const auto handAll = [&] {
    for (size_t handed = 0; handed < kDatagrams; handed += read) {
      for (ReferencedBuffer*& buffer : buffers) {
        buffer = harness.engine.allocateInboundReferencedBuffer(bytes.data(), bytes.size());
      }
      if (asReads) {
        receiver->onPacketsReceived(0, buffers.data(), buffers.size());
      } else {
        for (ReferencedBuffer* buffer : buffers) {
          receiver->onPacketReceived(0, buffer);
        }
      }
    }
    harness.engine.drain();
  };
  handAll();  // the pools and the queue reach their working sizes
  uint64_t allocationsBefore = HeapCounter::allocations();
  harness.engine.drain();
  const uint64_t drainAllocations = HeapCounter::allocations() - allocationsBefore;
  allocationsBefore = HeapCounter::allocations();
  for (auto _ : state) {
    const double start = processCpuSeconds();
    handAll();
    state.SetIterationTime(processCpuSeconds() - start);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double allocations = static_cast<double>(HeapCounter::allocations() - allocationsBefore);
  state.counters["heapAllocs"] =
      benchmark::Counter((allocations - iterations * static_cast<double>(drainAllocations)) / (iterations * kDatagrams));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDatagrams));
}

void BM_Arrival_Each(benchmark::State& state) { handOver(state, false); }
void BM_Arrival_Reads(benchmark::State& state) { handOver(state, true); }

}  // namespace

BENCHMARK(BM_Arrival_Each)->Arg(4)->Arg(16)->UseManualTime();
BENCHMARK(BM_Arrival_Reads)->Arg(4)->Arg(16)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(RatioReporter::Baselines{{"Each", "vs_each"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
