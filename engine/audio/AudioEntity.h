// The base of everything that produces, consumes or converts audio: capture
// and playback devices, encoders and decoders. It carries the description of
// the device it stands for, its buffer geometry, the pipeline format (the
// engine's internal rate and channel count), a usage count, the optional
// resampler and gain control that its factory operations make, and the
// subscriber for its events.
//
// Configured and used on "engineMainQ"; an entity is never used from two
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/Agc.h"
#include "shared/config/AudioDevices.h"

namespace AudioUtils {
class Denoiser;
class Resampler;
}  // namespace AudioUtils

class IAudioEntityNotification;

class AudioEntity {
 public:
  using Direction_t = ConfigurationObjects::AudioDeviceDescriptor::Direction_t;

  static constexpr int kDefaultBufferCount = 3;
  static constexpr int kDefaultBufferMs = 50;
  static constexpr int kDefaultSamplingRate = 16000;
  static constexpr int kDefaultChannels = 2;

  // The engine's device-map key. The base id sits above every device and
  // instance id, so a file microphone (a fresh base id, device and instance
  // 0) can never share a key with an application device (base 0, an instance
  // id from the host); device and instance ids keep their low 16 bits.
  static uint64_t makeDeviceKey(uint64_t baseId, int32_t deviceId, int32_t instanceId) {
    return (baseId << 32) | (static_cast<uint64_t>(static_cast<uint32_t>(deviceId) & 0xFFFF) << 16) |
           (static_cast<uint64_t>(static_cast<uint32_t>(instanceId) & 0xFFFF));
  }

  AudioEntity();
  AudioEntity(const AudioEntity&) = delete;
  AudioEntity& operator=(const AudioEntity&) = delete;
  virtual ~AudioEntity();

  uint64_t getDeviceKey() const { return makeDeviceKey(m_baseId, getDeviceId(), m_instanceId); }

  // Users of a shared device; the engine's bookkeeping on "engineMainQ".
  virtual void addUsage() { ++m_usageCount; }
  virtual void removeUsage() { --m_usageCount; }
  virtual int32_t getUsageCount() const { return m_usageCount; }

  virtual bool start() = 0;
  virtual bool stop() = 0;
  virtual void pause() {}
  virtual void resume() {}
  virtual void mute() {}
  virtual void unmute() {}
  virtual void reset() {}

  virtual int getDefaultBufferCount() const { return kDefaultBufferCount; }
  virtual int getDefaultBufferMs() const { return kDefaultBufferMs; }

  virtual void setBoostPercentage(int percentage) { m_descriptor.boostPercentage = percentage; }
  virtual int getBoostPercentage() const { return m_descriptor.boostPercentage; }
  virtual void setChannels(int channels) { m_descriptor.channels = channels; }
  virtual int getChannels() const { return m_descriptor.channels; }
  virtual void setSamplingRate(int rate) { m_descriptor.samplingRate = rate; }
  virtual int getSamplingRate() const { return m_descriptor.samplingRate; }
  // Values below 1 store the defaults.
  virtual void setMsPerBuffer(int ms) { m_msPerBuffer = ms < 1 ? getDefaultBufferMs() : ms; }
  virtual int getMsPerBuffer() const { return m_msPerBuffer; }
  virtual void setBufferCount(int count) { m_bufferCount = count < 1 ? getDefaultBufferCount() : count; }
  virtual int getBufferCount() const { return m_bufferCount; }
  virtual void setDirection(Direction_t direction) { m_descriptor.direction = direction; }
  virtual Direction_t getDirection() const { return m_descriptor.direction; }
  virtual void setBaseId(uint64_t id) { m_baseId = id; }
  virtual uint64_t getBaseId() const { return m_baseId; }
  virtual void setDeviceId(int id) { m_descriptor.deviceId = id; }
  virtual int getDeviceId() const { return m_descriptor.deviceId; }
  virtual void setInstanceId(int id) { m_instanceId = id; }
  virtual int getInstanceId() const { return m_instanceId; }
  virtual void setHardwareId(const char* id) { m_descriptor.hardwareId = id != nullptr ? id : ""; }
  virtual const std::string& getHardwareId() const { return m_descriptor.hardwareId; }
  virtual void setDenoise(bool denoise) { m_denoise = denoise; }
  virtual bool getDenoise() const { return m_denoise; }

