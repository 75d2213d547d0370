// Audio devices the host provides: the control operations they send, the
// microphone's samples into the capture pipeline and the speaker's read of
// the mix (made on the reader's thread), at the host formats 16 kHz stereo
// and 8 kHz mono.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/ApplicationDevices.h"
#include "engine/audio/IAudioSource.h"
#include "support/AudioFakes.h"
#include "support/AudioSignals.h"
#include "support/FakeAudioEngine.h"
#include "support/TaskGate.h"

namespace {

using AudioFakes::CountingEncoder;
using AudioFakes::EncoderLog;
using AudioFakes::GatedSource;
using AudioFakes::RecordingTarget;
using AudioFakes::SignalSource;

// The host's control callback: what it was sent, and what it answers.
struct HostControl {
  struct Call {
    int16_t deviceId;
    int16_t instanceId;
    HalvexAudioDeviceCtlOp_t op;
    uintptr_t parameter;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  int32_t startAnswer = 0;

  std::vector<HalvexAudioDeviceCtlOp_t> ops() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<HalvexAudioDeviceCtlOp_t> result;
    for (const Call& call : calls) {
      result.push_back(call.op);
    }
    return result;
  }
};
HostControl* g_host = nullptr;

int32_t hostControl(int16_t deviceId, int16_t instanceId, HalvexAudioDeviceCtlOp_t op, uintptr_t parameter) {
  std::lock_guard<std::mutex> lock(g_host->mutex);
  g_host->calls.push_back({deviceId, instanceId, op, parameter});
  return op == HALVEX_AUDIO_DEVICE_CTL_START ? g_host->startAnswer : 0;
}

class ApplicationDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = &host;
    engine.encoderFactory = [this](uint32_t key, bool) { return std::make_unique<CountingEncoder>(key, &encoders); };
  }
  void TearDown() override { g_host = nullptr; }

  template <typename Device>
  ReferenceHandle<Device> make(int rate, int channels, int deviceId = 3, int instanceId = 5) {
    auto device = ReferenceHandle<Device>(new Device);
    device->setEngine(&engine);
    device->setPipelineFormat(16000, 2);
    device->setSamplingRate(rate);
    device->setChannels(channels);
    device->setDeviceId(deviceId);
    device->setInstanceId(instanceId);
    device->setDeviceCtlFunc(&hostControl);
    return device;
  }
  void onQueue(const std::function<void()>& work) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", work));
  }

  HostControl host;
  FakeAudioEngine engine;
  EncoderLog encoders;
};

using Op = HalvexAudioDeviceCtlOp_t;

TEST_F(ApplicationDevicesTest, DevicesSendStartStopAndDestroyWithTheirIds) {
  {
    auto microphone = make<ApplicationMicrophone>(16000, 2, 0x10003, 5);
    onQueue([&] { EXPECT_TRUE(microphone->start()); });
    host.startAnswer = 1;
    onQueue([&] { EXPECT_FALSE(microphone->start()); });  // refused: and sent again
    onQueue([&] { microphone->stop(); });
  }
  EXPECT_EQ(host.ops(), (std::vector<Op>{HALVEX_AUDIO_DEVICE_CTL_START, HALVEX_AUDIO_DEVICE_CTL_START,
                                         HALVEX_AUDIO_DEVICE_CTL_STOP, HALVEX_AUDIO_DEVICE_CTL_STOP,
                                         HALVEX_AUDIO_DEVICE_CTL_DESTROY}));
  for (const HostControl::Call& call : host.calls) {
    EXPECT_EQ(call.deviceId, 3);  // the low 16 bits
    EXPECT_EQ(call.instanceId, 5);
    EXPECT_EQ(call.parameter, 0u);
  }

  // An instance the host never made (0) is stopped, not destroyed.
  host.calls.clear();
  make<ApplicationSpeaker>(16000, 2, 3, 0).reset();
  EXPECT_EQ(host.ops(), (std::vector<Op>{HALVEX_AUDIO_DEVICE_CTL_STOP}));

  // Without a callback nothing starts and nothing is sent.
  host.calls.clear();
  {
    auto speaker = make<ApplicationSpeaker>(16000, 2);
    auto microphone = make<ApplicationMicrophone>(16000, 2);
    speaker->setDeviceCtlFunc(nullptr);
    microphone->setDeviceCtlFunc(nullptr);
    onQueue([&] {
      EXPECT_FALSE(speaker->startDevice());
      EXPECT_FALSE(microphone->start());
    });
    EXPECT_FALSE(speaker->isRunning());
  }
  EXPECT_TRUE(host.ops().empty());
}

