// The file microphone: the file loaded and converted on its reader thread,
// whole chunks on the hand-ticked 10 ms core timer, passes and repeats, its
// events, and a stop at any moment leaving no registration, thread or
// reference behind.
#include "engine/audio/FileMicrophone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/AudioFakes.h"
#include "support/AudioFiles.h"
#include "support/CapturingLogger.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeFileAudioServices.h"

namespace {

using AudioFakes::CountingEncoder;
using AudioFakes::EncoderLog;
using AudioFakes::RecordingTarget;
using Event = IAudioEntityNotification::NotificationEvent_t;

// Counted in samples, not frames: 16000 frames a second for 0.06 s is 960 frames, times two
// channels is 1920.
constexpr size_t kChunk = 1920;  // 60 ms of 16 kHz stereo
// A chunk of 60 ms on a 10 ms timer falls due every sixth tick.
constexpr int kTicksPerChunk = 6;
constexpr uint32_t kKey = 5;

// Every event is raised on the engine queue, where its subscriber is set and
// cleared.
class EventLog : public IAudioEntityNotification {
 public:
  // The queue is borrowed, not owned, so it must outlive the log. In the fixture it belongs to the
  // engine, which is declared earlier and so destroyed later.
  explicit EventLog(TaskExecutor* queue) : m_queue(queue) {}
  // A call on the wrong thread is counted here rather than asserted, and the test checks
  // offQueue() once the microphone has stopped. The lock is needed because the event comes on
  // another thread than the one that reads the log.
  void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offQueue += m_queue->isCurrentThread() ? 0 : 1;
    m_events.push_back(event);
    m_changed.notify_all();
  }
  // Returns at once if the event has been logged since the last clear(), so an event that came
  // before the wait is not missed. The 30 s limit turns an event that never comes into a failed
  // test instead of a hang.
  bool waitFor(Event event) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return countLocked(event) > 0; });
  }
  size_t count(Event event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return countLocked(event);
  }
  // The off-queue count is kept, so a wrong thread in an earlier case of a loop still shows in a
  // later one.
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }
  // Events raised on any other thread.
  size_t offQueue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_offQueue;
  }

 private:
  // The caller must hold m_mutex. The predicate of waitFor() runs with it held and std::mutex
  // cannot be locked twice by one thread, so count() would not do there.
  size_t countLocked(Event event) const {
    size_t n = 0;
    for (const Event e : m_events) {
      n += e == event ? 1 : 0;
    }
    return n;
  }
  TaskExecutor* const m_queue;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
  size_t m_offQueue = 0;
};

// Waits at one reader stage until the microphone stops: a stop that lands
// exactly there.
class StageHeldMicrophone : public FileMicrophone {
 public:
  StageHeldMicrophone(IFileAudioServices& services, ReaderStage_t held) : FileMicrophone(services), m_held(held) {}
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_reached; });
  }
  // These give the test, which stands outside the class, public names for the two stages it can
  // hold.
  static constexpr ReaderStage_t loading = rsLoading;
  static constexpr ReaderStage_t beforeStreaming = rsBeforeStreaming;

 protected:
  void onReaderStage(ReaderStage_t stage) override {
    if (stage != m_held) {
      return;
    }
    {
      // The lock ends with this block, before the long wait below. Were it kept, waitUntilHeld()
      // could not see the flag, and the stop that ends the wait comes only after waitUntilHeld()
      // returns.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_reached = true;
      m_changed.notify_all();
    }
    waitWhileRunning();
  }

 private:
  const ReaderStage_t m_held;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Not set back once true, so one object serves for one hold; the test makes a new one for each
  // moment.
  bool m_reached = false;
};

class FileMicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.encoderFactory = [this](uint32_t key, bool) { return std::make_unique<CountingEncoder>(key, &encoders); };
    second = AudioFiles::ramp(32000);
    ASSERT_TRUE(AudioFiles::writeWave(directory.file("second.wav"), 2, 16000, second));
  }
  void TearDown() override {
    // Null when the test has already stopped and dropped its microphone. A test that stopped it
    // but kept it comes through stop() a second time here.
    if (microphone) {
      stop();
    }
    // An empty task waited for lets the work queued before it finish while the services and the
    // target still exist.
    onQueue([] {});
    services.clear();
  }

  void onQueue(const std::function<void()>& work) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", work));
  }
  // Takes over the raw pointer. The format set here is that of second.wav, while the 8 kHz mono
  // files of other tests have to be converted to it. A repeat count of 0 plays the file once, 2
  // plays it three times, and a negative one loops.
  void use(FileMicrophone* made, const std::string& path, int repeats) {
    microphone = ReferenceHandle<FileMicrophone>(made);
    microphone->setEngine(&engine);
    microphone->setPipelineFormat(16000, 2);
    microphone->setSamplingRate(16000);
    microphone->setChannels(2);
    microphone->setFile(path, repeats);
    microphone->setEntitySubscriber(&events);
  }
  // Subscribing the target starts the microphone, as in the engine.
  void play(const std::string& path, int repeats) {
    use(new FileMicrophone(services), path, repeats);
    subscribe();
  }
  void subscribe() {
    bool subscribed = false;
    // The result is carried out in a local because a failed ASSERT inside the lambda would leave
    // only the lambda.
    onQueue([&] { subscribed = services.subscribeToAudioInput(microphone.get(), &target); });
    ASSERT_TRUE(subscribed);
  }
  void stop() {
    onQueue([this] { services.unsubscribeFromAudioInput(microphone.get(), &target); });
    onQueue([] {});  // the unregistration the stop posted
  }
  void streaming() {
    // Both waits are needed before ticks are counted: a tick given before the timer registration
    // would not count towards a chunk, and the exact numbers the tests expect would be off.
    ASSERT_TRUE(events.waitFor(IAudioEntityNotification::neStarted));
    ASSERT_TRUE(services.waitForRegistration());
  }
  // Ticks and lets the capture tasks they posted run.
  void tick(int n) {
    services.tick(n);
    onQueue([] {});
  }

  // The engine comes first because the services and the event log take it, or its queue, when they
  // are built. Members are destroyed in reverse, so it also goes after them.
  FakeAudioEngine engine;
  FakeFileAudioServices services{engine};
  EncoderLog encoders;
  RecordingTarget target{kKey, 20};
  EventLog events{engine.getTaskExecutor()};
  CapturingLogger log;
  ScopedLogger scoped{&log};
  AudioFiles::ScratchDirectory directory;
  std::vector<int16_t> second;  // 1 s of 16 kHz stereo ramp
  ReferenceHandle<FileMicrophone> microphone;
};

TEST_F(FileMicrophoneTest, EachPassSendsWholeChunksThenPlaybackCompletes) {
  struct Case {
    int repeats;
    size_t chunks;
    std::vector<int> repeatsLeftLogged;
  };
  // One second is 32000 samples, which holds 16 whole chunks (30720 samples) and leaves 1280. Two
  // repeats make three passes, so 48 chunks, with a restart logged at 1 and at 0 repeats left.
  const Case cases[] = {{0, 16, {}}, {2, 48, {1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeats);
    target.offered.clear();
    log.clear();
    play(directory.file("second.wav"), c.repeats);
    streaming();
    // Stops one tick short of the last chunk: with 16 chunks, 95 ticks give 15, and the single
    // tick after them gives the sixteenth.
    tick(kTicksPerChunk * static_cast<int>(c.chunks) - 1);
    EXPECT_EQ(target.offered.size(), c.chunks - 1) << "one chunk every six ticks";
    tick(1);
    ASSERT_EQ(target.offered.size(), c.chunks);
    // The last chunk does not itself complete playback; that comes within the next six ticks, when
    // no whole chunk is left.
    EXPECT_EQ(events.count(IAudioEntityNotification::nePlaybackCompleted), 0u);
    tick(kTicksPerChunk);
    EXPECT_EQ(events.count(IAudioEntityNotification::nePlaybackCompleted), 1u);
    EXPECT_FALSE(microphone->isRunning());
    tick(5 * kTicksPerChunk);
    EXPECT_EQ(target.offered.size(), c.chunks) << "nothing after the end";

    // Each pass is the file's first 16 chunks: the last 1280 samples never go.
    for (size_t i = 0; i < target.offered.size(); ++i) {
      // Chunk 17 gives 17 % 16 = 1 and so offset 1920, the second chunk of the second pass. The
      // samples left over from a pass are therefore not carried into the next.
      const size_t offset = (i % 16) * kChunk;
      ASSERT_EQ(target.offered[i], std::vector<int16_t>(second.begin() + offset, second.begin() + offset + kChunk))
          << "chunk " << i;
    }
    for (const int left : c.repeatsLeftLogged) {
      EXPECT_EQ(log.count(ILogger::debug, FileMicrophone::kLogTag,
                          "restarting looped streaming on '" + directory.file("second.wav") + "', " +
                              std::to_string(left) + " repeats left"),
                1u);
    }
    EXPECT_TRUE(log.contains(ILogger::debug, "end of file on '" + directory.file("second.wav") + "'"));
    stop();
    EXPECT_EQ(services.registrations(), 0u);
    EXPECT_EQ(events.offQueue(), 0u);
    // With the handle dropped and the events cleared, the next case counts from zero on a fresh
    // microphone.
    microphone = nullptr;
    events.clear();
  }
}

TEST_F(FileMicrophoneTest, ANegativeRepeatCountLoopsUntilStopped) {
  play(directory.file("second.wav"), -1);
  streaming();
  // 384 ticks make 64 chunks, four passes of 16, with three restarts between them.
  tick(kTicksPerChunk * 16 * 4);
  EXPECT_EQ(target.offered.size(), 64u);
  EXPECT_EQ(log.count(ILogger::debug, FileMicrophone::kLogTag,
                      "restarting infinite streaming on '" + directory.file("second.wav") + "'"),
            3u);
  EXPECT_EQ(events.count(IAudioEntityNotification::nePlaybackCompleted), 0u);
  stop();
  EXPECT_EQ(events.count(IAudioEntityNotification::neStopped), 1u);
  tick(kTicksPerChunk * 4);
  EXPECT_EQ(target.offered.size(), 64u);
  EXPECT_EQ(services.registrations(), 0u);
}

TEST_F(FileMicrophoneTest, AnotherFormatIsConvertedOnceBeforeStreaming) {
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("narrow.wav"), 1, 8000, AudioFiles::ramp(16000)));
  play(directory.file("narrow.wav"), 0);
  streaming();
  EXPECT_EQ(log.count(ILogger::warning, CachedAudioResource::kLogTag,
                      "CachedAudioResource has incurred a performance hit by resampling source audio file"),
            1u);
  tick(kTicksPerChunk * 3);
  ASSERT_EQ(target.offered.size(), 3u);
  EXPECT_EQ(target.offered[2].size(), kChunk);
  // Samples are interleaved, so 100 and 101 are the left and right of frame 50.
  EXPECT_EQ(target.offered[2][100], target.offered[2][101]) << "mono duplicated into both channels";
}

