// The audio-queue layer over its virtual backend: the contract the platform
// devices rely on (order, pacing, synchronous stop, starting empty,
// enqueueing from the callback) and the virtual devices' rings.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/PlatformAudio.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "support/RuntimeThreads.h"

namespace {

using Clock = std::chrono::steady_clock;

const PaFormat_t kFormat{16000, 2};
// Two channels of 16-bit samples make 4 bytes a frame. At 16000 frames a second, 320 frames last
// 20 ms, which is how the buffer sizes below become periods.
constexpr uint32_t kFrameBytes = 4;

// What a queue's callbacks saw.
struct Recorder {
  // Guards the three vectors, which a real-clock queue fills from its own thread. The counters are
  // atomic, so tests can poll them without the lock.
  std::mutex mutex;
  std::vector<PaBuffer_t*> returned;
  std::vector<Clock::time_point> times;
  std::vector<std::vector<int16_t>> captured;
  // Above zero while a callback is running. Reading 0 right after paStop() shows that the stop did
  // not return in the middle of one.
  std::atomic<int> inCallback{0};
  std::atomic<int> callbacks{0};
  bool reEnqueue = false;
  int stopStatusFromCallback = 1;  // set when a callback tries to stop its queue
  bool tryStop = false;

  void note(PaQueue* queue, PaBuffer_t* buffer) {
    inCallback.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      returned.push_back(buffer);
      times.push_back(Clock::now());
      if (tryStop) {
        // Called inside the callback and with the mutex held, so a stop that waited for the
        // callback to end would never return. The queue has to refuse it at once.
        stopStatusFromCallback = paStop(queue);
      }
    }
    // The buffer goes back before the callback is counted, so a test that sees the count rise
    // knows that the buffer was already offered again.
    if (reEnqueue) {
      paEnqueueBuffer(queue, buffer);
    }
    callbacks.fetch_add(1);
    inCallback.fetch_sub(1);
  }

  static void onOutput(void* user, PaQueue* queue, PaBuffer_t* buffer) {
    static_cast<Recorder*>(user)->note(queue, buffer);
  }
  static void onInput(void* user, PaQueue* queue, PaBuffer_t* buffer, uint64_t, uint32_t frames) {
    auto* self = static_cast<Recorder*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      const auto* samples = static_cast<const int16_t*>(buffer->data);
      // The samples are copied before note() may enqueue the buffer again, after which the queue
      // is free to overwrite them. Two samples belong to each frame, so 4 frames give 8.
      self->captured.emplace_back(samples, samples + frames * 2);
    }
    self->note(queue, buffer);
  }
};

// A queue with its buffers, disposed at the end.
struct TestQueue {
  PaQueue* queue = nullptr;
  std::vector<PaBuffer_t*> buffers;

  // The recorder is handed over by address, so it must outlive the queue. The tests declare it
  // first, which makes it the last to be destroyed.
  TestQueue(PaDirection_t direction, Recorder& recorder, size_t count, uint32_t bytes) {
    const int made = direction == paDirOutput ? paNewOutput(kFormat, &Recorder::onOutput, &recorder, &queue)
                                              : paNewInput(kFormat, &Recorder::onInput, &recorder, &queue);
    EXPECT_EQ(made, paOk);
    for (size_t i = 0; i < count; ++i) {
      PaBuffer_t* buffer = nullptr;
      EXPECT_EQ(paAllocateBuffer(queue, bytes, &buffer), paOk);
      // Marks the whole buffer as filled, because an output queue refuses a buffer with a length
      // of 0.
      buffer->dataBytes = bytes;
      buffers.push_back(buffer);
    }
  }
  // Disposing of the queue is the only clean-up: the buffers are not freed one by one, and several
  // tests leave their queue running up to this point.
  ~TestQueue() {
    if (queue != nullptr) {
      EXPECT_EQ(paDispose(queue), paOk);
    }
  }
  // A failed ASSERT leaves only this helper, so the calling test runs on.
  void enqueueAll() {
    for (PaBuffer_t* buffer : buffers) {
      ASSERT_EQ(paEnqueueBuffer(queue, buffer), paOk);
    }
  }
  PaQueueStats_t stats() const {
    PaQueueStats_t stats;
    paGetQueueStats(queue, &stats);
    return stats;
  }
};

