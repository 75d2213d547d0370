#include "engine/audio/ApplicationDevices.h"

#include <algorithm>
#include <chrono>

#include "engine/audio/Resampler.h"
#include "shared/log/Logger.h"

namespace {

// Ids travel as their low 16 bits; the parameter is always 0.
int32_t sendControl(HalvexAudioDeviceCtlFn function, const AudioEntity& device, HalvexAudioDeviceCtlOp_t op) {
  return function(static_cast<int16_t>(static_cast<uint16_t>(device.getDeviceId() & 0xFFFF)),
                  static_cast<int16_t>(static_cast<uint16_t>(device.getInstanceId() & 0xFFFF)), op, 0);
}

// Stop and, for an instance the host made, destroy.
void endInstance(HalvexAudioDeviceCtlFn function, const AudioEntity& device) {
  if (function == nullptr) {
    return;
  }
  sendControl(function, device, HALVEX_AUDIO_DEVICE_CTL_STOP);
  if (device.getDeviceId() >= 1 && device.getInstanceId() >= 1) {
    sendControl(function, device, HALVEX_AUDIO_DEVICE_CTL_DESTROY);
  }
}

// Room for a conversion of count samples, and some for the converter's
// rounding.
size_t convertedRoom(size_t count, int inRate, int inChannels, int outRate, int outChannels) {
  const uint64_t in = static_cast<uint64_t>(inRate) * static_cast<uint64_t>(inChannels);
  const uint64_t out = static_cast<uint64_t>(outRate) * static_cast<uint64_t>(outChannels);
  return in == 0 ? 0 : static_cast<size_t>(count * out / in) + 64;
}

}  // namespace

// ---- microphone ----

ApplicationMicrophone::~ApplicationMicrophone() {
  g_logger->d(kLogTag, "stop %d", getDeviceId());
  AudioInput::stop();
  endInstance(m_control, *this);
}

void ApplicationMicrophone::setDeviceCtlFunc(HalvexAudioDeviceCtlFn function) {
  g_logger->d(kLogTag, "setDeviceCtlFunc");
  m_control = function;
}

bool ApplicationMicrophone::start() {
  g_logger->d(kLogTag, "start %d", getDeviceId());
  if (m_control == nullptr) {
    return false;
  }
  AudioInput::start();
  return sendControl(m_control, *this, HALVEX_AUDIO_DEVICE_CTL_START) == 0;
}

bool ApplicationMicrophone::stop() {
  g_logger->d(kLogTag, "stop %d", getDeviceId());
  if (isOnEngineQueue()) {
    takeStaged();  // what was written before the stop still reaches the pipeline
  }
  AudioInput::stop();
  if (m_control != nullptr) {
    sendControl(m_control, *this, HALVEX_AUDIO_DEVICE_CTL_STOP);
  }
  return true;
}

// On the engine queue (the write task), the block is processed in the
// converted copy at once; a caller elsewhere goes through the capture task.
size_t ApplicationMicrophone::readFrom(const int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0) {
    return count;
  }
  size_t converted = 0;
  if (getSamplingRate() == getPipelineSamplingRate() && getChannels() == getPipelineChannels()) {
    if (m_converted.capacity < count) {
      m_converted.reserve(count);
    }
    std::copy_n(samples, count, m_converted.data);
    converted = count;
  } else {
    AudioUtils::Resampler* const resampler = getResampler();
    if (resampler == nullptr) {
      return count;
    }
    const size_t room =
        convertedRoom(count, getSamplingRate(), getChannels(), getPipelineSamplingRate(), getPipelineChannels());
    if (m_converted.capacity < room) {
      m_converted.reserve(room);
    }
    converted = resampler->process(samples, count, m_converted.data, m_converted.capacity);
  }
  if (converted == 0) {
    return count;
  }
  if (isOnEngineQueue()) {
    // A target may end the transmission and with it this device's last use.
    const ReferenceHandle<AudioInput> held(this);
    _internal_processSamples(m_converted.data, converted);
  } else {
    notifyTargets(m_converted.data, converted);
  }
  return count;
}

void ApplicationMicrophone::takeStaged() {
  const size_t taken = m_staging.takeAll(m_taken.get(), m_takenLengths.data());
  for (size_t i = 0; i < taken; ++i) {
    readFrom(m_taken[i], m_takenLengths[i]);
  }
  _internal_onTargetsChanged();
}

void ApplicationMicrophone::readBypassed(const int16_t* samples, size_t count) {
  takeStaged();
  readFrom(samples, count);
  m_staging.endBypass();
}

void ApplicationMicrophone::_internal_onTargetsChanged() {
  m_staging.setWakeAt(deviceSamplesFor(pipelineSamplesUntilNextFrame()));
}

size_t ApplicationMicrophone::deviceSamplesFor(size_t pipelineSamples) const {
  const uint64_t device = static_cast<uint64_t>(std::max(getSamplingRate(), 1)) *
                          static_cast<uint64_t>(std::max(getChannels(), 1));
  const uint64_t pipeline = static_cast<uint64_t>(std::max(getPipelineSamplingRate(), 1)) *
                            static_cast<uint64_t>(std::max(getPipelineChannels(), 1));
  return static_cast<size_t>((pipelineSamples * device + pipeline - 1) / pipeline);
}

// ---- speaker ----