TEST_F(FileMicrophoneTest, AFileThatCannotBePlayedFailsToStart) {
  ASSERT_TRUE(AudioFiles::writeBytes(directory.file("empty.wav"), {}));
  for (const char* name : {"empty.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    events.clear();
    play(directory.file(name), 0);
    // play() has already seen the subscription succeed, so an unplayable file is reported only
    // later, by this event.
    ASSERT_TRUE(events.waitFor(IAudioEntityNotification::neStartFailed));
    EXPECT_EQ(events.count(IAudioEntityNotification::neStarted), 0u);
    tick(kTicksPerChunk * 2);
    EXPECT_EQ(services.registrations(), 0u);
    EXPECT_TRUE(target.offered.empty());
    stop();
    EXPECT_EQ(events.offQueue(), 0u) << "the reader's failure too";
    microphone = nullptr;
  }
}

TEST_F(FileMicrophoneTest, AFileShorterThanAChunkSendsNothingAndCompletes) {
  // 1918 samples are one stereo frame short of a chunk. Even with endless repeats such a file has
  // to complete, or it would loop without sending anything.
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("short.wav"), 2, 16000, AudioFiles::ramp(kChunk - 2)));
  play(directory.file("short.wav"), -1);
  streaming();
  tick(kTicksPerChunk * 4);
  EXPECT_TRUE(target.offered.empty());
  EXPECT_EQ(events.count(IAudioEntityNotification::nePlaybackCompleted), 1u);
}

TEST_F(FileMicrophoneTest, AnIntervalBelowOneTickSendsNothing) {
  // 9 ms is less than the 10 ms tick. In 200 ticks, 2 s, no chunk goes out, and playback does not
  // complete either.
  engine.internalsPolicy.uriStreamingIntervalMs = 9;
  play(directory.file("second.wav"), -1);
  streaming();
  tick(200);
  EXPECT_TRUE(target.offered.empty());
  EXPECT_EQ(events.count(IAudioEntityNotification::nePlaybackCompleted), 0u);
}

TEST_F(FileMicrophoneTest, AStopAtAnyMomentLeavesNoRegistrationThreadOrReference) {
  // A long file that must be converted, so loading is not over at once.
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("long.wav"), 1, 8000, AudioFiles::ramp(8000 * 30)));
  // The first two moments are held at a reader stage, streamingNow is stopped after one chunk, and
  // convertingNow waits for nothing, so its stop follows straight on the subscription.
  enum Moment { loading, beforeStreaming, streamingNow, convertingNow };
  for (const Moment moment : {loading, beforeStreaming, streamingNow, convertingNow}) {
    SCOPED_TRACE(moment);
    events.clear();
    // Borrowed: use() gives the object to the microphone handle, which keeps it alive until the
    // end of the pass.
    StageHeldMicrophone* held = nullptr;
    if (moment == loading || moment == beforeStreaming) {
      held = new StageHeldMicrophone(services, moment == loading ? StageHeldMicrophone::loading
                                                                 : StageHeldMicrophone::beforeStreaming);
      use(held, directory.file("long.wav"), -1);
    } else {
      use(new FileMicrophone(services), directory.file("long.wav"), -1);
    }
    subscribe();
    if (held != nullptr) {
      ASSERT_TRUE(held->waitUntilHeld());
    } else if (moment == streamingNow) {
      streaming();
      tick(kTicksPerChunk);
    }
    stop();
    tick(kTicksPerChunk * 2);
    EXPECT_EQ(services.registrations(), 0u);
    EXPECT_FALSE(microphone->isRunning());
    // A task, registration or reader thread that still held the microphone would show here as a
    // higher count.
    EXPECT_EQ(microphone->getRefCount(), 1u) << "only the test's own reference is left";
    EXPECT_EQ(events.count(IAudioEntityNotification::neStopped), 1u);
    EXPECT_EQ(events.count(IAudioEntityNotification::nePlaybackCompleted), 0u);
    // Only streamingNow was ticked before its stop, six ticks for one chunk; the ticks after the
    // stop must add none.
    EXPECT_EQ(target.offered.size(), moment == streamingNow ? 1u : 0u);
    target.offered.clear();
    microphone = nullptr;
  }
}

}  // namespace
