/*
 * Mixes the audio of registered sources into the buffer of a playback device and starts or stops
 * that device as sources come and go. Sources change on the engine queue, and the first one that
 * finds the device idle starts it. The device then polls through pollIntoV2, which mixes,
 * optionally saves to a file, applies gain control and reports through onAudioPolled. m_mixLock
 * keeps the source list, the converter and the save file steady during a mix. A separate lock
 * guards the count of samples queued in the device, and performHousekeeping stops a device left
 * without sources.
 */
#include "engine/audio/AudioOutput.h"

#include <algorithm>
#include <cassert>

#include "engine/audio/AudioUtils.h"
#include "engine/audio/IAcousticEchoCanceller.h"
#include "engine/audio/IAudioSource.h"
#include "shared/log/Logger.h"
#include "shared/utils/Files.h"

AudioOutput::AudioOutput() {
  setChannels(2);
  setDirection(ConfigurationObjects::AudioDeviceDescriptor::dirOutput);
}

AudioOutput::~AudioOutput() { closeSaveFile(); }

const ConfigurationObjects::EnginePolicyAudio* AudioOutput::getEngineAudioPolicy() const {
  return m_engine != nullptr ? &m_engine->getAudioPolicy() : nullptr;
}

void AudioOutput::cancelPendingTasks() {
  TaskExecutor* const queue = m_engine != nullptr ? m_engine->getTaskExecutor() : nullptr;
  if (queue != nullptr) {
    // Only tasks submitted under this object's own tag are cancelled; other work on the shared
    // queue stays.
    queue->cancelLambda(ownerTag());
  }
}

void AudioOutput::setAec(AudioUtils::IAcousticEchoCanceller* aec) {
  m_aec = ReferenceHandle<AudioUtils::IAcousticEchoCanceller>(aec);
  if (m_aec) {
    m_aec->setOutputDevice(this);
  }
}

void AudioOutput::assertOnEngineQueue() const {
  assert((m_engine == nullptr || m_engine->getTaskExecutor() == nullptr ||
          m_engine->getTaskExecutor()->isCurrentThread()) &&
         "sources change on the engine queue only");
}

// Does not start the device itself: that waits until registerSource has something to play. The
// save file is swapped under the mix lock, because a poll may be writing to it.
bool AudioOutput::start() {
  m_startMs = static_cast<uint64_t>(m_clock->nowMs());
  if (m_save && !m_savePath.empty()) {
    MutexLock lock(m_mixLock);
    openSaveFile();
  }
  setQueuedSampleCount(0);
  return true;
}

// Expects m_mixLock to be held by the caller, as closeSaveFileLocked does. On failure m_saveFile
// stays null and polls simply skip the saving.
void AudioOutput::openSaveFile() {
  closeSaveFileLocked();
  const std::string name = Utils::makeTempFile(m_savePath.c_str(), "ao-", ".pcm");
  if (name.empty()) {
    g_logger->e(kLogTag, "failed to create an output file name in [%s]", m_savePath.c_str());
    return;
  }
  m_saveFile = std::fopen(name.c_str(), "wb");
  if (m_saveFile == nullptr) {
    g_logger->e(kLogTag, "cannot create output file [%s]", name.c_str());
    return;
  }
  g_logger->d(kLogTag, "saving audio to [%s]", name.c_str());
}

void AudioOutput::closeSaveFile() {
  MutexLock lock(m_mixLock);
  closeSaveFileLocked();
}

void AudioOutput::closeSaveFileLocked() {
  if (m_saveFile != nullptr) {
    std::fclose(m_saveFile);
    m_saveFile = nullptr;
  }
}

// Registered sources bring a warning but do not prevent the stop, and they stay in the list.
bool AudioOutput::stop() {
  if (getSourceCount() != 0) {
    g_logger->w(kLogTag, "stopping an audio output device that has registered sources");
  }
  _internal_stopDevice();
  return true;
}

void AudioOutput::_internal_stopDevice() {
  cancelPendingTasks();
  closeSaveFile();
  // Called without m_mixLock, so a device thread that is in the middle of a mix can finish it
  // while the stop is under way.
  stopDevice();
  m_deviceStarted = false;
  m_startMs = 0;
  // Back to 0, which stands for no removal to time, so housekeeping does not stop the device
  // again.
  m_lastSourceRemovedMs = 0;
}

