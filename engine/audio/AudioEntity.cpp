/*
 * Sets up an entity's default description and manages its optional converter, noise suppressor and
 * gain control. Each create call first drops the earlier object, and the getters return null until
 * one is made.
 */
#include "engine/audio/AudioEntity.h"

#include "engine/audio/Agc.h"
#include "engine/audio/AudioUtils.h"
#include "engine/audio/Denoiser.h"
#include "engine/audio/Resampler.h"

AudioEntity::AudioEntity() {
  m_descriptor.clear();
  m_descriptor.deviceId = 0;
  m_descriptor.samplingRate = kDefaultSamplingRate;
  m_descriptor.channels = kDefaultChannels;
  m_descriptor.boostPercentage = 0;
}

// Defined here because the header only declares Resampler and Denoiser, and destroying their
// unique_ptr members needs the full types.
AudioEntity::~AudioEntity() = default;

void AudioEntity::createResampler(int inRate, int inChannels, int outRate, int outChannels) {
  cleanupResampler();
  m_resampler = std::make_unique<AudioUtils::Resampler>(inRate, inChannels, outRate, outChannels);
  // The buffer period starts at 0, so it must be set before this call. 50 ms at 16000 Hz stereo
  // make a capacity of 1600 samples and a buffer of 3200.
  m_resampleCapacity =
      AudioUtils::getBufferSamplesCountFor(outRate, outChannels, static_cast<size_t>(getMsPerBuffer()));
  m_resampleBuffer = std::make_unique<int16_t[]>(2 * m_resampleCapacity);
}

void AudioEntity::cleanupResampler() {
  m_resampler.reset();
  m_resampleBuffer.reset();
  m_resampleCapacity = 0;
}

size_t AudioEntity::resample(const int16_t* in, size_t count, int16_t* out, size_t outCapacity) {
  if (!m_resampler) {
    return 0;
  }
  return m_resampler->process(in, count, out, outCapacity);
}

void AudioEntity::createDenoiser() {
  cleanupDenoiser();
  m_denoiser = std::make_unique<AudioUtils::Denoiser>();
}

void AudioEntity::cleanupDenoiser() { m_denoiser.reset(); }

bool AudioEntity::createAgc(int rate, int channels, AudioUtils::Agc::AgcMode_t mode, int minLevel, int maxLevel,
                            int compressionGainDb, bool enableLimiter, int targetLevelDb) {
  cleanupAgc();
  m_agc = std::make_unique<AudioUtils::Agc>();
  // A gain control that failed to initialise is removed, so a non-null getAgc means a usable one.
  if (!m_agc->initialize(rate, channels, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb)) {
    cleanupAgc();
    return false;
  }
  return true;
}

void AudioEntity::cleanupAgc() { m_agc.reset(); }
