// The engine-wide RTP map: which codecs exist, the RTP payload type each
// travels under, the codec identifier ("halvexType") that names it, and
// whether it is built in or served by an external codec module; and the
// factory of every encoder and decoder.
//
// Keys: the low 16 bits are the entry's running number (1 for the first entry
// of a map update, continued by external codecs); bit 16 is set when the
// entry has no codec identifier. Key 0 means none.
//
// Called on the engine's queues only, never two at once (the policy on
// "apiCallQ" during initialisation, everything else on "engineMainQ"), so it
// takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/config/Requests.h"
#include "shared/config/RtpMapAndModules.h"
#include "shared/config/TxAudio.h"

class AudioEntity;
class IAudioEngine;
class IDecoder;
class IEncoder;
class LoadableModule;

class RtpPayloadManager {
 public:
  static constexpr const char* kLogTag = "RtpPayloadManager";
  static constexpr uint32_t kNoCodecIdBit = 0x10000;

  using TxCodec_t = ConfigurationObjects::TxAudio::TxCodec_t;

  struct Entry_t {
    int32_t codecId = -1;  // a TxCodec_t value; -1 for none
    uint16_t rtpPayloadType = 0;
    std::string name;  // matched without regard to case
    bool builtIn = false;
    LoadableModule* module = nullptr;  // not owned; null for built-in entries
    bool fromMap = false;              // made by the map update, not by a module
  };

  // The engine gives the pipeline format of every codec made; not owned.
  explicit RtpPayloadManager(const IAudioEngine* engine);

  // Replaces the map, external entries included, and restarts the key count.
  void updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& entries);
  // Empties both maps; the key count keeps its value.
  void clearMap();

  // Enters the module (its settings' name, its codec descriptor's payload
  // type): it takes over the entry of the same name, or adds one. False, with
  // the reason logged, for a null module or a descriptor that cannot serve
  // (see descriptorProblem).
  bool registerExternalCodec(LoadableModule* module);
  // Why a module with this descriptor cannot be registered: a payload type
  // outside 0..127, or a sampling rate or channel count missing or not
  // positive. Null when it can.
  static const char* descriptorProblem(const ConfigurationObjects::ExternalCodecDescriptor& descriptor);
  // Undoes what the module's registrations did, so that no entry points at a
  // module about to be unloaded: an entry it took over is served as before
  // (built in when it has a codec identifier), an entry it added goes, and
  // the payload types map as though it had never been registered.
  void unregisterExternalCodec(LoadableModule* module);

  uint32_t keyOfName(const char* name) const;
  uint32_t keyOfPayloadType(uint16_t payloadType) const;
  uint32_t keyOfCoderCode(TxCodec_t id) const;
  uint16_t payloadTypeOfCoderCode(TxCodec_t id) const;
  // The identifier's entry, else the name's; 0 for neither.
  uint32_t determineKey(TxCodec_t id, const char* name) const;
  bool isSupportedPayloadType(uint16_t payloadType) const;
  // False for an identifier without a keyed entry and for MELPe; true for
  // everything else, external codecs included.
  bool isSupportedEncoder(TxCodec_t id) const;

  // New, unstarted codecs in the pipeline format, carrying the entry's
  // payload type; null when the key names none the factory can make. An
  // entry served by a module gives that module's external codec.
  std::unique_ptr<IDecoder> getDecoderByKey(uint32_t key) const;
  std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t payloadType) const;
  std::unique_ptr<IDecoder> getDecoderByName(const char* name) const;
  std::unique_ptr<IEncoder> getEncoderByKey(uint32_t key, bool allowDtx) const;
  std::unique_ptr<IEncoder> getEncoderByCoderCode(TxCodec_t id, bool allowDtx) const;
  std::unique_ptr<IEncoder> getEncoderByName(const char* name, bool allowDtx) const;

  // Null when the key is not in the map.
  const Entry_t* findEntry(uint32_t key) const;
  const std::map<uint32_t, Entry_t>& entries() const { return m_entries; }

 private:
  // One registerExternalCodec call, kept so that unregistering can replay
  // the others.
  struct Registration_t {
    LoadableModule* module;
    uint32_t key;
  };

  // First in key order, with a non-zero key; end() when none.
  std::map<uint32_t, Entry_t>::const_iterator firstWithName(const char* name) const;
  std::map<uint32_t, Entry_t>::const_iterator firstWithCodecId(int32_t id) const;
  uint32_t nextKey(bool hasCodecId);
  void rebuildPayloadTypeMap();
  // Pipeline format and payload type, as every codec made is configured.
  void configure(AudioEntity& codec, const Entry_t& entry) const;

  const IAudioEngine* const m_engine;
  std::map<uint32_t, Entry_t> m_entries;
  uint16_t m_keyCounter = 0;
  std::map<uint16_t, uint32_t> m_payloadTypes;
  // Entries as the last map update made them, replayed by rebuilds.
  std::vector<std::pair<uint16_t, uint32_t>> m_mappedPayloadTypes;
  std::vector<Registration_t> m_registrations;
};
