/*
 * Runs an input queue of the platform audio and passes each block it fills to the capture targets,
 * through the resampler when there is one. start opens the queue, picks the hardware, starts it
 * and then hands over the buffers; the callback gives each buffer back after use, which keeps the
 * device supplied. The running flag links the two threads: stop clears it before it stops the
 * queue, so a late callback does not enqueue its buffer again while the queue is being shut down.
 */
#include "engine/audio/PlatformMicrophone.h"

#include "engine/audio/AudioUtils.h"
#include "engine/audio/PlatformAudioSettings.h"
#include "shared/log/Logger.h"

PlatformMicrophone::~PlatformMicrophone() { stop(); }

bool PlatformMicrophone::start() {
  AudioUtils::ensurePlatformAudioSettings();
  if (m_running) {
    return true;
  }
  AudioInput::start();
  // Set before the buffers go in, because a callback that finds it false does not return its
  // buffer to the queue.
  m_running = true;
  const int ms = getMsPerBuffer() > 0 ? getMsPerBuffer() : getDefaultBufferMs();
  m_pipelineSamplesPerBuffer =
      AudioUtils::getBufferSamplesCountFor(getPipelineSamplingRate(), getPipelineChannels(), static_cast<size_t>(ms));
  m_deviceSamplesPerBuffer =
      AudioUtils::getBufferSamplesCountFor(getSamplingRate(), getChannels(), static_cast<size_t>(ms));
  const int opened = paNewInput(PaFormat_t{getSamplingRate(), getChannels()}, &callbackHelper, this, &m_queue);
  if (opened != paOk) {
    g_logger->f(kLogTag, "failed to open microphone, status=%d", opened);
    m_queue = nullptr;
    m_running = false;
    return false;
  }
  selectHardware();
  const int started = paStart(m_queue);
  if (started != paOk) {
    g_logger->f(kLogTag, "failed to start microphone, status=%d", started);
    m_running = false;
    releaseQueue();
    return false;
  }
  // The queue runs already: buffers join it as they are enqueued.
  if (!enqueueBuffers()) {
    m_running = false;
    paStop(m_queue);
    releaseQueue();
    return false;
  }
  g_logger->d(kLogTag, "opened microphone {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
              getSamplingRate(), getChannels(), ms);
  return true;
}

// Needs the open queue. A refused id is logged but not fatal: start goes on with the default
// device.
void PlatformMicrophone::selectHardware() {
  const std::string& hardwareId = getHardwareId();
  if (hardwareId.empty()) {
    return;
  }
  g_logger->i(kLogTag, "using specified hardware id '%s'", hardwareId.c_str());
  const int status = paSetCurrentDevice(m_queue, hardwareId.c_str());
  if (status != paOk) {
    g_logger->e(kLogTag, "failed to set hardware id '%s' for microphone, status=%d - using default",
                hardwareId.c_str(), status);
  }
}

bool PlatformMicrophone::enqueueBuffers() {
  const auto bytes = static_cast<uint32_t>(m_deviceSamplesPerBuffer * sizeof(int16_t));
  for (PaBuffer_t*& buffer : m_buffers) {
    int status = paAllocateBuffer(m_queue, bytes, &buffer);
    if (status == paOk) {
      buffer->dataBytes = bytes;
      status = paEnqueueBuffer(m_queue, buffer);
    } else {
      // releaseQueue frees what is not null, so a failed allocation must leave null here; buffers
      // made before it stay listed and are freed there.
      buffer = nullptr;
    }
    if (status != paOk) {
      g_logger->f(kLogTag, "failed to start microphone, status=%d", status);
      return false;
    }
  }
  return true;
}

// Repeatable: without a queue only the base class's stop runs, as when the destructor follows an
// explicit stop.
bool PlatformMicrophone::stop() {
  AudioInput::stop();
  if (m_queue == nullptr) {
    return true;
  }
  m_running = false;
  paStop(m_queue);
  paFlush(m_queue);
  releaseQueue();
  g_logger->d(kLogTag, "closed microphone {%p}", static_cast<void*>(this));
  return true;
}

void PlatformMicrophone::releaseQueue() {
  if (m_queue == nullptr) {
    return;
  }
  // Buffers go before the queue, since freeing them needs it.
  for (PaBuffer_t*& buffer : m_buffers) {
    if (buffer != nullptr) {
      paFreeBuffer(m_queue, buffer);
      buffer = nullptr;
    }
  }
  paDispose(m_queue);
  m_queue = nullptr;
}

void PlatformMicrophone::callbackHelper(void* user, PaQueue* queue, PaBuffer_t* buffer, uint64_t, uint32_t) {
  static_cast<PlatformMicrophone*>(user)->callback(queue, buffer);
}

void PlatformMicrophone::callback(PaQueue* queue, PaBuffer_t* buffer) {
  if (!m_running) {
    return;  // stopping: the buffer is not enqueued again
  }
  const auto* const samples = static_cast<const int16_t*>(buffer->data);
  const size_t count = buffer->dataBytes / sizeof(int16_t);
  if (count > 0 && getResampler() != nullptr) {
    const size_t converted = resample(samples, count, resampleBuffer(), getResampleBufferSize());
    if (converted > 0) {
      notifyTargets(resampleBuffer(), converted);
    }
  } else if (count > 0) {
    notifyTargets(samples, count);
  }
  // Given back even when the block was empty or the resampler returned nothing; otherwise the
  // three buffers would run out and capture would cease.
  paEnqueueBuffer(queue, buffer);
}
