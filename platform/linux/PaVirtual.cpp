// The virtual backend: one microphone and one speaker that exist on every
// machine, paced by the monotonic clock against absolute deadlines (start +
// the lengths of the buffers so far), so periods never drift; after a stall
// of more than a few periods the schedule starts again from now instead of
// catching up in a burst. In the manual-clock mode the loop runs one period
// per grant instead.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/linux/PaQueue.h"
#include "platform/linux/PlatformAudioVirtual.h"

namespace {

// 960000 samples, which last ten seconds for a 48 kHz stereo queue.
constexpr size_t kDefaultInputCapacity = 48000 * 2 * 10;
// Late by more than this many periods: start the schedule again from now.
constexpr int kResyncPeriods = 3;

uint64_t monotonicNanos(PaQueue::Clock::time_point at) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

// A ring of samples that keeps its capacity.
class SampleRing {
 public:
  // Samples still queued are discarded, even when the capacity does not change.
  void setCapacity(size_t samples) {
    m_samples.assign(samples, 0);
    m_head = 0;
    m_count = 0;
  }
  size_t capacity() const { return m_samples.size(); }
  size_t count() const { return m_count; }
  void clear() {
    m_head = 0;
    m_count = 0;
  }
  // Appends what fits; returns how many did.
  size_t write(const int16_t* samples, size_t count) {
    // With capacity 0 nothing is accepted, so the loop never reaches the modulo by zero.
    const size_t accepted = std::min(count, capacity() - m_count);
    for (size_t i = 0; i < accepted; ++i) {
      // With capacity 8, head 6 and one sample held, the first new sample goes to slot 7 and the
      // second wraps to slot 0.
      m_samples[(m_head + m_count + i) % capacity()] = samples[i];
    }
    m_count += accepted;
    return accepted;
  }
  // Appends all, dropping the oldest samples to make room.
  void overwrite(const int16_t* samples, size_t count) {
    if (capacity() == 0) {
      return;
    }
    // Only the newest samples can survive: 6 samples into a ring of 4 skip the first 2.
    if (count > capacity()) {
      samples += count - capacity();
      count = capacity();
    }
    // A ring of 4 holding 3 that gets 2 more has an excess of 1: the head moves on by one, the
    // count falls to 2, and the write then fits whole.
    const size_t excess = m_count + count > capacity() ? m_count + count - capacity() : 0;
    m_head = (m_head + excess) % capacity();
    m_count -= excess;
    write(samples, count);
  }
  size_t read(int16_t* out, size_t count) {
    const size_t taken = std::min(count, m_count);
    for (size_t i = 0; i < taken; ++i) {
      out[i] = m_samples[(m_head + i) % capacity()];
    }
    // Also keeps a ring of capacity 0 away from the modulo.
    if (taken != 0) {
      m_head = (m_head + taken) % capacity();
      m_count -= taken;
    }
    return taken;
  }

 private:
  std::vector<int16_t> m_samples;
  size_t m_head = 0;
  size_t m_count = 0;
};

class VirtualQueue;

// The two virtual devices' settings and the manual clock's bookkeeping.
class VirtualHub {
 public:
  static VirtualHub& instance() {
    static VirtualHub hub;
    return hub;
  }

  // The output ring starts with capacity 0, so played samples are not kept until setOutputCapacity
  // gives it room.
  VirtualHub() { input.setCapacity(kDefaultInputCapacity); }

  Mutex mutex;
  // The output ring grew, a grant was given or run, a manual queue stopped.
  std::condition_variable changed;
  SampleRing input HALVEX_GUARDED_BY(mutex);
  SampleRing output HALVEX_GUARDED_BY(mutex);
  // Shared so that a queue's thread can call them without holding the lock.
  std::shared_ptr<const PaVirtual::Generator> generator HALVEX_GUARDED_BY(mutex);
  std::shared_ptr<const PaVirtual::Sink> sink HALVEX_GUARDED_BY(mutex);
  bool manual HALVEX_GUARDED_BY(mutex) = false;
  // Used up by the next openDevice of either direction.
  int nextStartFailure HALVEX_GUARDED_BY(mutex) = paOk;
  // Holds the manual queues that are open. The pointers are not owned; closeDevice takes a queue
  // out, and its destructor stops it first.
  std::vector<VirtualQueue*> manualQueues HALVEX_GUARDED_BY(mutex);
};

class VirtualQueue final : public PaQueue {
 public:
  VirtualQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output, PaInputCallback input,
               void* user)
      : PaQueue(direction, format, output, input, user) {}
  ~VirtualQueue() override { stop(); }

