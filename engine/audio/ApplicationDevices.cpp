/*
 * Carries samples between the host's devices and the pipeline, converting them when rate or
 * channel count differ, and tells the host of starts and stops through its control callback. For
 * the microphone, takeStaged copies the held blocks out, passes them to readFrom and then sets the
 * next wake point. For the speaker, readInto runs a mix, and onAudioPolled, called back within it,
 * leaves the result and its length in members that readInto copies from. Both devices need the
 * callback set before they can start.
 */
#include "engine/audio/ApplicationDevices.h"

#include <algorithm>

#include "engine/audio/Resampler.h"
#include "shared/log/Logger.h"

namespace {

// Ids travel as their low 16 bits; the parameter is always 0.
int32_t sendControl(HalvexAudioDeviceCtlFn function, const AudioEntity& device, HalvexAudioDeviceCtlOp_t op) {
  // An id above 32767 reaches the host negative: 40000 arrives as -25536, with the same 16 bits.
  return function(static_cast<int16_t>(static_cast<uint16_t>(device.getDeviceId() & 0xFFFF)),
                  static_cast<int16_t>(static_cast<uint16_t>(device.getInstanceId() & 0xFFFF)), op, 0);
}

// Stop and, for an instance the host made, destroy.
void endInstance(HalvexAudioDeviceCtlFn function, const AudioEntity& device) {
  if (function == nullptr) {
    return;
  }
  sendControl(function, device, HALVEX_AUDIO_DEVICE_CTL_STOP);
  // An instance with a device or instance id of 0 or below is only stopped, not destroyed.
  if (device.getDeviceId() >= 1 && device.getInstanceId() >= 1) {
    sendControl(function, device, HALVEX_AUDIO_DEVICE_CTL_DESTROY);
  }
}

// Room for a conversion of count samples, and some for the converter's
// rounding.
size_t convertedRoom(size_t count, int inRate, int inChannels, int outRate, int outChannels) {
  // 64-bit products keep count * out from overflowing 32 bits. 320 samples from 8000 Hz mono to
  // 16000 Hz stereo give 320 * 32000 / 8000 = 1280, plus 64 makes 1344. An input format of zero
  // yields 0 instead of a division by zero.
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
  // The base starts before the host is told, so a host that writes from inside the callback finds
  // it started. A refusal by the host does not undo this.
  AudioInput::start();
  return sendControl(m_control, *this, HALVEX_AUDIO_DEVICE_CTL_START) == 0;
}

bool ApplicationMicrophone::stop() {
  g_logger->d(kLogTag, "stop %d", getDeviceId());
  // takeStaged uses buffers that belong to the engine queue, so a stop from another thread leaves
  // the held blocks where they are. It has to run before the base stops.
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
  // The count returned says only that the block was consumed: it is the same when the block is
  // empty, dropped for lack of a converter, or converts to nothing.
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
  // takeAll fills m_taken and gives each block's length at the same index, so one pass hands them
  // on in order.
  const size_t taken = m_staging.takeAll(m_taken.get(), m_takenLengths.data());
  for (size_t i = 0; i < taken; ++i) {
    readFrom(m_taken[i], m_takenLengths[i]);
  }
  // Comes after the loop because the blocks just processed change how many samples the next frame
  // still needs.
  _internal_onTargetsChanged();
}

void ApplicationMicrophone::readBypassed(const int16_t* samples, size_t count) {
  // Held blocks are older than this one, so they go first to keep the samples in order. The bypass
  // ends only once this block has been processed.
  takeStaged();
  readFrom(samples, count);
  m_staging.endBypass();
}

void ApplicationMicrophone::_internal_onTargetsChanged() {
  // The pipeline counts in its own format and staging in the host's, hence the conversion.
  m_staging.setWakeAt(deviceSamplesFor(pipelineSamplesUntilNextFrame()));
}

size_t ApplicationMicrophone::deviceSamplesFor(size_t pipelineSamples) const {
  const uint64_t device = static_cast<uint64_t>(std::max(getSamplingRate(), 1)) *
                          static_cast<uint64_t>(std::max(getChannels(), 1));
  const uint64_t pipeline = static_cast<uint64_t>(std::max(getPipelineSamplingRate(), 1)) *
                            static_cast<uint64_t>(std::max(getPipelineChannels(), 1));
  // Rounds up, so that the wake does not come a sample short of the frame. With an 8000 Hz mono
  // device and a 16000 Hz stereo pipeline, 640 pipeline samples need 160 device samples and 641
  // need 161. The lower bounds of 1 keep the divisor above zero.
  return static_cast<size_t>((pipelineSamples * device + pipeline - 1) / pipeline);
}

// ---- speaker ----

// No reader can be mixing: each holds a reference on the speaker.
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
  // Set before the host is told, so that a read made from inside the callback is already served.
  m_running = true;
  return sendControl(m_control, *this, HALVEX_AUDIO_DEVICE_CTL_START) == 0;
}

