// Codecs served by an external codec module: each wrapper makes one instance
// inside the module at start and forwards every operation to the module's
// table, which does the framing, caching, encoding and decoding itself.
// Modules are handed the pipeline format whatever their descriptor declares,
// so nothing is converted on either side.
//
// Used on "engineMainQ" only, like every codec; the module's instances are
// therefore never called from two threads. A wrapper is counted by its
// module for as long as it lives, so the module's library is never closed
// under it.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"
#include "shared/runtime/ExternalCodecModuleTable.h"

class LoadableModule;

class ExternalEncoder : public CodecWrapper<IEncoder, ExternalEncoder> {
 public:
  static constexpr const char* kLogTag = "ExternalEncoder";
  // The most a module's extract may write.
  static constexpr size_t kMaxPacketBytes = HALVEX_LM_MAX_PACKET_BYTES;
  // The RTP multiplier of a module whose descriptor gives none that fits.
  static constexpr uint16_t kDefaultRtpTsMultiplier = 8;

  // The module stays owned by the engine and outlives the wrapper.
  explicit ExternalEncoder(LoadableModule* module);
  ~ExternalEncoder() override;

  // The descriptor's multiplier when it is 1..65535, else the default.
  static uint16_t rtpTsMultiplierOf(int32_t declared);

  bool start() override;
  void reset() override;
  void feed(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice) override;
  // The module's packet when it fits both the module's limit and capacity;
  // 0 otherwise, with an error line once per wrapper.
  size_t extract(uint8_t* out, size_t capacity, size_t* sampleCount) override;

  int getImplementationSamplingRate() const override;
  int getImplementationChannels() const override;
  double getSmoothingTxMs() const override { return 0; }

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  bool logsStateRelease() const override { return false; }
  bool convertsFormat() const override { return false; }
  // Never reached: extract goes to the module.
  size_t encodePacket(size_t, uint8_t*, size_t, size_t*) override { return 0; }

 private:
  const char* moduleName() const;

  LoadableModule* const m_module;
  const ExternalCodecModuleTable m_table;
  void* m_handle = nullptr;
  // Where the module writes when the caller's buffer is smaller than its
  // limit; made at the first start.
  std::unique_ptr<uint8_t[]> m_packet;
  bool m_reportedOversized = false;
  bool m_reportedTooLarge = false;
};

class ExternalDecoder : public CodecWrapper<IDecoder, ExternalDecoder> {
 public:
  static constexpr const char* kLogTag = "ExternalDecoder";

  explicit ExternalDecoder(LoadableModule* module);
  ~ExternalDecoder() override;

  bool start() override;
  void reset() override;

  int getImplementationSamplingRate() const override;
  int getImplementationChannels() const override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  bool logsStateRelease() const override { return false; }
  bool convertsFormat() const override { return false; }
  // The module's count when it lies in 0..maxSamples; else 0, with an error
  // line once per wrapper.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;

 private:
  const char* moduleName() const;

  LoadableModule* const m_module;
  const ExternalCodecModuleTable m_table;
  void* m_handle = nullptr;
  bool m_reportedBadCount = false;
};
