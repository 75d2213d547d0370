// The codecs that bridging keeps per talker: a decoder per source talker and
// payload type on the bridged group, and a re-encoder per source talker on a
// bridge target. Entries not used for the profile's inactivity time go at
// housekeeping.
//
// Threads: "engineMainQ" only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"
#include "engine/groups/ITalkerSetOwner.h"
#include "shared/memory/SmartBuffer.h"

class TalkerCodecCache {
 public:
  // Threads: "engineMainQ" only, as its talkers.
  struct _CachedDecoder_t {
    std::unique_ptr<IDecoder> decoder;
    SmartBuffer<int16_t> samples;
    uint64_t lastUsed = 0;
  };
  struct _CachedOutput_t {
    std::unique_ptr<IEncoder> encoder;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    uint8_t marker = 0;
    uint64_t lastUsed = 0;
    uint8_t header[44] = {};
    uint64_t headerLength = 0;
    bool aliasMode = false;
    int32_t headerCountdown = 0;
  };

  explicit TalkerCodecCache(ITalkerSetOwner& owner) : m_owner(owner) {}
  TalkerCodecCache(const TalkerCodecCache&) = delete;
  TalkerCodecCache& operator=(const TalkerCodecCache&) = delete;

  // Null when there is none; key: SSRC x 2^32 + payload type.
  _CachedDecoder_t* findCachedDecoder(uint64_t key) const;
  _CachedOutput_t* findCachedOutput(uint32_t ssrc) const;
  // A started codec under its key (replacing any); null when none can be
  // had or it does not start.
  _CachedDecoder_t* addCachedDecoder(uint32_t ssrc, uint16_t payloadType);
  _CachedOutput_t* addCachedOutput(uint32_t ssrc);
  void removeStaleCachedDecoders(uint64_t now);
  void removeStaleCachedOutputs(uint64_t now);
  // Stops and deletes every entry.
  void clear();

 private:
  ITalkerSetOwner& m_owner;
  std::map<uint64_t, std::unique_ptr<_CachedDecoder_t>> m_decoders;
  std::map<uint32_t, std::unique_ptr<_CachedOutput_t>> m_outputs;
};