void ApplicationSpeaker::stopDevice() {
  g_logger->d(kLogTag, "stop %d", getDeviceId());
  // Cleared before the host is told; a readInto that is mixing sees it at its second check and
  // discards the mix.
  m_running = false;
  if (m_control != nullptr) {
    sendControl(m_control, *this, HALVEX_AUDIO_DEVICE_CTL_STOP);
  }
}

size_t ApplicationSpeaker::pipelineCountFor(size_t count) const {
  const auto channels = static_cast<size_t>(std::max(getChannels(), 1));
  const auto rate = static_cast<uint64_t>(std::max(getSamplingRate(), 1));
  const uint64_t frames = count / channels;
  // Rounds up to whole frames, so the mix covers the request. 161 mono frames at 16000 Hz are 80.5
  // at 8000 Hz and become 81, which a stereo pipeline counts as 162 samples. Samples beyond the
  // last whole device frame are ignored.
  const uint64_t pipelineFrames = (frames * static_cast<uint64_t>(getPipelineSamplingRate()) + rate - 1) / rate;
  return static_cast<size_t>(pipelineFrames) * static_cast<size_t>(getPipelineChannels());
}

size_t ApplicationSpeaker::readInto(int16_t* buffer, size_t count) {
  // Checked before the lock, so a stopped speaker answers without waiting for another reader.
  if (!m_running || buffer == nullptr || count == 0) {
    return 0;
  }
  MutexLock lock(m_readMutex);
  const size_t mixCount = convertsFormat() ? pipelineCountFor(count) : count;
  if (m_mix.capacity < mixCount) {
    m_mix.reserve(mixCount);
  }
  if (convertsFormat() && m_converted.capacity < count) {
    m_converted.reserve(count);
  }
  m_requestedCount = count;
  // Reset first, so that a poll which never reaches onAudioPolled returns 0 rather than the length
  // of the previous read.
  m_delivered = 0;
  pollIntoV2(m_mix.data, mixCount, nullptr, nullptr);
  if (!m_running) {
    return 0;  // stopped while mixing
  }
  // The cap protects the host's buffer, which has room for count samples only.
  const size_t taken = std::min(m_delivered, count);
  std::copy_n(convertsFormat() ? m_converted.data : m_mix.data, taken, buffer);
  return taken;
}

// Reached from readInto's mix, with m_readMutex held.
void ApplicationSpeaker::onAudioPolled(size_t count, void*, void*) {
  size_t delivered = count;
  if (convertsFormat()) {
    AudioUtils::Resampler* const resampler = getResampler();
    if (resampler == nullptr) {
      // No converter yet: silence of the asked length.
      delivered = std::min(m_requestedCount, m_converted.capacity);
      std::fill_n(m_converted.data, delivered, 0);
    } else {
      // m_requestedCount is a valid limit here because readInto reserved at least that much in
      // m_converted before it polled.
      delivered = resampler->process(m_mix.data, count, m_converted.data, m_requestedCount);
    }
  }
  m_delivered = delivered;
}