// Lists the names of the process's threads from /proc.
// StopIsSynchronousAndEveryCycleJoinsItsThread uses them both to find a queue's thread and to
// count what is left.
std::vector<std::string> threadNames() {
  // The sanitizer runtime's own threads are left out.
  static const std::set<std::string> runtimeThreads = RuntimeThreads::settle();
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return names;
  }
  while (const dirent* entry = readdir(tasks)) {
    // Skips the dot entries; the other names are thread ids, which is what the set of runtime
    // threads is compared with.
    if (entry->d_name[0] == '.' || runtimeThreads.count(entry->d_name) != 0) {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // A thread that ends between the listing and the open leaves an empty name, which is still
    // counted.
    names.push_back(name);
  }
  closedir(tasks);
  return names;
}

// Polls a state that has no event of its own, with a generous deadline.
template <typename Condition>
bool eventually(Condition condition) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  // The condition is tested before the deadline, so a state already reached returns at once
  // without a sleep.
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PlatformAudioTest : public ::testing::Test {
 protected:
  // The backend and the virtual devices' state belong to the process and not to a test, so they
  // are reset on both sides of each one. The real-clock tests set no clock mode and rely on this
  // reset to undo setManualClock(true).
  void SetUp() override {
    paSetBackend(paBackendVirtual);
    PaVirtual::reset();
  }
  void TearDown() override {
    PaVirtual::reset();
    paSetBackend(paBackendAuto);
  }
};

TEST_F(PlatformAudioTest, ManualClockGivesEachQueueOneCallbackPerPeriodInEnqueueOrder) {
  PaVirtual::setManualClock(true);
  Recorder out, in;
  // 1280 bytes are 320 frames, one period of 20 ms.
  TestQueue speaker(paDirOutput, out, 3, 640 * 2);
  TestQueue microphone(paDirInput, in, 3, 640 * 2);
  speaker.enqueueAll();
  microphone.enqueueAll();
  ASSERT_EQ(paStart(speaker.queue), paOk);
  ASSERT_EQ(paStart(microphone.queue), paOk);
  for (size_t period = 1; period <= 3; ++period) {
    // Under the manual clock the callbacks have finished when advance() returns, so the recorder's
    // vectors can be read without its lock.
    ASSERT_TRUE(PaVirtual::advance(1));
    ASSERT_EQ(out.returned.size(), period);
    ASSERT_EQ(in.returned.size(), period);
    // The oldest buffer comes back first: the first period returns buffer 0, the third buffer 2.
    EXPECT_EQ(out.returned.back(), speaker.buffers[period - 1]);
    EXPECT_EQ(in.returned.back(), microphone.buffers[period - 1]);
  }
  // Nothing queued any more: the next periods are dry, and callbacks stop.
  ASSERT_TRUE(PaVirtual::advance(2));
  EXPECT_EQ(out.returned.size(), 3u);
  EXPECT_EQ(in.returned.size(), 3u);
  // Under the manual clock each dry period counts, so two periods give two underruns for the
  // speaker and two overruns for the microphone.
  EXPECT_EQ(speaker.stats().underruns, 2u);
  EXPECT_EQ(microphone.stats().overruns, 2u);
}

