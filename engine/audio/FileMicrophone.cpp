/*
 * Plays a file into the input's targets as if it were being captured. start launches a reader
 * thread that loads and converts the file, submits the task that begins streaming, and then sleeps
 * until m_running clears. From there the timer ticks do the work, sending one chunk whenever the
 * countdown runs out. Clearing m_running wakes the reader and makes further ticks do nothing. stop
 * also raises m_generation, by which tasks submitted during an earlier run find that they are
 * outdated.
 */
#include "engine/audio/FileMicrophone.h"

#include <utility>

#include "shared/log/Logger.h"
#include "shared/runtime/Platform.h"

FileMicrophone::FileMicrophone(IFileAudioServices& services) : m_services(services) {}

FileMicrophone::~FileMicrophone() {
  clearRunning();
  if (m_reader.joinable()) {
    // The reader holds a reference while it runs, so only its own last
    // release can get here with it alive.
    if (m_reader.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable
      // terminates the program.
      m_reader.detach();
    } else {
      m_reader.join();
    }
  }
}

void FileMicrophone::setFile(const std::string& path, int repeatCount) {
  m_path = path;
  // The count is of repeats after the first pass: 2 plays the file three times, 0 once, and a
  // negative value loops until stop.
  m_infinite = repeatCount < 0;
  m_repeatCount = repeatCount < 0 ? 0 : static_cast<uint32_t>(repeatCount);
}

bool FileMicrophone::start() {
  if (m_running) {
    return true;
  }
  if (!AudioInput::start()) {
    raise(IAudioEntityNotification::neStartFailed);
    return false;
  }
  // A finished thread stays joinable until joined, and assigning over a joinable std::thread
  // terminates the program.
  if (m_reader.joinable()) {
    m_reader.join();  // a reader that ended on its own, after playback
  }
  m_started = true;
  // Set before the thread exists, because the reader tests it at each stage and would otherwise
  // leave without loading.
  m_running = true;
  const uint64_t generation = m_generation;
  ReferenceHandle<FileMicrophone> self(this);
  m_reader = std::thread([self, generation] { self->readerMain(generation); });
  return true;
}

bool FileMicrophone::stop() {
  const bool wasStarted = m_started;
  m_started = false;
  // Raised before the join, so that even an event the reader submits while it is ending no longer
  // matches and is dropped.
  ++m_generation;
  clearRunning();
  if (m_reader.joinable()) {
    m_reader.join();
  }
  m_services.unregisterFromHigResTimer(this, kTickIntervalNs);
  AudioInput::stop();
  // m_started outlives the end of playback, so a stop after that still raises neStopped, while a
  // second stop raises nothing.
  if (wasStarted) {
    raise(IAudioEntityNotification::neStopped);
  }
  return true;
}

void FileMicrophone::clearRunning() {
  {
    // Changing the flag under the mutex keeps the notification from falling between the reader's
    // test of it and its sleep, which would leave stop waiting in join.
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_running = false;
  }
  m_wake.notify_all();
}

void FileMicrophone::waitWhileRunning() {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  m_wake.wait(lock, [this] { return !m_running.load(); });
}

void FileMicrophone::raise(IAudioEntityNotification::NotificationEvent_t event) {
  IAudioEntityNotification* const subscriber = getEntitySubscriber();
  if (subscriber != nullptr) {
    subscriber->onAudioEntityNotification(this, event);
  }
}