// A reader cannot be waiting: it holds a reference on the speaker.
ApplicationSpeaker::~ApplicationSpeaker() {
  g_logger->d(kLogTag, "stop %d", getDeviceId());
  m_running = false;
  endInstance(m_control, *this);
}

void ApplicationSpeaker::setDeviceCtlFunc(HalvexAudioDeviceCtlFn function) {
  g_logger->d(kLogTag, "setDeviceCtlFunc");
  m_control = function;
}

bool ApplicationSpeaker::startDevice() {
  g_logger->d(kLogTag, "start %d", getDeviceId());
  if (m_control == nullptr) {
    return false;
  }
  AudioOutput::start();
  m_running = true;
  return sendControl(m_control, *this, HALVEX_AUDIO_DEVICE_CTL_START) == 0;
}

void ApplicationSpeaker::stopDevice() {
  g_logger->d(kLogTag, "stop %d", getDeviceId());
  {
    // Under the lock, so a reader between its check and its wait still
    // hears of it.
    MutexLock lock(m_slotMutex);
    m_running = false;
  }
  m_mixed.notify_all();
  if (m_control != nullptr) {
    sendControl(m_control, *this, HALVEX_AUDIO_DEVICE_CTL_STOP);
  }
}

size_t ApplicationSpeaker::pipelineCountFor(size_t count) const {
  const auto channels = static_cast<size_t>(std::max(getChannels(), 1));
  const auto rate = static_cast<uint64_t>(std::max(getSamplingRate(), 1));
  const uint64_t frames = count / channels;
  const uint64_t pipelineFrames = (frames * static_cast<uint64_t>(getPipelineSamplingRate()) + rate - 1) / rate;
  return static_cast<size_t>(pipelineFrames) * static_cast<size_t>(getPipelineChannels());
}

size_t ApplicationSpeaker::readInto(int16_t* buffer, size_t count) {
  if (!m_running || buffer == nullptr || count == 0) {
    return 0;
  }
  uint64_t id;
  int16_t* mix;
  size_t mixCount;
  {
    MutexLock lock(m_slotMutex);
    id = ++m_lastRequest;
    m_activeRequest = id;
    m_lastMixCount = 0;
    m_requestedCount = count;
    mixCount = convertsFormat() ? pipelineCountFor(count) : count;
    if (m_mix.capacity < mixCount) {
      m_mix.reserve(mixCount);
    }
    if (convertsFormat() && m_converted.capacity < count) {
      m_converted.reserve(count);
    }
    mix = m_mix.data;
  }
  // The request is complete before the task exists; a mix task of an
  // earlier request finds another id and leaves the buffers alone.
  void* const context = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  if (!submitPollIntoV2(mix, mixCount, nullptr, context)) {
    answerRefusedRequest(id, mixCount);
  }
  return waitAndTakeMix(id, buffer, count);
}

void ApplicationSpeaker::answerRefusedRequest(uint64_t id, size_t mixCount) {
  MutexLock lock(m_slotMutex);
  std::fill_n(m_mix.data, mixCount, 0);
  m_refused = true;
  onAudioPolled(mixCount, nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  m_refused = false;
}

size_t ApplicationSpeaker::waitAndTakeMix(uint64_t id, int16_t* buffer, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_readTimeoutMs.load());
  UniqueMutexLock lock(m_slotMutex);
  lock.waitUntil(m_mixed, deadline,
                 [this, id]() HALVEX_REQUIRES(m_slotMutex) { return m_completedRequest == id || !m_running; });
  // A mix that comes after this finds no reader and is dropped.
  m_activeRequest = 0;
  if (!m_running || m_completedRequest != id) {
    m_lastMixCount = 0;
    return 0;
  }
  const size_t taken = std::min(m_lastMixCount, count);
  std::copy_n(convertsFormat() ? m_converted.data : m_mix.data, taken, buffer);
  return taken;
}

size_t ApplicationSpeaker::direct_pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2) {
  size_t mixed;
  {
    MutexLock lock(m_slotMutex);
    if (reinterpret_cast<uintptr_t>(context2) != m_activeRequest) {
      return 0;  // its reader gave up; the buffer may be another request's by now
    }
    mixed = AudioOutput::direct_pollIntoV2(buffer, count, context1, context2);
  }
  // Outside the lock, so the reader does not wake to wait for it; the task
  // holds a reference on the speaker until it returns.
  m_mixed.notify_one();
  return mixed;
}

// Reached with m_slotMutex held: from direct_pollIntoV2 above, or from
// answerRefusedRequest.
void ApplicationSpeaker::onAudioPolled(size_t count, void*, void* context2) {
  const uint64_t id = reinterpret_cast<uintptr_t>(context2);
  if (id != m_activeRequest) {
    return;
  }
  size_t delivered = count;
  if (convertsFormat()) {
    AudioUtils::Resampler* const resampler = getResampler();
    if (m_refused || resampler == nullptr) {
      // A refused request, or no converter yet: silence of the asked length.
      delivered = std::min(m_requestedCount, m_converted.capacity);
      std::fill_n(m_converted.data, delivered, 0);
    } else {
      delivered = resampler->process(m_mix.data, count, m_converted.data, m_requestedCount);
    }
  }
  m_lastMixCount = delivered;
  m_completedRequest = id;
}