TEST_F(PlatformAudioTest, RealClockPeriodsAreNeverEarlyAndKeepTheirSchedule) {
  constexpr auto kPeriod = std::chrono::milliseconds(20);
  constexpr auto kRun = std::chrono::seconds(2);
  struct Case {
    PaDirection_t direction;
    const char* name;
  };
  for (const Case& c : {Case{paDirOutput, "output"}, Case{paDirInput, "input"}}) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.reEnqueue = true;
    TestQueue queue(c.direction, recorder, 3, 320 * kFrameBytes);  // 20 ms each
    queue.enqueueAll();
    // Taken before the start, so the time the start itself needs can only make callbacks look
    // later, never early.
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(paStart(queue.queue), paOk);
    std::this_thread::sleep_for(kRun);  // the run being measured, not a synchronisation
    ASSERT_EQ(paStop(queue.queue), paOk);
    const Clock::time_point stopped = Clock::now();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // The whole periods that fit into the run: at least 100 for two seconds at 20 ms. As the end
    // is taken after the stop, no callback can belong to a later period.
    const auto scheduled = static_cast<size_t>((stopped - start) / kPeriod);
    // Never ahead of the schedule, so no burst; a loaded machine may lag.
    for (size_t k = 0; k < recorder.times.size(); ++k) {
      // Callback k is due when its buffer's period has ended: the first at 20 ms, the tenth at 200
      // ms.
      EXPECT_GE(recorder.times[k] - start, (k + 1) * kPeriod) << "period " << k;
    }
    EXPECT_LE(recorder.times.size(), scheduled);
    // A quarter of the schedule, 25 callbacks out of 100, is enough, so a busy machine does not
    // fail the test.
    EXPECT_GE(recorder.times.size(), scheduled / 4);
  }
}

TEST_F(PlatformAudioTest, StopIsSynchronousAndEveryCycleJoinsItsThread) {
  const size_t threadsBefore = threadNames().size();
  for (int cycle = 0; cycle < 50; ++cycle) {
    Recorder recorder;
    recorder.reEnqueue = true;
    // 16 frames last 1 ms, so each cycle reaches its callbacks quickly. Even cycles play and odd
    // ones record.
    TestQueue queue(cycle % 2 == 0 ? paDirOutput : paDirInput, recorder, 3, 16 * kFrameBytes);  // 1 ms each
    queue.enqueueAll();
    ASSERT_EQ(paStart(queue.queue), paOk);
    // Let a few callbacks run, then stop in the middle of the stream.
    ASSERT_TRUE(eventually([&recorder] { return recorder.callbacks.load() >= 2; }));
    // Looked up while the queue is running: exactly one thread must bear the name for its
    // direction. A thread left over from an earlier cycle would make it two.
    const auto names = threadNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), cycle % 2 == 0 ? "paOut" : "paIn"), 1);
    ASSERT_EQ(paStop(queue.queue), paOk);
    EXPECT_EQ(recorder.inCallback.load(), 0);
    // Read after the stop, because callbacks may go on right up to it. From here on, neither the
    // flush nor the passing time may add one.
    const int after = recorder.callbacks.load();
    ASSERT_EQ(paFlush(queue.queue), paOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a stray callback would land here
    EXPECT_EQ(recorder.callbacks.load(), after);
  }
  // By now every cycle's queue has been disposed of, so even one thread left behind in 50 cycles
  // shows.
  EXPECT_EQ(threadNames().size(), threadsBefore);
}

TEST_F(PlatformAudioTest, StartingEmptyRunsDryAndResumesWhenABufferComes) {
  PaVirtual::setManualClock(true);
  Recorder out, in;
  TestQueue speaker(paDirOutput, out, 1, 320 * kFrameBytes);
  TestQueue microphone(paDirInput, in, 1, 320 * kFrameBytes);
  ASSERT_EQ(paStart(speaker.queue), paOk);
  ASSERT_EQ(paStart(microphone.queue), paOk);
  ASSERT_TRUE(PaVirtual::advance(2));
  EXPECT_TRUE(out.returned.empty());
  EXPECT_TRUE(in.returned.empty());
  // Starting with nothing queued is no error: the two periods pass dry and are counted, and the
  // queue keeps running. The buffers enqueued afterwards are served in the next period without a
  // new start.
  EXPECT_EQ(speaker.stats().underruns, 2u);
  EXPECT_EQ(microphone.stats().overruns, 2u);
  speaker.enqueueAll();
  microphone.enqueueAll();
  ASSERT_TRUE(PaVirtual::advance(1));
  EXPECT_EQ(out.returned.size(), 1u);
  EXPECT_EQ(in.returned.size(), 1u);
}

