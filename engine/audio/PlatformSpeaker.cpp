/*
 * Keeps a small set of buffers circulating between the mixer and the audio queue. startDevice
 * sizes and opens the queue, fills the buffers and then starts playback; from there a finished
 * buffer comes back through callback, is refilled by pollIntoV2 and goes out again from
 * onAudioPolled. m_running gates both ends of that cycle, so clearing it holds back new mixes and
 * new submissions. stopDevice and a failed start both end in releaseQueue, which frees the buffers
 * and then the queue.
 */
#include "engine/audio/PlatformSpeaker.h"

#include <algorithm>

#include "engine/audio/AudioUtils.h"
#include "engine/audio/PlatformAudioSettings.h"
#include "shared/log/Logger.h"

PlatformSpeaker::~PlatformSpeaker() { stopDevice(); }

bool PlatformSpeaker::startDevice() {
  AudioUtils::ensurePlatformAudioSettings();
  if (m_running) {
    return true;
  }
  AudioOutput::start();
  // Set before priming, because while it is false primeBuffers asks for no mix and onAudioPolled
  // enqueues nothing.
  m_running = true;
  const int ms = getMsPerBuffer() > 0 ? getMsPerBuffer() : getDefaultBufferMs();
  m_pipelineSamplesPerBuffer =
      AudioUtils::getBufferSamplesCountFor(getPipelineSamplingRate(), getPipelineChannels(), static_cast<size_t>(ms));
  m_deviceSamplesPerBuffer =
      AudioUtils::getBufferSamplesCountFor(getSamplingRate(), getChannels(), static_cast<size_t>(ms));
  const int opened = paNewOutput(PaFormat_t{getSamplingRate(), getChannels()}, &callbackHelper, this, &m_queue);
  if (opened != paOk) {
    g_logger->f(kLogTag, "failed to open speaker, status=%d", opened);
    // Cleared so that releaseQueue, reached through failStart, does not dispose a queue that was
    // never opened.
    m_queue = nullptr;
    failStart();
    return false;
  }
  selectHardware();
  if (!primeBuffers()) {
    failStart();
    return false;
  }
  const int started = paStart(m_queue);
  if (started != paOk) {
    g_logger->f(kLogTag, "failed to start speaker, status=%d", started);
    failStart();
    return false;
  }
  g_logger->d(kLogTag, "opened speaker {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
              getSamplingRate(), getChannels(), ms);
  return true;
}

// A refused hardware id is logged and the start goes on, so this step cannot fail it.
void PlatformSpeaker::selectHardware() {
  const std::string& hardwareId = getHardwareId();
  if (hardwareId.empty()) {
    return;
  }
  g_logger->i(kLogTag, "using specified hardware id '%s'", hardwareId.c_str());
  const int status = paSetCurrentDevice(m_queue, hardwareId.c_str());
  if (status != paOk) {
    g_logger->e(kLogTag, "failed to set hardware id '%s' for speaker, status=%d - using default",
                hardwareId.c_str(), status);
  }
}

// Each buffer holds a mix before and after conversion: with a resampler the
// mix is asked in the pipeline format and converted in place.
bool PlatformSpeaker::primeBuffers() {
  m_mixSamples = getResampler() != nullptr ? m_pipelineSamplesPerBuffer : m_deviceSamplesPerBuffer;
  // The conversion ends in the same buffer, so it takes the larger count: a 320-sample mix that
  // becomes 1920 device samples needs 1920 * 2 = 3840 bytes.
  const size_t samples = std::max(m_mixSamples, m_deviceSamplesPerBuffer);
  for (PaBuffer_t*& buffer : m_buffers) {
    const int allocated = paAllocateBuffer(m_queue, static_cast<uint32_t>(samples * sizeof(int16_t)), &buffer);
    if (allocated != paOk) {
      g_logger->f(kLogTag, "failed to open speaker, status=%d", allocated);
      // Nulled so that releaseQueue skips this slot; the slots after it are still null.
      buffer = nullptr;
      return false;
    }
    buffer->dataBytes = static_cast<uint32_t>(m_deviceSamplesPerBuffer * sizeof(int16_t));
    if (m_running) {
      pollIntoV2(static_cast<int16_t*>(buffer->data), m_mixSamples, m_queue, buffer);
    }
  }
  return true;
}

void PlatformSpeaker::failStart() {
  m_running = false;
  releaseQueue();
  closeSaveFile();
}

void PlatformSpeaker::stopDevice() {
  if (m_queue == nullptr) {
    return;
  }
  // Cleared before paStop so that a callback yet to test it starts no mix.
  m_running = false;
  // Once it returns no callback runs, so no mix touches a buffer.
  paStop(m_queue);
  paFlush(m_queue);
  releaseQueue();
  g_logger->d(kLogTag, "closed speaker {%p}", static_cast<void*>(this));
}

void PlatformSpeaker::releaseQueue() {
  if (m_queue == nullptr) {
    return;
  }
  for (PaBuffer_t*& buffer : m_buffers) {
    if (buffer != nullptr) {
      paFreeBuffer(m_queue, buffer);
      buffer = nullptr;
    }
  }
  paDispose(m_queue);
  m_queue = nullptr;
}

void PlatformSpeaker::callbackHelper(void* user, PaQueue* queue, PaBuffer_t* buffer) {
  static_cast<PlatformSpeaker*>(user)->callback(queue, buffer);
}

void PlatformSpeaker::callback(PaQueue* queue, PaBuffer_t* buffer) {
  // dataBytes still holds what onAudioPolled stored, so the count returned matches the count
  // submitted.
  onBufferReturned(static_cast<int32_t>(buffer->dataBytes / sizeof(int16_t)));
  if (m_running) {
    pollIntoV2(static_cast<int16_t*>(buffer->data), m_mixSamples, queue, buffer);
  }
}

void PlatformSpeaker::onAudioPolled(size_t count, void* context1, void* context2) {
  // A mix that ends after the stop is dropped; its buffer stays in m_buffers, where releaseQueue
  // frees it.
  if (!m_running) {
    return;
  }
  auto* const queue = static_cast<PaQueue*>(context1);
  auto* const buffer = static_cast<PaBuffer_t*>(context2);
  auto* const samples = static_cast<int16_t*>(buffer->data);
  const size_t capacity = buffer->capacityBytes / sizeof(int16_t);
  if (getResampler() != nullptr) {
    const size_t converted = resample(samples, count, resampleBuffer(), getResampleBufferSize());
    count = std::min(converted, capacity);
    std::copy_n(resampleBuffer(), count, samples);
  }
  // A conversion that yields nothing lands here too. The buffer must still be enqueued, or it
  // would not come back to callback and the queue would go on with one fewer.
  if (count == 0) {
    // The gain control held the whole mix back: quiet noise rather than a gap.
    g_logger->d(kLogTag, "creating white noise for speaker");
    count = std::min(m_deviceSamplesPerBuffer, capacity);
    AudioUtils::createWhiteNoise(samples, count, getChannels());
  }
  buffer->dataBytes = static_cast<uint32_t>(count * sizeof(int16_t));
  paEnqueueBuffer(queue, buffer);
  onBufferSubmitted(static_cast<int32_t>(count));
}