  // The manual clock's counters, under the hub's mutex.
  uint64_t granted = 0;
  // granted counts the periods allowed since the start and done those finished; the loop has work
  // while done is behind.
  uint64_t done = 0;
  bool stopping = false;

 private:
  const char* uid() const { return direction() == paDirOutput ? PaVirtual::kOutputUid : PaVirtual::kInputUid; }

  bool knowsDevice(const std::string& candidate) override { return candidate == uid(); }

  // The uid is not needed, since each direction has just one device and knowsDevice has already
  // refused any other name.
  int openDevice(const std::string&) override {
    VirtualHub& hub = VirtualHub::instance();
    MutexLock lock(hub.mutex);
    if (hub.nextStartFailure != paOk) {
      // The exchange clears the failure, so the start after this one succeeds again.
      return std::exchange(hub.nextStartFailure, paOk);
    }
    // Copied once for the run: a later setManualClock affects only queues started after it.
    m_manual = hub.manual;
    stopping = false;
    // Grants left from an earlier run do not carry over.
    granted = 0;
    done = 0;
    if (m_manual) {
      hub.manualQueues.push_back(this);
    }
    return paOk;
  }

  void closeDevice() override {
    VirtualHub& hub = VirtualHub::instance();
    {
      MutexLock lock(hub.mutex);
      hub.manualQueues.erase(std::remove(hub.manualQueues.begin(), hub.manualQueues.end(), this),
                             hub.manualQueues.end());
    }
    // Wakes an advance that is waiting for this queue, which can now see that it has left the
    // list.
    hub.changed.notify_all();
  }

  // The manual loop waits on the hub's condition, which the base class's notification does not
  // reach. Setting the flag under the hub's mutex means the loop cannot miss it between its check
  // and its wait.
  void wakeLoop() override {
    VirtualHub& hub = VirtualHub::instance();
    {
      MutexLock lock(hub.mutex);
      stopping = true;
    }
    hub.changed.notify_all();
  }

  void runLoop() override {
    if (m_manual) {
      runManual();
    } else if (direction() == paDirOutput) {
      runOutput();
    } else {
      runInput();
    }
  }

  void runManual() {
    VirtualHub& hub = VirtualHub::instance();
    for (;;) {
      {
        UniqueMutexLock lock(hub.mutex);
        lock.wait(hub.changed, [this]() HALVEX_REQUIRES(hub.mutex) { return stopping || granted > done; });
        // A stop outranks grants not yet run.
        if (stopping) {
          return;
        }
      }
      // Runs without the hub's lock, because play and capture take it themselves and the callback
      // may call PaVirtual functions.
      runOnePeriod(Clock::now());
      {
        MutexLock lock(hub.mutex);
        // Counted after the callback has returned, so an advance that succeeds knows the callbacks
        // of its periods are over.
        ++done;
      }
      hub.changed.notify_all();
    }
  }

  // One period at once: the head buffer played or filled, or a dry period.
  void runOnePeriod(Clock::time_point end) {
    PaBuffer_t* const buffer = takeNext();
    // A dry input period reads nothing, so samples queued by writeInput wait for the next buffer.
    if (buffer == nullptr) {
      direction() == paDirOutput ? countUnderrun() : countOverrun();
      return;
    }
    direction() == paDirOutput ? play(*buffer) : capture(*buffer);
    complete(buffer, monotonicNanos(end));
  }

  void runOutput() {
    // The time at which the next buffer begins to play, carried from one buffer's end to the next.
    Clock::time_point playStart = Clock::now();
    bool dry = false;
    for (;;) {
      PaBuffer_t* const buffer = takeNext();
      if (buffer == nullptr) {
        if (!dry) {
          // One underrun per gap, including the one at the start when nothing was queued
          // beforehand.
          countUnderrun();
          dry = true;
        }
        if (!waitForBuffer()) {
          return;
        }
        // After a gap the next buffer starts now; keeping the old time would place its start in
        // the past and shorten its playing time.
        playStart = std::max(playStart, Clock::now());
        continue;
      }
      dry = false;
      const Clock::duration length = durationOf(buffer->dataBytes);
      // Ends are added up rather than measured: 20 ms buffers end at 20, 40 and 60 ms even if the
      // thread wakes at 21.
      const Clock::time_point end = playStart + length;
      // A stop while the buffer plays drops it without its callback.
      if (!sleepUntil(end)) {
        return;
      }
      // The samples reach the ring and the sink at the end of the buffer's time, so neither sees a
      // buffer that a stop cut off.
      play(*buffer);
      complete(buffer, monotonicNanos(end));
      playStart = resync(end, length);
    }
  }