TEST_F(PlatformAudioTest, RealClockStartsWithNothingQueuedAndPlaysWhatComesLater) {
  Recorder recorder;
  // The only buffer holds 80 frames, 5 ms, and is not enqueued until the queue has been seen dry.
  TestQueue queue(paDirOutput, recorder, 1, 80 * kFrameBytes);  // 5 ms
  ASSERT_EQ(paStart(queue.queue), paOk);
  // The queue runs dry at once and waits; nothing comes back until a buffer does.
  ASSERT_TRUE(eventually([&queue] { return queue.stats().underruns == 1; }));
  // On the real clock a dry spell counts as one underrun however long it lasts, unlike the one per
  // period of the manual clock. The count reaches 2 only after the buffer has been played.
  EXPECT_EQ(recorder.callbacks.load(), 0);
  queue.enqueueAll();
  ASSERT_TRUE(eventually([&recorder] { return recorder.callbacks.load() == 1; }));
  // Played, and dry again.
  EXPECT_TRUE(eventually([&queue] { return queue.stats().underruns == 2; }));
}

TEST_F(PlatformAudioTest, CallbacksMayEnqueueButNotStopTheirOwnQueue) {
  PaVirtual::setManualClock(true);
  Recorder recorder;
  recorder.reEnqueue = true;
  TestQueue queue(paDirOutput, recorder, 1, 160 * kFrameBytes);
  queue.enqueueAll();
  ASSERT_EQ(paStart(queue.queue), paOk);
  ASSERT_TRUE(PaVirtual::advance(5));
  // With a single buffer, five callbacks in five periods are possible only if each enqueue from
  // the callback takes effect before the next period.
  EXPECT_EQ(recorder.callbacks.load(), 5);  // the same buffer, re-enqueued each time
  EXPECT_EQ(queue.stats().underruns, 0u);
  recorder.tryStop = true;
  ASSERT_TRUE(PaVirtual::advance(1));
  EXPECT_EQ(recorder.stopStatusFromCallback, paErrThread);
  // The same call succeeds from the test's thread, so the refusal depends on the calling thread.
  EXPECT_EQ(paStop(queue.queue), paOk);
}

TEST_F(PlatformAudioTest, BufferMisuseIsRefused) {
  Recorder recorder, other;
  TestQueue queue(paDirOutput, recorder, 2, 160 * kFrameBytes);
  TestQueue foreign(paDirOutput, other, 1, 160 * kFrameBytes);
  PaBuffer_t* const buffer = queue.buffers[0];
  EXPECT_EQ(paEnqueueBuffer(queue.queue, foreign.buffers[0]), paErrInvalidArgument);
  buffer->dataBytes = 0;
  EXPECT_EQ(paEnqueueBuffer(queue.queue, buffer), paErrInvalidArgument);
  // One frame more than the buffer can hold.
  buffer->dataBytes = buffer->capacityBytes + kFrameBytes;
  EXPECT_EQ(paEnqueueBuffer(queue.queue, buffer), paErrInvalidArgument);
  buffer->dataBytes = buffer->capacityBytes;
  ASSERT_EQ(paEnqueueBuffer(queue.queue, buffer), paOk);
  EXPECT_EQ(paEnqueueBuffer(queue.queue, buffer), paErrBufferBusy);
  PaBuffer_t* unused = nullptr;
  EXPECT_EQ(paAllocateBuffer(queue.queue, 0, &unused), paErrInvalidArgument);
  // The manual clock is never advanced here, so the queued buffer stays in the started queue and
  // is still busy when the test tries to free it.
  PaVirtual::setManualClock(true);
  ASSERT_EQ(paStart(queue.queue), paOk);
  EXPECT_EQ(paFreeBuffer(queue.queue, buffer), paErrBufferBusy);
  // This buffer was never enqueued, so it can be freed even while the queue runs.
  EXPECT_EQ(paFreeBuffer(queue.queue, queue.buffers[1]), paOk);
  ASSERT_EQ(paStop(queue.queue), paOk);
  EXPECT_EQ(paFreeBuffer(queue.queue, buffer), paOk);  // the stop dropped it from the queue
  // Both buffers are freed by now, so their pointers are dropped; the destructor disposes of the
  // queue alone.
  queue.buffers.clear();
}