void AudioOutput::mute() { g_logger->f(kLogTag, "cannot call mute on this device!"); }

void AudioOutput::unmute() { g_logger->f(kLogTag, "cannot call unmute on this device!"); }

void AudioOutput::setVolumePercentage(int, int) { g_logger->f(kLogTag, "cannot set volume levels on this device!"); }

void AudioOutput::registerSource(IAudioSource* source) {
  assertOnEngineQueue();
  {
    // The converter too: a device thread's mix may be using the one it replaces.
    MutexLock lock(m_mixLock);
    // Null and repeated sources return here, before the device start below is reached.
    if (source == nullptr || std::find(m_sources.begin(), m_sources.end(), source) != m_sources.end()) {
      return;
    }
    m_sources.push_back(source);
    // Only the step from no source to one builds the converter. It runs from pipeline to device
    // format, the opposite way to an input's.
    if (m_sources.size() == 1 &&
        (getSamplingRate() != getPipelineSamplingRate() || getChannels() != getPipelineChannels())) {
      createResampler(getPipelineSamplingRate(), getPipelineChannels(), getSamplingRate(), getChannels());
    }
  }
  // Outside the lock: a device's start may mix (priming) or wait for its thread.
  if (!m_deviceStarted) {
    // A failed start leaves the flag false and the source registered, so the next new source tries
    // the start again.
    m_deviceStarted = startDevice();
  }
}

// Waits for a mix running under the lock. Once this returns, pollIntoV2 no longer calls the
// source.
void AudioOutput::unregisterSource(IAudioSource* source) {
  assertOnEngineQueue();
  MutexLock lock(m_mixLock);
  const auto found = std::find(m_sources.begin(), m_sources.end(), source);
  if (found == m_sources.end()) {
    return;
  }
  m_lastSourceRemovedMs = static_cast<uint64_t>(m_clock->nowMs());
  m_sources.erase(found);
}

void AudioOutput::unregisterAllSources() {
  assertOnEngineQueue();
  MutexLock lock(m_mixLock);
  // An already empty list leaves the removal time alone, so repeated calls do not extend the
  // inactivity period.
  if (!m_sources.empty()) {
    m_sources.clear();
    m_lastSourceRemovedMs = static_cast<uint64_t>(m_clock->nowMs());
  }
}

size_t AudioOutput::getSourceCount() const {
  MutexLock lock(m_mixLock);
  return m_sources.size();
}

// The time is set at each removal and not cleared by a registration, hence the extra check of the
// source count. If the last sources leave at 1000 and, after a new one, at 9000, the wait counts
// from 9000. The device stops only once the limit is exceeded, not when it is just reached.
void AudioOutput::performHousekeeping() {
  if (m_lastSourceRemovedMs == 0 || getSourceCount() != 0 ||
      static_cast<uint64_t>(m_clock->nowMs()) - m_lastSourceRemovedMs <= kInactivityStopMs) {
    return;
  }
  g_logger->d(kLogTag, "stopping audio output device %d due to inactivity", getDeviceId());
  _internal_stopDevice();
}

size_t AudioOutput::pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2) {
  MutexLock lock(m_mixLock);
  return direct_pollIntoV2(buffer, count, context1, context2);
}

// Uses the source list and the save file without locking, so the caller must hold m_mixLock. The
// result is the count after gain control, which may be less than was asked for.
size_t AudioOutput::direct_pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2) {
  size_t n = count;
  std::fill_n(buffer, n, 0);
  const size_t mixed = _internal_mixSources(buffer, n);
  // Writes the full block before gain control, silence included, so the file keeps pace with the
  // polling.
  if (m_saveFile != nullptr) {
    std::fwrite(buffer, sizeof(int16_t), n, m_saveFile);
  }
  if (mixed < n) {
    std::fill(buffer + mixed, buffer + n, 0);
  }
  if (AudioUtils::Agc* const agc = getAgc()) {
    agc->feed(buffer, n);
    n = agc->extract(buffer, n);
  }
  onAudioPolled(n, context1, context2);
  return n;
}