  void runInput() {
    Clock::time_point periodStart = Clock::now();
    Clock::duration period{0};
    for (;;) {
      // Only peeked at: the head sets the length of the period and is taken when the period ends.
      // With none queued the last length is kept, and a buffer enqueued before the end is still
      // filled in time.
      const size_t nextBytes = peekNextBytes();
      if (nextBytes != 0) {
        period = durationOf(nextBytes);
      }
      if (period == Clock::duration::zero()) {
        // No buffer has come yet, so there is no period to keep.
        if (!waitForBuffer()) {
          return;
        }
        periodStart = Clock::now();
        continue;
      }
      const Clock::time_point end = periodStart + period;
      if (!sleepUntil(end)) {
        return;
      }
      // If no buffer has come by now, this counts one overrun and the schedule goes on.
      runOnePeriod(end);
      periodStart = resync(end, period);
    }
  }

  static Clock::time_point resync(Clock::time_point scheduled, Clock::duration period) {
    const Clock::time_point now = Clock::now();
    // With 20 ms periods the limit is 60 ms: 50 ms late keeps the schedule, and the following
    // short waits catch up; 70 ms late starts again from now.
    return now - scheduled > kResyncPeriods * period ? now : scheduled;
  }

  void play(const PaBuffer_t& buffer) {
    const auto* samples = static_cast<const int16_t*>(buffer.data);
    const size_t count = buffer.dataBytes / sizeof(int16_t);
    VirtualHub& hub = VirtualHub::instance();
    std::shared_ptr<const PaVirtual::Sink> sink;
    {
      MutexLock lock(hub.mutex);
      hub.output.overwrite(samples, count);
      // The copy keeps the sink alive if setOutputSink replaces it during the call below, which
      // runs unlocked so that the sink may use the hub.
      sink = hub.sink;
    }
    hub.changed.notify_all();
    if (sink && *sink) {
      (*sink)(samples, count, format());
    }
  }

  void capture(PaBuffer_t& buffer) {
    auto* samples = static_cast<int16_t*>(buffer.data);
    // Rounded down to whole frames: 10 bytes of stereo hold two 4-byte frames, so 4 samples are
    // filled.
    const size_t count = buffer.capacityBytes / frameBytes() * frameBytes() / sizeof(int16_t);
    VirtualHub& hub = VirtualHub::instance();
    std::shared_ptr<const PaVirtual::Generator> generator;
    size_t filled;
    {
      MutexLock lock(hub.mutex);
      // Written samples come first and the generator only fills the rest: if 1920 are wanted and
      // 500 are queued, it makes 1420. Without a generator the rest is silence.
      filled = hub.input.read(samples, count);
      generator = hub.generator;
    }
    if (filled < count) {
      if (generator && *generator) {
        (*generator)(samples + filled, count - filled, format());
      } else {
        std::memset(samples + filled, 0, (count - filled) * sizeof(int16_t));
      }
    }
    // The caller's complete reports this length to the callback.
    buffer.dataBytes = static_cast<uint32_t>(count * sizeof(int16_t));
  }

  bool m_manual = false;  // fixed from start to stop
};

}  // namespace

namespace PaVirtualBackend {

std::unique_ptr<PaQueue> makeQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output,
                                   PaInputCallback input, void* user) {
  return std::make_unique<VirtualQueue>(direction, format, output, input, user);
}

bool defaultDeviceUid(PaDirection_t direction, std::string* uid) {
  *uid = direction == paDirOutput ? PaVirtual::kOutputUid : PaVirtual::kInputUid;
  return true;
}

bool listDevices(PaDirection_t direction, std::vector<PaDeviceInfo_t>* devices) {
  PaDeviceInfo_t device;
  defaultDeviceUid(direction, &device.uid);
  device.name = direction == paDirOutput ? PaVirtual::kOutputName : PaVirtual::kInputName;
  device.manufacturer = "Halvex";
  device.model = "Virtual";
  devices->push_back(device);
  return true;
}

}  // namespace PaVirtualBackend