TEST_F(PlatformAudioTest, FormatsAndArgumentsAreChecked) {
  Recorder recorder;
  PaQueue* queue = nullptr;
  EXPECT_EQ(paNewOutput(PaFormat_t{16000, 3}, &Recorder::onOutput, &recorder, &queue), paErrUnsupportedFormat);
  EXPECT_EQ(paNewOutput(PaFormat_t{0, 2}, &Recorder::onOutput, &recorder, &queue), paErrUnsupportedFormat);
  EXPECT_EQ(paNewOutput(kFormat, nullptr, &recorder, &queue), paErrInvalidArgument);
  EXPECT_EQ(paNewInput(kFormat, &Recorder::onInput, &recorder, nullptr), paErrInvalidArgument);
  // No refused call has stored a queue, so there is nothing to dispose of.
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(paStart(nullptr), paErrInvalidArgument);
  EXPECT_EQ(paDispose(nullptr), paErrInvalidArgument);
}

TEST_F(PlatformAudioTest, AStartFailureForTestsIsUsedByOneStart) {
  Recorder recorder;
  TestQueue queue(paDirInput, recorder, 1, 160 * kFrameBytes);
  // The failure is used up by the next start, so the second start of the same queue goes through
  // without any repair in between.
  PaVirtual::failNextStart(paErrDevice);
  EXPECT_EQ(paStart(queue.queue), paErrDevice);
  EXPECT_EQ(paStop(queue.queue), paOk);  // nothing to stop
  EXPECT_EQ(paStart(queue.queue), paOk);
}

TEST_F(PlatformAudioTest, TheVirtualPairIsListedAndSelectable) {
  for (const PaDirection_t direction : {paDirInput, paDirOutput}) {
    std::string uid;
    ASSERT_TRUE(paGetDefaultDeviceUid(direction, &uid));
    std::vector<PaDeviceInfo_t> devices;
    ASSERT_TRUE(paListDevices(direction, &devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].uid, uid);
    EXPECT_EQ(devices[0].uid, direction == paDirInput ? PaVirtual::kInputUid : PaVirtual::kOutputUid);
    EXPECT_EQ(devices[0].name, direction == paDirInput ? PaVirtual::kInputName : PaVirtual::kOutputName);
  }
  PaVirtual::setManualClock(true);
  Recorder recorder;
  // Choosing a device needs no buffers, so the queue is made with none.
  TestQueue queue(paDirOutput, recorder, 0, 0);
  EXPECT_EQ(paSetCurrentDevice(queue.queue, "virtual:out:1"), paErrUnknownDevice);
  // The id exists but belongs to the microphone, and an output queue does not know it.
  EXPECT_EQ(paSetCurrentDevice(queue.queue, PaVirtual::kInputUid), paErrUnknownDevice);
  EXPECT_EQ(paSetCurrentDevice(queue.queue, PaVirtual::kOutputUid), paOk);
  ASSERT_EQ(paStart(queue.queue), paOk);
  // Once the queue runs, even the device it already has is refused.
  EXPECT_EQ(paSetCurrentDevice(queue.queue, PaVirtual::kOutputUid), paErrWrongState);
}