  // A converter for one stream, replacing any earlier one, with an output
  // buffer of twice what one buffer period (ms per buffer) yields in the
  // output format.
  virtual void createResampler(int inRate, int inChannels, int outRate, int outChannels);
  virtual void cleanupResampler();
  // A pass-through: no noise suppressor is built in, and no device makes one.
  virtual void createDenoiser();
  virtual void cleanupDenoiser();
  // Replaces any gain control with one initialised to these settings; when
  // initialisation fails none is left. True when one is left. The engine
  // passes the pipeline format and adaptive digital mode.
  virtual bool createAgc(int rate, int channels, AudioUtils::Agc::AgcMode_t mode, int minLevel, int maxLevel,
                         int compressionGainDb, bool enableLimiter, int targetLevelDb);
  virtual void cleanupAgc();

  // The engine's internal format, which every pipeline and codec works in.
  void setPipelineFormat(int rate, int channels) {
    m_pipelineRate = rate;
    m_pipelineChannels = channels;
  }
  int getPipelineSamplingRate() const { return m_pipelineRate; }
  int getPipelineChannels() const { return m_pipelineChannels; }

  // Not owned; set by the entity's user.
  void setEntitySubscriber(IAudioEntityNotification* subscriber) { m_entitySubscriber = subscriber; }
  IAudioEntityNotification* getEntitySubscriber() const { return m_entitySubscriber; }

  // Encoders and decoders only: set by the payload map's factory.
  void setRtpPayloadType(uint16_t type) { m_rtpPayloadType = type; }
  uint16_t getRtpPayloadType() const { return m_rtpPayloadType; }

  const ConfigurationObjects::AudioDeviceDescriptor& getDescriptor() const { return m_descriptor; }
  AudioUtils::Resampler* getResampler() const { return m_resampler.get(); }
  AudioUtils::Agc* getAgc() const { return m_agc.get(); }
  AudioUtils::Denoiser* getDenoiser() const { return m_denoiser.get(); }
  // Samples the resampler's output buffer holds (twice the capacity).
  size_t getResampleBufferSize() const { return 2 * m_resampleCapacity; }

 protected:
  int16_t* resampleBuffer() const { return m_resampleBuffer.get(); }
  size_t resampleCapacity() const { return m_resampleCapacity; }
  // Runs count samples through the resampler into out, at most outCapacity;
  // the samples written, 0 without a resampler. in and out may be the same
  // buffer.
  size_t resample(const int16_t* in, size_t count, int16_t* out, size_t outCapacity);

  // Samples of one buffer period in the pipeline and the device format, set
  // by the platform devices when they start.
  size_t m_pipelineSamplesPerBuffer = 0;
  size_t m_deviceSamplesPerBuffer = 0;

 private:
  ConfigurationObjects::AudioDeviceDescriptor m_descriptor;
  int32_t m_instanceId = 0;
  std::unique_ptr<AudioUtils::Resampler> m_resampler;
  std::unique_ptr<int16_t[]> m_resampleBuffer;
  size_t m_resampleCapacity = 0;
  int m_msPerBuffer = 0;
  int m_bufferCount = 0;
  int m_pipelineRate = kDefaultSamplingRate;
  int m_pipelineChannels = kDefaultChannels;
  int32_t m_usageCount = 0;
  std::unique_ptr<AudioUtils::Denoiser> m_denoiser;
  std::unique_ptr<AudioUtils::Agc> m_agc;
  bool m_denoise = false;
  uint64_t m_baseId = 0;
  IAudioEntityNotification* m_entitySubscriber = nullptr;
  uint16_t m_rtpPayloadType = 0;
};
