// Work queue costs: the time from submit to the task running, the round trip
// of a task that the caller waits for, and tasks per second with one and with
// several producers. The baseline is the plainest queue that does the same
// job (a mutex, a condition variable, a deque of std::function), measured in
// the same run; each variant prints its speed against it ("vs_baseline").
// HandleTask and PullTask count the heap allocations per task of a closure
// holding two reference handles, and of one holding a handle and five words
// (under ASan run it with ASAN_OPTIONS=alloc_dealloc_mismatch=0).
// TaskExecutorTimed has a slow-task threshold, as the engine's queue has,
// which makes the dispatcher read the clock after every task.
//
// Figures: a Release build, pinned cores and repetitions, e.g.
//   taskset -c 2-7 bench_task_executor --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/HeapCounter.h"
#include "support/RatioReporter.h"

namespace {

class BaselineQueue {
 public:
  BaselineQueue() : m_thread([this] { run(); }) {}
  ~BaselineQueue() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_ready.notify_one();
    m_thread.join();
  }
  void report(benchmark::State&) {}
  void submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tasks.push_back(std::move(task));
    }
    m_ready.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
      m_ready.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
      if (m_stop) {
        return;
      }
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_tasks;
  bool m_stop = false;
  std::thread m_thread;
};

template <int32_t kSlowThresholdMs>
struct ExecutorQueue {
  ExecutorQueue() {
    executor.name = "benchQ";
    executor.setSlowThresholdMs(kSlowThresholdMs);
    executor.start();
  }
  // Straight to the executor: a closure reaches its queue as the engine's do.
  template <typename Task>
  void submit(Task&& task) {
    executor.submit("bench", std::forward<Task>(task));
  }
  // How often the dispatcher had to be woken, per task.
  void report(benchmark::State& state) {
    const TaskExecutor::Statistics_t stats = executor.getStatistics();
    state.counters["wakeupsPerTask"] = static_cast<double>(stats.wakeups) / static_cast<double>(stats.tasksRun);
    state.counters["maxQueue"] = static_cast<double>(stats.maxNormalQueueSize);
  }
  TaskExecutor executor;
};

// One task at a time: submit, then spin until it has run.
template <typename Queue>
void submitToRun(benchmark::State& state) {
  Queue queue;
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    queue.submit([&ran] { ran.store(true, std::memory_order_release); });
    while (!ran.load(std::memory_order_acquire)) {
    }
  }
}

struct Counted : ReferenceCountedObject {};

// One task at a time shaped like a received datagram's: a reference handle on
// its group, one on its buffer and a value. Copying the handles costs atomic
// increments in both queues; "heapAllocs" counts what the queue's task type
// adds (the baseline's std::function puts every such closure on the heap).
template <typename Queue>
void handleTask(benchmark::State& state) {
  Queue queue;
  ReferenceHandle<Counted> group(new Counted);  // not const: a const capture could only be copied
  ReferenceHandle<Counted> buffer(new Counted);
  std::atomic<bool> ran{false};
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    queue.submit([group, buffer, flag = &ran] { flag->store(true, std::memory_order_release); });
    while (!ran.load(std::memory_order_acquire)) {
    }
  }
  HeapCounter::report(state, before);
}

// The speaker's pull as it reaches the queue: a reference handle on the
// output and five words (the output, the buffer, the count and two
// contexts), more than the task's inline room, so each one costs a heap
// allocation and its free on the dispatcher ("heapAllocs").
template <typename Queue>
void pullTask(benchmark::State& state) {
  Queue queue;
  ReferenceHandle<Counted> output(new Counted);
  std::atomic<bool> ran{false};
  int16_t samples[4] = {};
  void* context = &state;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    queue.submit([output, flag = &ran, buffer = samples, count = size_t{4}, context, other = context] {
      benchmark::DoNotOptimize(buffer[count - 1]);
      benchmark::DoNotOptimize(other);
      flag->store(context != nullptr, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) {
    }
  }
  HeapCounter::report(state, before);
}

// Waits for a task that signals a private event, as submitAndWait does; the
// executor's own submitAndWait is measured against it.
class Completion {
 public:
  void signal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_changed.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_done; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false;
};

void BM_SubmitAndWait_Baseline(benchmark::State& state) {
  BaselineQueue queue;
  int counter = 0;
  for (auto _ : state) {
    Completion completion;
    queue.submit([&] {
      counter++;
      completion.signal();
    });
    completion.wait();
  }
  benchmark::DoNotOptimize(counter);
}

void BM_SubmitAndWait_TaskExecutor(benchmark::State& state) {
  ExecutorQueue<0> queue;
  int counter = 0;
  for (auto _ : state) {
    queue.executor.submitAndWait("bench", [&] { counter++; });
  }
  benchmark::DoNotOptimize(counter);
}

// state.range(0) producers each queue kTasks small tasks; the iteration ends
// when all of them have run.
template <typename Queue>
void throughput(benchmark::State& state) {
  constexpr int kTasks = 20000;
  const int producers = static_cast<int>(state.range(0));
  Queue queue;
  std::atomic<int64_t> done{0};
  int64_t expected = 0;
  for (auto _ : state) {
    expected += int64_t{kTasks} * producers;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int n = 0; n < kTasks; ++n) {
          queue.submit([&done] { done.fetch_add(1, std::memory_order_relaxed); });
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    while (done.load(std::memory_order_relaxed) < expected) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(expected);
  queue.report(state);
}

void BM_SubmitToRun_Baseline(benchmark::State& state) { submitToRun<BaselineQueue>(state); }
void BM_SubmitToRun_TaskExecutor(benchmark::State& state) { submitToRun<ExecutorQueue<0>>(state); }
void BM_HandleTask_Baseline(benchmark::State& state) { handleTask<BaselineQueue>(state); }
void BM_HandleTask_TaskExecutor(benchmark::State& state) { handleTask<ExecutorQueue<0>>(state); }
void BM_PullTask_Baseline(benchmark::State& state) { pullTask<BaselineQueue>(state); }
void BM_PullTask_TaskExecutor(benchmark::State& state) { pullTask<ExecutorQueue<0>>(state); }
void BM_Throughput_Baseline(benchmark::State& state) { throughput<BaselineQueue>(state); }
void BM_Throughput_TaskExecutor(benchmark::State& state) { throughput<ExecutorQueue<0>>(state); }
void BM_Throughput_TaskExecutorTimed(benchmark::State& state) { throughput<ExecutorQueue<100>>(state); }

}  // namespace

BENCHMARK(BM_SubmitToRun_Baseline)->UseRealTime();
BENCHMARK(BM_SubmitToRun_TaskExecutor)->UseRealTime();
BENCHMARK(BM_HandleTask_Baseline)->UseRealTime();
BENCHMARK(BM_HandleTask_TaskExecutor)->UseRealTime();
BENCHMARK(BM_PullTask_Baseline)->UseRealTime();
BENCHMARK(BM_PullTask_TaskExecutor)->UseRealTime();
BENCHMARK(BM_SubmitAndWait_Baseline)->UseRealTime();
BENCHMARK(BM_SubmitAndWait_TaskExecutor)->UseRealTime();
BENCHMARK(BM_Throughput_Baseline)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_TaskExecutor)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_TaskExecutorTimed)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(RatioReporter::Baselines{{"Baseline", "vs_baseline"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