void FileMicrophone::readerMain(uint64_t generation) {
  PlatformSetThreadName("fileMicrophone");
  onReaderStage(rsLoading);
  const int rate = getPipelineSamplingRate();
  const int channels = getPipelineChannels();
  ReferenceHandle<CachedAudioResource> resource(new CachedAudioResource());
  if (m_running) {
    // What does not load as a wave file is taken as raw samples already in the pipeline's format,
    // so the conversion below has nothing to do for it.
    if (!resource->load(m_path.c_str()) && !resource->loadRaw(m_path.c_str(), rate, channels)) {
      raiseOnQueue(IAudioEntityNotification::neStartFailed, generation);
      return;
    }
  }
  if (m_running && !resource->ensureFormatMatches(rate, channels, [this] { return m_running.load(); })) {
    // The conversion also answers false when a stop interrupts it; only a failure while still
    // running is reported.
    if (m_running) {
      g_logger->e(kLogTag, "unsupported format for '%s'", m_path.c_str());
      raiseOnQueue(IAudioEntityNotification::neStartFailed, generation);
    }
    return;
  }
  if (m_running) {
    raiseOnQueue(IAudioEntityNotification::neStarted, generation);
    onReaderStage(rsBeforeStreaming);
    submitTask("fileMicrophoneStreaming",
               [this, resource, generation] { _internal_beginStreaming(resource, generation); });
    waitWhileRunning();
  }
  g_logger->d(kLogTag, "ended streaming file '%s'", m_path.c_str());
}

void FileMicrophone::raiseOnQueue(IAudioEntityNotification::NotificationEvent_t event, uint64_t generation) {
  submitTask("fileMicrophoneEvent", [this, event, generation] {
    if (generation == m_generation) {
      raise(event);
    }
  });
}

void FileMicrophone::_internal_beginStreaming(const ReferenceHandle<CachedAudioResource>& resource,
                                              uint64_t generation) {
  if (generation != m_generation || !m_running) {
    return;  // stopped meanwhile: the stop's unregistration is already queued
  }
  m_resource = resource;
  m_repeatsLeft = m_repeatCount;
  m_position = 0;
  const int intervalMs = getEngine() != nullptr ? getEngine()->getInternalsPolicy().uriStreamingIntervalMs : 0;
  // Whole ticks only: if a tick were 10 ms, an interval of 25 would give 2 ticks and chunks of 20
  // ms. No engine, or an interval shorter than a tick, gives 0, and the ticks then send nothing.
  m_ticksPerChunk = intervalMs > 0 ? static_cast<size_t>(intervalMs / kTickMs) : 0;
  m_ticksLeft = m_ticksPerChunk;
  const size_t samplesPerMs =
      static_cast<size_t>(getPipelineChannels()) * static_cast<size_t>(getPipelineSamplingRate()) / 1000;
  m_chunkSamples = m_ticksPerChunk * samplesPerMs * kTickMs;
  m_services.registerForCoreTimer(this, kTickIntervalNs);
}

void FileMicrophone::onHighResTimerTick(uint64_t, uint64_t) {
  if (!m_running || !m_resource || m_ticksPerChunk == 0 || m_chunkSamples == 0) {
    return;
  }
  if (--m_ticksLeft != 0) {
    return;
  }
  m_ticksLeft = m_ticksPerChunk;
  const size_t count = m_resource->getSampleCount();
  if (m_chunkSamples > count) {
    // Not one whole chunk in the file: no pass can send anything.
    _internal_completePlayback();
    return;
  }
  // A tail shorter than a chunk is not sent: with 1000 samples and chunks of 320, passes send from
  // 0, 320 and 640, and the last 40 are skipped. A restart sends its first chunk in this same
  // tick, so the loop has no gap.
  if (m_position + m_chunkSamples > count) {
    if (m_infinite) {
      g_logger->d(kLogTag, "restarting infinite streaming on '%s'", m_path.c_str());
    } else if (m_repeatsLeft == 0) {
      _internal_completePlayback();
      return;
    } else {
      --m_repeatsLeft;
      g_logger->d(kLogTag, "restarting looped streaming on '%s', %d repeats left", m_path.c_str(),
                  static_cast<int>(m_repeatsLeft));
    }
    m_position = 0;
  }
  notifyTargets(m_resource->getSamples() + m_position, m_chunkSamples);
  m_position += m_chunkSamples;
}

void FileMicrophone::_internal_completePlayback() {
  // Cleared before the event, so a subscriber that calls start from it does not find the
  // microphone still running.
  clearRunning();
  g_logger->d(kLogTag, "end of file on '%s'", m_path.c_str());
  raise(IAudioEntityNotification::nePlaybackCompleted);
}