TEST_F(PlatformAudioTest, TheMicrophoneTakesTheRingThenTheGeneratorThenSilence) {
  PaVirtual::setManualClock(true);
  Recorder recorder;
  TestQueue microphone(paDirInput, recorder, 3, 4 * kFrameBytes);
  microphone.enqueueAll();
  const int16_t written[] = {1, 2, 3, 4, 5, 6};
  // Six samples are one buffer of 4 stereo frames less two, so the first period finds the ring
  // short.
  ASSERT_EQ(PaVirtual::writeInput(written, 6), 6u);
  ASSERT_EQ(paStart(microphone.queue), paOk);
  ASSERT_TRUE(PaVirtual::advance(2));
  // Set after two periods, so that the first shows the ring and the second shows silence before
  // the generator supplies the third.
  PaVirtual::setInputGenerator([](int16_t* samples, size_t count, const PaFormat_t&) {
    for (size_t i = 0; i < count; ++i) {
      samples[i] = 9;
    }
  });
  ASSERT_TRUE(PaVirtual::advance(1));
  ASSERT_EQ(recorder.captured.size(), 3u);
  // The missing two samples are filled with zeros; the microphone does not wait for more. The
  // buffer therefore still reports its full 16 bytes.
  EXPECT_EQ(recorder.captured[0], (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(recorder.captured[1], (std::vector<int16_t>(8, 0)));
  EXPECT_EQ(recorder.captured[2], (std::vector<int16_t>(8, 9)));
  EXPECT_EQ(recorder.returned[0]->dataBytes, 4 * kFrameBytes);
}

TEST_F(PlatformAudioTest, TheSpeakerFeedsItsSinkAndKeepsTheLatestSamples) {
  PaVirtual::setManualClock(true);
  PaVirtual::setOutputCapacity(6);
  // Declared before the speaker, so the vector the sink writes to still exists while the queue is
  // being disposed of.
  std::vector<int16_t> sunk;
  PaVirtual::setOutputSink([&sunk](const int16_t* samples, size_t count, const PaFormat_t& format) {
    EXPECT_EQ(format.sampleRate, kFormat.sampleRate);
    sunk.insert(sunk.end(), samples, samples + count);
  });
  Recorder recorder;
  TestQueue speaker(paDirOutput, recorder, 2, 2 * kFrameBytes);
  for (size_t b = 0; b < 2; ++b) {
    auto* samples = static_cast<int16_t*>(speaker.buffers[b]->data);
    for (int i = 0; i < 4; ++i) {
      // The buffers hold 0 to 3 and 10 to 13, so both the order and the cut in the ring can be
      // seen in the values.
      samples[i] = static_cast<int16_t>(10 * b + i);
    }
  }
  speaker.enqueueAll();
  ASSERT_EQ(paStart(speaker.queue), paOk);
  ASSERT_TRUE(PaVirtual::advance(2));
  EXPECT_EQ(sunk, (std::vector<int16_t>{0, 1, 2, 3, 10, 11, 12, 13}));
  std::vector<int16_t> ring(8, -1);
  // Eight samples were played into a ring of six: the oldest two, 0 and 1, are gone, while the
  // sink above got all eight. The read asks for eight and returns what there is.
  EXPECT_EQ(PaVirtual::readOutput(ring.data(), ring.size(), 0), 6u);
  // Drops the two places the read did not fill, which still hold -1.
  ring.resize(6);
  EXPECT_EQ(ring, (std::vector<int16_t>{2, 3, 10, 11, 12, 13}));
  EXPECT_EQ(PaVirtual::readOutput(ring.data(), 1, 1), 0u);  // waited its deadline, nothing new
}

TEST_F(PlatformAudioTest, AutoChoosesAlsaOnlyWithACardAndAlsaWithoutOneHasNoDevices) {
  if (paAlsaCardPresent()) {
    GTEST_SKIP() << "this machine has a sound card";
  }
  // Auto falls back to the virtual devices when there is no card. Asking for ALSA by name is
  // honoured even so, and only the device calls and the making of queues then fail.
  paSetBackend(paBackendAuto);
  EXPECT_EQ(paGetBackend(), paBackendVirtual);
  paSetBackend(paBackendAlsa);
  EXPECT_EQ(paGetBackend(), paBackendAlsa);
  std::string uid;
  EXPECT_FALSE(paGetDefaultDeviceUid(paDirOutput, &uid));
  std::vector<PaDeviceInfo_t> devices;
  EXPECT_FALSE(paListDevices(paDirInput, &devices));
  EXPECT_TRUE(devices.empty());
  Recorder recorder;
  PaQueue* queue = nullptr;
  EXPECT_EQ(paNewOutput(kFormat, &Recorder::onOutput, &recorder, &queue), paErrNoDevice);
  EXPECT_EQ(paNewInput(kFormat, &Recorder::onInput, &recorder, &queue), paErrNoDevice);
}

}  // namespace