// Returns the longest contribution, not the sum: sources that give 320 and 480 samples yield 480.
// The first source overwrites the buffer and later ones are added to it.
size_t AudioOutput::_internal_mixSources(int16_t* buffer, size_t count) {
  size_t mixed = 0;
  for (size_t i = 0; i < m_sources.size(); ++i) {
    IAudioSource& source = *m_sources[i];
    const bool first = i == 0;
    bool muted = false;
    int left = 100;
    int right = 100;
    int gain = 0;
    source.getSourceAudioTraits(muted, left, right, gain);
    size_t polled;
    if (!muted && left == 100 && right == 100 && gain == 0) {
      // Plain: straight into the device's buffer, no copy.
      polled = std::min(source.pollSourceAudio(buffer, count, !first), count);
    } else {
      // A muted source is still polled, so its audio is used up in step with the others, and its
      // samples count towards the length. Nothing of it reaches the buffer, which keeps the zeros
      // from direct_pollIntoV2 if it comes first.
      polled = _internal_pollThroughScratch(source, count, muted, left, right, gain);
      if (polled > 0 && !muted && first) {
        std::copy_n(m_mixScratch.data, polled, buffer);
      } else if (polled > 0 && !muted) {
        AudioUtils::mixAudio(m_mixScratch.data, buffer, polled);
      }
    }
    // Later sources may be longer than the first, and this gives them silence to be added to.
    if (first && polled < count) {
      std::fill(buffer + polled, buffer + count, 0);
    }
    mixed = std::max(mixed, polled);
  }
  return mixed;
}

size_t AudioOutput::_internal_pollThroughScratch(IAudioSource& source, size_t count, bool muted, int leftPercent,
                                                 int rightPercent, int gainPercent) {
  if (m_mixScratch.capacity < 2 * count) {
    m_mixScratch.reserve(2 * count);
  }
  const size_t room = std::min(count, m_mixScratch.capacity);
  // The result is capped at the room offered, so a source that reports more cannot make the later
  // steps run past the scratch buffer.
  const size_t polled = std::min(source.pollSourceAudio(m_mixScratch.data, room, false), room);
  if (polled == 0 || muted) {
    return polled;
  }
  if (gainPercent != 0) {
    // One factor serves every sample, so interleaved stereo can be treated as a single channel.
    AudioUtils::applyGain(m_mixScratch.data, polled, 1, gainPercent);
  }
  if (leftPercent != 100 || rightPercent != 100) {
    if (getPipelineChannels() == 2) {
      // The length is per channel here: 960 interleaved samples are 480 for each side.
      AudioUtils::applyVolume(m_mixScratch.data, polled / 2, 2, leftPercent, rightPercent);
    } else {
      AudioUtils::applyVolume(m_mixScratch.data, polled, 1, leftPercent, rightPercent);
    }
  }
  return polled;
}

void AudioOutput::onAudioPolled(size_t, void*, void*) { g_logger->f(kLogTag, "override onAudioPolled!"); }

void AudioOutput::onBufferSubmitted(int32_t count) { _internal_addQueued(count); }

// Widened before the sign changes, because the lowest int32_t has no positive counterpart.
void AudioOutput::onBufferReturned(int32_t count) { _internal_addQueued(-int64_t{count}); }

void AudioOutput::setQueuedSampleCount(int32_t count) {
  MutexLock lock(m_queuedLock);
  _internal_setQueued(count);
}

// The lock makes reading, adding and storing one step; otherwise a submission and a return at the
// same moment could lose one of the two changes.
void AudioOutput::_internal_addQueued(int64_t delta) {
  MutexLock lock(m_queuedLock);
  _internal_setQueued(int64_t{m_queuedSampleCount.load()} + delta);
}

// Expects m_queuedLock to be held. Returning more than was submitted ends at 0, not below, and the
// upper clamp keeps the narrowing cast in range.
void AudioOutput::_internal_setQueued(int64_t count) {
  if (count < 1) {
    m_queuedSampleCount = 0;
    m_queuedMs = 0;
    return;
  }
  const int64_t clamped = std::min<int64_t>(count, INT32_MAX);
  // At 48000 Hz stereo this is 96 samples per millisecond, so 1920 queued samples are 20 ms. A
  // rate below 1000 Hz gives 0, which the check below keeps out of the division.
  const int64_t perMs = static_cast<int64_t>(getSamplingRate() / 1000) * getChannels();
  m_queuedSampleCount = static_cast<int32_t>(clamped);
  m_queuedMs = perMs > 0 ? static_cast<int32_t>(clamped / perMs) : 0;
}