TEST_F(ApplicationDevicesTest, MicrophoneSamplesReachACaptureTargetInThePipelineFormat) {
  struct Case {
    int rate, channels;
  };
  for (const Case& c : {Case{16000, 2}, Case{8000, 1}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
    auto microphone = make<ApplicationMicrophone>(c.rate, c.channels);
    RecordingTarget target(1, 20);
    onQueue([&] {
      microphone->registerNotificationTarget(&target, nullptr, nullptr);
      ASSERT_TRUE(microphone->start());
    });
    const size_t block = static_cast<size_t>(c.rate / 50 * c.channels);  // 20 ms from the host
    const std::vector<int16_t> tone = AudioSignals::tone(600, c.rate, c.channels, 10 * block / c.channels, 9000);
    for (size_t at = 0; at < tone.size(); at += block) {
      onQueue([&] { EXPECT_EQ(microphone->readFrom(tone.data() + at, block), block); });
    }
    onQueue([] {});
    std::vector<int16_t> captured;
    for (const auto& offered : target.offered) {
      captured.insert(captured.end(), offered.begin(), offered.end());
    }
    if (c.rate == 16000) {
      EXPECT_EQ(captured, tone);
    } else {
      // Twice the rate and twice the channels, less the converter's delay.
      EXPECT_NEAR(static_cast<double>(captured.size()), 4.0 * static_cast<double>(tone.size()), 640);
    }
    EXPECT_EQ(AudioSignals::dominantFrequency(AudioSignals::channel(captured, 2, 1), 16000, 200, 2000, 25), 600);
    onQueue([&] { microphone->unregisterAllNotificationTargets(); });
  }
}

TEST_F(ApplicationDevicesTest, ASpeakerReadsBackAToneMixedFromASource) {
  struct Case {
    int rate, channels;
  };
  for (const Case& c : {Case{16000, 2}, Case{8000, 1}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
    auto speaker = make<ApplicationSpeaker>(c.rate, c.channels);
    SignalSource source(AudioSignals::tone(1000, 16000, 2, 16000, 8000));
    onQueue([&] { speaker->registerSource(&source); });
    ASSERT_TRUE(speaker->isRunning());
    const size_t block = static_cast<size_t>(c.rate / 50 * c.channels);
    std::vector<int16_t> heard;
    for (int i = 0; i < 25; ++i) {
      std::vector<int16_t> buffer(block);
      const size_t got = speaker->readInto(buffer.data(), block);
      ASSERT_LE(got, block);
      heard.insert(heard.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (c.rate == 16000) {
      EXPECT_EQ(heard, std::vector<int16_t>(source.signal.begin(), source.signal.begin() + 25 * 640));
    } else {
      EXPECT_NEAR(static_cast<double>(heard.size()), 25.0 * block, 2.0 * block);
    }
    EXPECT_EQ(AudioSignals::dominantFrequency(AudioSignals::channel(heard, c.channels, 0), c.rate, 300, 3000, 25),
              1000);
    onQueue([&] {
      speaker->unregisterAllSources();
      speaker->stop();
    });
  }
}

TEST_F(ApplicationDevicesTest, ReadingAStoppedOrSilentSpeaker) {
  auto speaker = make<ApplicationSpeaker>(16000, 2);
  SignalSource source(std::vector<int16_t>(640, 9));
  std::vector<int16_t> buffer(320, 77);
  EXPECT_EQ(speaker->readInto(buffer.data(), buffer.size()), 0u);  // not running: at once, no mix
  EXPECT_EQ(buffer, std::vector<int16_t>(320, 77));

  host.startAnswer = 1;  // refused, yet running: a reader is served
  onQueue([&] { EXPECT_FALSE(speaker->startDevice()); });
  EXPECT_EQ(speaker->readInto(buffer.data(), buffer.size()), 320u);
  EXPECT_EQ(buffer, std::vector<int16_t>(320, 0));
  onQueue([&] { speaker->stopDevice(); });
  EXPECT_EQ(speaker->readInto(buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(source.polls, 0);
}

TEST_F(ApplicationDevicesTest, AReaderMixingWhenTheSpeakerStopsGetsNothing) {
  auto speaker = make<ApplicationSpeaker>(16000, 2);
  GatedSource source(std::vector<int16_t>(6400, 9));
  onQueue([&] { speaker->registerSource(&source); });
  std::vector<int16_t> buffer(640, 77);
  auto reader = std::async(std::launch::async, [&] { return speaker->readInto(buffer.data(), buffer.size()); });
  ASSERT_TRUE(source.waitUntilEntered());
  speaker->stopDevice();  // as the engine's stop would, while the reader mixes
  source.release();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0u);
  EXPECT_EQ(buffer, std::vector<int16_t>(640, 77)) << "a mix the speaker stopped under never reaches the host";
  onQueue([&] { speaker->unregisterAllSources(); });
}

// The read makes its mix on the reader's thread: an engine queue that is
// busy elsewhere, or that takes no more work, does not hold it.
TEST_F(ApplicationDevicesTest, AReadIsServedWhateverTheEngineQueueIsDoing) {
  auto speaker = make<ApplicationSpeaker>(16000, 2);
  SignalSource source(std::vector<int16_t>(6400, 9));
  onQueue([&] { speaker->registerSource(&source); });
  std::vector<int16_t> buffer(640, 77);
  {
    TaskGate gate;
    ASSERT_TRUE(engine.getTaskExecutor()->submit("gate", gate.task()));
    ASSERT_TRUE(gate.waitUntilEntered());
    EXPECT_EQ(speaker->readInto(buffer.data(), buffer.size()), 640u);
    EXPECT_EQ(buffer, std::vector<int16_t>(640, 9));
    gate.open();
  }
  engine.getTaskExecutor()->setAcceptingWork(false);
  EXPECT_EQ(speaker->readInto(buffer.data(), buffer.size()), 640u);
  engine.getTaskExecutor()->setAcceptingWork(true);
  EXPECT_EQ(source.polls, 2);
  onQueue([&] { speaker->unregisterAllSources(); });
}

// The host's thread reads without pause while the engine queue adds and
// takes off sources: once unregisterSource returns, a source is never polled
// again (it may go away at once), and the converter that each first source
// makes again is never replaced under a read that uses it.
TEST_F(ApplicationDevicesTest, SourcesComeAndGoWhileTheHostReads) {
  class WatchedSource : public IAudioSource {
   public:
    void getSourceAudioTraits(bool& muted, int& left, int& right, int& gain) override {
      muted = false;
      left = right = 100;
      gain = 0;
    }
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override {
      if (!registered.load()) {
        ++pollsWhileGone;
      }
      if (!mix) {
        std::fill_n(buffer, count, 100);
      }
      return count;
    }
    std::atomic<bool> registered{false};
    std::atomic<int> pollsWhileGone{0};
  };
  auto speaker = make<ApplicationSpeaker>(8000, 1);
  WatchedSource sources[3];
  onQueue([&] { EXPECT_TRUE(speaker->startDevice()); });
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread host([&] {
    std::vector<int16_t> buffer(160);
    while (!stop.load()) {
      speaker->readInto(buffer.data(), buffer.size());
      ++reads;
    }
  });
  for (int round = 0; round < 300; ++round) {
    WatchedSource& source = sources[round % 3];
    source.registered = true;  // before: a poll may come at once
    onQueue([&] { speaker->registerSource(&source); });
    onQueue([&] { speaker->unregisterSource(&source); });
    source.registered = false;  // after: no poll may come now
  }
  while (reads.load() < 50) {
    std::this_thread::yield();
  }
  stop = true;
  host.join();
  for (const WatchedSource& source : sources) {
    EXPECT_EQ(source.pollsWhileGone.load(), 0);
  }
  onQueue([&] { speaker->stop(); });
}

}  // namespace
