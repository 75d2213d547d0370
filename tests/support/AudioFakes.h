// Doubles for the capture pipeline and the playback mixer: an encoder that
// counts what it is asked to do, a capture target that records what it is
// offered and handed, a playback source that plays a prepared signal, and the
// devices' simplest concrete forms.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/AudioInput.h"
#include "engine/audio/AudioOutput.h"
#include "engine/audio/AudioUtils.h"
#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/IAudioSource.h"
#include "engine/codecs/PcmCodec.h"

namespace AudioFakes {

// What the encoders of one test were asked to do, summed over all of them.
struct EncoderLog {
  int made = 0;
  int started = 0;
  int stopped = 0;
  int destroyed = 0;
  int feeds = 0;
  int extracts = 0;
  int frames = 0;
  size_t smallestCapacity = SIZE_MAX;  // of every extract
  size_t largestCapacity = 0;
};

// A PCM encoder (one frame per framing period, the samples as they are) that
// counts its calls. The RTP payload type is the codec key, so a target can
// tell which encoder it shares.
class CountingEncoder : public PcmEncoder {
 public:
  CountingEncoder(uint32_t codecKey, EncoderLog* log) : m_log(log) {
    setRtpPayloadType(static_cast<uint16_t>(codecKey));
    ++m_log->made;
  }
  ~CountingEncoder() override { ++m_log->destroyed; }

  bool start() override {
    ++m_log->started;
    return PcmEncoder::start();
  }
  bool stop() override {
    ++m_log->stopped;
    return PcmEncoder::stop();
  }
  void feed(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice) override {
    ++m_log->feeds;
    PcmEncoder::feed(samples, count, voice);
  }
  size_t extract(uint8_t* out, size_t capacity, size_t* sampleCount) override {
    ++m_log->extracts;
    m_log->smallestCapacity = std::min(m_log->smallestCapacity, capacity);
    m_log->largestCapacity = std::max(m_log->largestCapacity, capacity);
    const size_t size = PcmEncoder::extract(out, capacity, sampleCount);
    m_log->frames += size > 0 ? 1 : 0;
    return size;
  }

 private:
  EncoderLog* const m_log;
};

// A capture target with a fixed codec setting and a settable answer.
class RecordingTarget : public IAudioCapturedNotification {
 public:
  struct Frame {
    std::vector<uint8_t> data;
    size_t samples;
    AudioUtils::Vad::VadResult_t voice;
  };

  RecordingTarget(uint32_t key, uint32_t framingMs, int blockCount = 0, bool allowDtx = false)
      : key(key), framingMs(framingMs), blockCount(blockCount), allowDtx(allowDtx) {}

  bool onAudioCapturePreEncode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice) override {
    offered.emplace_back(samples, samples + count);
    offeredVoice.push_back(voice);
    if (onOffer) {
      onOffer();
    }
    return answer;
  }
  void onEncodedAudioCaptured(const uint8_t* data, size_t size, size_t samples,
                              AudioUtils::Vad::VadResult_t voice) override {
    frames.push_back(Frame{std::vector<uint8_t>(data, data + size), samples, voice});
  }
  uint32_t onAudioCaptureQueryEncoderKey() override { return key; }
  uint32_t onAudioCaptureQueryEncoderFramingSize() override { return framingMs; }
  int onAudioCaptureQueryEncoderBlockCount() override { return blockCount; }
  bool onAudioCaptureQueryEncoderAllowDtx() override { return allowDtx; }
  void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framing,
                                  uint16_t blocks, double smoothingTxMs) override {
    ++infoCalls;
    providedPayloadType = rtpPayloadType;
    providedTsMultiplier = rtpTsMultiplier;
    providedFramingMs = framing;
    providedBlockCount = blocks;
    providedSmoothingTxMs = smoothingTxMs;
  }

  const uint32_t key;
  const uint32_t framingMs;
  const int blockCount;
  const bool allowDtx;
  bool answer = true;
  std::function<void()> onOffer;  // runs inside the offer, before the answer

  std::vector<std::vector<int16_t>> offered;
  std::vector<AudioUtils::Vad::VadResult_t> offeredVoice;
  std::vector<Frame> frames;
  int infoCalls = 0;
  uint16_t providedPayloadType = 0;
  uint16_t providedTsMultiplier = 0;
  uint16_t providedFramingMs = 0;
  uint16_t providedBlockCount = 0;
  double providedSmoothingTxMs = 0;
};

// Plays a prepared signal from its start, a block per poll, with the given
// traits; counts its polls and what it handed over.
class SignalSource : public IAudioSource {
 public:
  explicit SignalSource(std::vector<int16_t> signal = {}) : signal(std::move(signal)) {}

  void getSourceAudioTraits(bool& isMuted, int& left, int& right, int& gain) override {
    isMuted = muted;
    left = leftPercent;
    right = rightPercent;
    gain = gainPercent;
  }
  size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override {
    ++polls;
    const size_t available = signal.size() > position ? signal.size() - position : 0;
    const size_t given = std::min({count, available, perPoll});
    if (mix) {
      AudioUtils::mixAudio(signal.data() + position, buffer, given);
    } else {
      std::copy_n(signal.data() + position, given, buffer);
    }
    position += given;
    handedOver += given;
    return given;
  }

  std::vector<int16_t> signal;
  size_t position = 0;
  size_t perPoll = SIZE_MAX;  // at most this many samples a poll
  bool muted = false;
  int leftPercent = 100;
  int rightPercent = 100;
  int gainPercent = 0;
  int polls = 0;
  size_t handedOver = 0;
};

// A source whose polls wait at a gate the test opens, so a read can be held
// inside its mix.
class GatedSource : public SignalSource {
 public:
  using SignalSource::SignalSource;
  size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
    }
    return SignalSource::pollSourceAudio(buffer, count, mix);
  }
  bool waitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return entered; });
  }
  bool hasEntered() {
    std::lock_guard<std::mutex> lock(mutex);
    return entered;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

// An input with nothing of a device: its blocks come from the test.
class TestInput : public AudioInput {};

// An output that keeps what each mix handed it and counts device starts and
// stops.
class TestOutput : public AudioOutput {
 public:
  struct Polled {
    std::vector<int16_t> samples;
    void* context1;
    void* context2;
    std::thread::id thread;
  };

  bool startDevice() override {
    ++deviceStarts;
    start();
    return startSucceeds;
  }
  void stopDevice() override { ++deviceStops; }
  bool restartDevice() override { return false; }

  // requestMix passes the buffer as the first context.
  void onAudioPolled(size_t count, void* context1, void* context2) override {
    const auto* buffer = static_cast<const int16_t*>(context1);
    std::lock_guard<std::mutex> lock(mutex);
    polled.push_back(
        Polled{std::vector<int16_t>(buffer, buffer + count), context1, context2, std::this_thread::get_id()});
  }
  void requestMix(int16_t* buffer, size_t count, void* tag = nullptr) { pollIntoV2(buffer, count, buffer, tag); }
  size_t polledCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return polled.size();
  }

  bool startSucceeds = true;
  int deviceStarts = 0;
  int deviceStops = 0;
  std::mutex mutex;
  std::vector<Polled> polled;

  using AudioOutput::submitTask;
};

}  // namespace AudioFakes