namespace PaVirtual {

// Never waits: what does not fit is left out, and the return value tells the caller how many
// samples were taken.
size_t writeInput(const int16_t* samples, size_t count) {
  if (samples == nullptr) {
    return 0;
  }
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  return hub.input.write(samples, count);
}

size_t inputQueued() {
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  return hub.input.count();
}

void setInputCapacity(size_t samples) {
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  hub.input.setCapacity(samples);
}

void setInputGenerator(Generator generator) {
  // An empty function is stored as null, which capture treats as no generator. The shared copy is
  // made before the lock is taken.
  auto shared = generator ? std::make_shared<const Generator>(std::move(generator)) : nullptr;
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  hub.generator = std::move(shared);
}

Generator tone(double hz, int16_t amplitude) {
  // The phase lives in the closure and continues from call to call, so the wave does not jump
  // where one buffer ends and the next begins.
  return [hz, amplitude, phase = 0.0](int16_t* samples, size_t count, const PaFormat_t& format) mutable {
    constexpr double kTwoPi = 6.283185307179586;
    // At 48000 Hz a 1000 Hz tone turns by 1/48 of a circle per frame, so it repeats every 48
    // frames.
    const double step = kTwoPi * hz / format.sampleRate;
    const auto channels = static_cast<size_t>(format.channels);
    for (size_t frame = 0; frame < count / channels; ++frame) {
      const auto value = static_cast<int16_t>(std::lrint(amplitude * std::sin(phase)));
      for (size_t c = 0; c < channels; ++c) {
        samples[frame * channels + c] = value;
      }
      // Wrapped at each frame, as an ever-growing phase would lose precision.
      phase = std::fmod(phase + step, kTwoPi);
    }
    // Samples beyond the last whole frame are zeroed: 5 samples of stereo give 2 frames and one
    // zero.
    std::memset(samples + count / channels * channels, 0, count % channels * sizeof(int16_t));
  };
}

void setOutputSink(Sink sink) {
  auto shared = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  hub.sink = std::move(shared);
}

// Discards what is queued; 0 turns the recording of output off, while the sink still gets its
// samples.
void setOutputCapacity(size_t samples) {
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  hub.output.setCapacity(samples);
}

size_t outputQueued() {
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  return hub.output.count();
}

size_t readOutput(int16_t* out, size_t count, int timeoutMs) {
  if (out == nullptr) {
    return 0;
  }
  VirtualHub& hub = VirtualHub::instance();
  UniqueMutexLock lock(hub.mutex);
  lock.waitFor(hub.changed, std::chrono::milliseconds(std::max(timeoutMs, 0)),
               [&hub, count]() HALVEX_REQUIRES(hub.mutex) {
                 // Capped at the capacity, since a request larger than the ring could never be
                 // met. On a time-out the read below returns what has arrived, which may be
                 // nothing.
                 return hub.output.count() >= std::min(count, hub.output.capacity());
               });
  return hub.output.read(out, count);
}

void setManualClock(bool manual) {
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  // Queues already running keep the mode they started with.
  hub.manual = manual;
}

bool advance(unsigned periods, int timeoutMs) {
  VirtualHub& hub = VirtualHub::instance();
  UniqueMutexLock lock(hub.mutex);
  std::vector<std::pair<VirtualQueue*, uint64_t>> targets;
  for (VirtualQueue* queue : hub.manualQueues) {
    queue->granted += periods;
    // Each target is the queue's total after this grant: 5 granted before plus 3 now makes 8.
    // Queues started later are not waited for, and with no manual queue open the call succeeds at
    // once.
    targets.emplace_back(queue, queue->granted);
  }
  hub.changed.notify_all();
  // A queue that stopped meanwhile has left the list and is not waited for.
  return lock.waitFor(hub.changed, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                      [&hub, &targets]() HALVEX_REQUIRES(hub.mutex) {
                        for (const auto& [queue, target] : targets) {
                          const bool running = std::find(hub.manualQueues.begin(), hub.manualQueues.end(), queue) !=
                                               hub.manualQueues.end();
                          // The queue may have been destroyed since, so its counter is read only
                          // while its pointer is still in the list.
                          if (running && queue->done < target) {
                            return false;
                          }
                        }
                        return true;
                      });
}

void failNextStart(int status) {
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  hub.nextStartFailure = status;
}

// Restores the hub's settings and empties both rings. Running queues are not stopped, and manual
// ones stay in the list and still need grants.
void reset() {
  VirtualHub& hub = VirtualHub::instance();
  MutexLock lock(hub.mutex);
  hub.nextStartFailure = paOk;
  hub.input.setCapacity(kDefaultInputCapacity);
  hub.output.setCapacity(0);
  hub.generator = nullptr;
  hub.sink = nullptr;
  hub.manual = false;
}

}  // namespace PaVirtual
