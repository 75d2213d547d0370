/*
 * Keeps a table of codecs under numeric keys and makes encoders and decoders from it. A map update
 * fills the table, and modules then take over entries or add their own; a second map leads from
 * payload type to key. Lookups by name, payload type or codec identifier all come down to a key,
 * and the factory turns the key into an entry, picks the built-in class by name or the module's
 * external codec, and sets its format. Registrations are kept in order so that removing one can
 * rebuild what the others had set up.
 */
#include "engine/rtp/RtpPayloadManager.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <iterator>

#include "engine/audio/IAudioEngine.h"
#include "engine/codecs/AmrNbCodec.h"
#include "engine/codecs/Codec2Codec.h"
#include "engine/codecs/ExternalCodec.h"
#include "engine/codecs/G711Codec.h"
#include "engine/codecs/G729Codec.h"
#include "engine/codecs/GsmCodec.h"
#include "engine/codecs/OpusCodec.h"
#include "engine/codecs/PcmCodec.h"
#include "engine/codecs/SpeexCodec.h"
#include "shared/log/Logger.h"
#include "engine/codecs/LoadableModule.h"

namespace {

bool equalsNoCase(const std::string& a, const char* b) { return b != nullptr && strcasecmp(a.c_str(), b) == 0; }

// Without regard to case.
bool hasPrefix(const std::string& name, const char* prefix) {
  return strncasecmp(name.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The decimal number after the prefix, read as atoi reads it but held to
// the range of an int.
int numberAfter(const std::string& name, const char* prefix) {
  const long value = std::strtol(name.c_str() + std::strlen(prefix), nullptr, 10);
  return static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, value)));
}

// The eight AMR-NB modes in the library's order.
constexpr const char* kAmrNbNames[] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
                                       "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};

// The position in the table is the encoder's rate value, so the order of the names matters:
// ctAmrNb7400 is at index 4 and gives rate 4. A name with the family prefix but no exact match
// gives null.
std::unique_ptr<IEncoder> makeAmrNbEncoder(const std::string& name, bool allowDtx) {
  for (size_t mode = 0; mode < std::size(kAmrNbNames); ++mode) {
    if (equalsNoCase(name, kAmrNbNames[mode])) {
      return std::make_unique<AmrNbEncoder>(allowDtx, static_cast<AmrNbEncoder::Rate>(mode));
    }
  }
  return nullptr;
}

// The rate of the Opus, Speex and Codec2 families is read from the digits after the prefix:
// ctC21200 gives 1200, and a name with no digits there gives 0. A name that no line matches gives
// null, which getEncoderByKey passes on.
std::unique_ptr<IEncoder> makeBuiltInEncoder(const std::string& name, bool allowDtx) {
  if (equalsNoCase(name, "ctPcm")) return std::make_unique<PcmEncoder>();
  if (equalsNoCase(name, "ctG711ulaw")) return std::make_unique<G711Encoder>(G711Base::ulaw);
  if (equalsNoCase(name, "ctG711alaw")) return std::make_unique<G711Encoder>(G711Base::alaw);
  if (equalsNoCase(name, "ctGsm610")) return std::make_unique<GsmEncoder>();
  if (hasPrefix(name, "ctAmrNb")) return makeAmrNbEncoder(name, allowDtx);
  // The Opus encoder is not given the DTX choice.
  if (hasPrefix(name, "ctOpus")) return std::make_unique<OpusCodecEncoder>(numberAfter(name, "ctOpus"));
  if (hasPrefix(name, "ctSpxNb")) {
    return std::make_unique<SpeexNbEncoder>(allowDtx, false, numberAfter(name, "ctSpxNb"));
  }
  if (equalsNoCase(name, "ctG729a")) return std::make_unique<G729Encoder>();
  if (hasPrefix(name, "ctC2")) return std::make_unique<Codec2Encoder>(numberAfter(name, "ctC2"));
  return nullptr;
}

// Decoders of a family do not depend on its rate, except Codec2's.
std::unique_ptr<IDecoder> makeBuiltInDecoder(const std::string& name) {
  if (equalsNoCase(name, "ctPcm")) return std::make_unique<PcmDecoder>();
  if (equalsNoCase(name, "ctG711ulaw")) return std::make_unique<G711Decoder>(G711Base::ulaw);
  if (equalsNoCase(name, "ctG711alaw")) return std::make_unique<G711Decoder>(G711Base::alaw);
  if (equalsNoCase(name, "ctGsm610")) return std::make_unique<GsmDecoder>();
  if (hasPrefix(name, "ctAmrNb")) return std::make_unique<AmrNbDecoder>();
  if (hasPrefix(name, "ctOpus")) return std::make_unique<OpusCodecDecoder>();
  if (hasPrefix(name, "ctSpxNb")) return std::make_unique<SpeexNbDecoder>();
  if (equalsNoCase(name, "ctG729a")) return std::make_unique<G729Decoder>();
  if (hasPrefix(name, "ctC2")) return std::make_unique<Codec2Decoder>(numberAfter(name, "ctC2"));
  return nullptr;
}

}  // namespace

RtpPayloadManager::RtpPayloadManager(const IAudioEngine* engine) : m_engine(engine) {
  g_logger->d(kLogTag, "created rtp payload manager");
}

// ---- the map -------------------------------------------------------------------

void RtpPayloadManager::updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& entries) {
  // This forgets the module registrations as well, so modules must be registered again after a map
  // update to be served.
  clearMap();
  m_keyCounter = 0;
  for (const ConfigurationObjects::RtpMapEntry& row : entries) {
    Entry_t entry;
    entry.codecId = row.halvexType;
    entry.rtpPayloadType = static_cast<uint16_t>(row.rtpPayloadType & 0xFFFF);
    entry.name = row.name;
    entry.builtIn = row.halvexType != -1;
    entry.fromMap = true;
    // With a first row that has an identifier and a second that has none, the keys are 1 and
    // 0x10002.
    const uint32_t key = nextKey(entry.builtIn);
    // When two rows share a payload type the later one wins here, though both entries stay
    // reachable by name. The list below keeps the rows in order, so a rebuild arrives at the same
    // winner.
    m_payloadTypes[entry.rtpPayloadType] = key;
    m_mappedPayloadTypes.emplace_back(entry.rtpPayloadType, key);
    // The move comes last because the lines above still read the entry.
    m_entries[key] = std::move(entry);
  }
}

void RtpPayloadManager::clearMap() {
  m_entries.clear();
  m_payloadTypes.clear();
  m_mappedPayloadTypes.clear();
  m_registrations.clear();
}

uint32_t RtpPayloadManager::nextKey(bool hasCodecId) {
  ++m_keyCounter;
  // The counter is 16 bits wide, so it cannot reach into the flag bit.
  return (hasCodecId ? 0u : kNoCodecIdBit) | m_keyCounter;
}

const char* RtpPayloadManager::descriptorProblem(const ConfigurationObjects::ExternalCodecDescriptor& descriptor) {
  if (descriptor.rtpPayloadType < 0 || descriptor.rtpPayloadType > 127) {
    return "its rtpPayloadType is not in 0..127";
  }
  if (descriptor.samplingRate <= 0) {
    return "its samplingRate is missing or not positive";
  }
  if (descriptor.channels <= 0) {
    return "its channels are missing or not positive";
  }
  return nullptr;
}

bool RtpPayloadManager::registerExternalCodec(LoadableModule* module) {
  if (module == nullptr) {
    return false;
  }
  if (const char* problem = descriptorProblem(module->codecDescriptor)) {
    g_logger->e(kLogTag, "module '%s' refused: %s", module->settings.name.c_str(), problem);
    return false;
  }
  uint32_t key = 0;
  const auto named = firstWithName(module->settings.name.c_str());
  if (named != m_entries.end()) {
    // An entry that is taken over keeps its key, its codec identifier and its own payload type.
    // The descriptor's payload type is used just for a new entry.
    key = named->first;
  } else {
    Entry_t entry;
    entry.rtpPayloadType = static_cast<uint16_t>(module->codecDescriptor.rtpPayloadType);
    entry.name = module->settings.name;
    key = nextKey(false);
    m_entries[key] = std::move(entry);
  }
  Entry_t& entry = m_entries[key];
  // Clearing builtIn sends the factory to the module. The codec identifier is left in place,
  // because unregisterExternalCodec uses it to tell whether the entry was built in.
  entry.builtIn = false;
  entry.module = module;
  // The payload type now leads to this entry, even if another one held it before. That other entry
  // stays in the table and gets the type back through rebuildPayloadTypeMap once this registration
  // is gone.
  m_payloadTypes[entry.rtpPayloadType] = key;
  m_registrations.push_back({module, key});
  return true;
}

void RtpPayloadManager::unregisterExternalCodec(LoadableModule* module) {
  // The keys are collected before the registrations are erased, since afterwards nothing would
  // tell which entries the module had served.
  std::vector<uint32_t> touched;
  for (const Registration_t& registration : m_registrations) {
    if (registration.module == module) {
      touched.push_back(registration.key);
    }
  }
  if (touched.empty()) {
    return;
  }
  m_registrations.erase(std::remove_if(m_registrations.begin(), m_registrations.end(),
                                       [module](const Registration_t& r) { return r.module == module; }),
                        m_registrations.end());
  for (const uint32_t key : touched) {
    const auto found = m_entries.find(key);
    // A module registered twice under one name lists its key twice. If the first round erased the
    // entry, the second finds nothing here; otherwise it repeats the same result.
    if (found == m_entries.end()) {
      continue;
    }
    Entry_t& entry = found->second;
    // The latest registration still standing serves the entry.
    const auto latest = std::find_if(m_registrations.rbegin(), m_registrations.rend(),
                                     [key](const Registration_t& r) { return r.key == key; });
    if (latest != m_registrations.rend()) {
      entry.module = latest->module;
    } else if (entry.fromMap) {
      // A map row without an identifier goes back to having neither a built-in codec nor a module,
      // and the factory gives null for it until a module registers under its name again.
      entry.module = nullptr;
      entry.builtIn = entry.codecId != -1;
    } else {
      m_entries.erase(found);
    }
  }
  // Rebuilding waits until the entries are settled, so that no payload type leads to an erased
  // one. If the map gave type 8 to key 1 and a module's new entry took it over, type 8 leads to
  // key 1 again after this.
  rebuildPayloadTypeMap();
}

// What the map update made, then every registration standing, in order.
void RtpPayloadManager::rebuildPayloadTypeMap() {
  m_payloadTypes.clear();
  for (const auto& [payloadType, key] : m_mappedPayloadTypes) {
    m_payloadTypes[payloadType] = key;
  }
  // A later registration overwrites an earlier one with the same payload type, just as it did when
  // it was registered.
  for (const Registration_t& registration : m_registrations) {
    const auto found = m_entries.find(registration.key);
    if (found != m_entries.end()) {
      m_payloadTypes[found->second.rtpPayloadType] = registration.key;
    }
  }
}

// ---- lookups -------------------------------------------------------------------

std::map<uint32_t, RtpPayloadManager::Entry_t>::const_iterator RtpPayloadManager::firstWithName(
    const char* name) const {
  // The map is sorted by key, and the flag bit puts entries without an identifier last. Of two
  // entries with the same name, key 2 is therefore found before 0x10001, although it was added
  // later. A null name matches nothing.
  return std::find_if(m_entries.begin(), m_entries.end(),
                      [name](const auto& item) { return item.first != 0 && equalsNoCase(item.second.name, name); });
}

std::map<uint32_t, RtpPayloadManager::Entry_t>::const_iterator RtpPayloadManager::firstWithCodecId(int32_t id) const {
  return std::find_if(m_entries.begin(), m_entries.end(),
                      [id](const auto& item) { return item.first != 0 && item.second.codecId == id; });
}

// The pointer stays good while other entries come and go, but not past the removal of its own
// entry or a clearing of the map.
const RtpPayloadManager::Entry_t* RtpPayloadManager::findEntry(uint32_t key) const {
  const auto found = m_entries.find(key);
  return found == m_entries.end() ? nullptr : &found->second;
}

uint32_t RtpPayloadManager::keyOfName(const char* name) const {
  const auto found = firstWithName(name);
  return found == m_entries.end() ? 0 : found->first;
}

uint32_t RtpPayloadManager::keyOfPayloadType(uint16_t payloadType) const {
  const auto found = m_payloadTypes.find(payloadType);
  return found == m_payloadTypes.end() ? 0 : found->second;
}

uint32_t RtpPayloadManager::keyOfCoderCode(TxCodec_t id) const {
  const auto found = firstWithCodecId(id);
  return found == m_entries.end() ? 0 : found->first;
}

uint16_t RtpPayloadManager::payloadTypeOfCoderCode(TxCodec_t id) const {
  const auto found = firstWithCodecId(id);
  // A result of 0 is also a valid RTP payload type, so a caller that has to tell a missing entry
  // apart should ask keyOfCoderCode, where 0 means none.
  return found == m_entries.end() ? 0 : found->second.rtpPayloadType;
}

uint32_t RtpPayloadManager::determineKey(TxCodec_t id, const char* name) const {
  // Entries without an identifier store -1, so looking up -1 would return the first of them
  // whatever its name. Such a request goes straight to the name.
  if (id != -1) {
    const uint32_t key = keyOfCoderCode(id);
    if (key != 0) {
      return key;
    }
  }
  return keyOfName(name);
}

bool RtpPayloadManager::isSupportedPayloadType(uint16_t payloadType) const {
  return keyOfPayloadType(payloadType) != 0;
}

bool RtpPayloadManager::isSupportedEncoder(TxCodec_t id) const {
  const auto found = firstWithCodecId(id);
  if (found == m_entries.end()) {
    g_logger->d(kLogTag, "isSupportedEncoder could not find a keyed entry for encoder %d", static_cast<int>(id));
    return false;
  }
  // The test goes by name alone, so an entry with this prefix is refused even when a module serves
  // it.
  if (hasPrefix(found->second.name, "ctMelpe")) {
    g_logger->d(kLogTag, "isSupportedEncoder failed for MELPe encoder %d", static_cast<int>(id));
    return false;
  }
  return true;
}

// ---- the factory ---------------------------------------------------------------

std::unique_ptr<IDecoder> RtpPayloadManager::getDecoderByKey(uint32_t key) const {
  const Entry_t* entry = key == 0 ? nullptr : findEntry(key);
  if (entry == nullptr) {
    return nullptr;
  }
  // This covers a map row without an identifier that no module has taken over.
  if (!entry->builtIn && entry->module == nullptr) {
    // Nobody serves the entry: the caller reports the failure.
    g_logger->d(kLogTag, "no decoder for external codec '%s'", entry->name.c_str());
    return nullptr;
  }
  // A built-in entry whose name the factory does not know gives null, and configure is skipped.
  std::unique_ptr<IDecoder> decoder =
      entry->builtIn ? makeBuiltInDecoder(entry->name) : std::make_unique<ExternalDecoder>(entry->module);
  if (decoder) {
    configure(*decoder, *entry);
  }
  return decoder;
}

std::unique_ptr<IDecoder> RtpPayloadManager::getDecoderByPayloadType(uint16_t payloadType) const {
  // An unknown payload type becomes key 0, which getDecoderByKey answers with null; the lookups by
  // name and by identifier rely on the same rule.
  return getDecoderByKey(keyOfPayloadType(payloadType));
}

std::unique_ptr<IDecoder> RtpPayloadManager::getDecoderByName(const char* name) const {
  return getDecoderByKey(keyOfName(name));
}

std::unique_ptr<IEncoder> RtpPayloadManager::getEncoderByKey(uint32_t key, bool allowDtx) const {
  const Entry_t* entry = key == 0 ? nullptr : findEntry(key);
  if (entry == nullptr) {
    return nullptr;
  }
  if (!entry->builtIn && entry->module == nullptr) {
    g_logger->d(kLogTag, "no encoder for external codec '%s'", entry->name.c_str());
    return nullptr;
  }
  // The DTX choice has an effect just for the built-in AMR-NB and Speex encoders; an external
  // encoder is not told of it.
  std::unique_ptr<IEncoder> encoder =
      entry->builtIn ? makeBuiltInEncoder(entry->name, allowDtx) : std::make_unique<ExternalEncoder>(entry->module);
  if (encoder) {
    configure(*encoder, *entry);
  }
  return encoder;
}

std::unique_ptr<IEncoder> RtpPayloadManager::getEncoderByCoderCode(TxCodec_t id, bool allowDtx) const {
  return getEncoderByKey(keyOfCoderCode(id), allowDtx);
}

std::unique_ptr<IEncoder> RtpPayloadManager::getEncoderByName(const char* name, bool allowDtx) const {
  return getEncoderByKey(keyOfName(name), allowDtx);
}

void RtpPayloadManager::configure(AudioEntity& codec, const Entry_t& entry) const {
  codec.setRtpPayloadType(entry.rtpPayloadType);
  // The policy is read anew for each codec made, so a later change of rate or channels does not
  // reach codecs already handed out. Without an engine the codec gets the default format.
  const int rate = m_engine ? m_engine->getAudioPolicy().internalRate : AudioEntity::kDefaultSamplingRate;
  const int channels = m_engine ? m_engine->getAudioPolicy().internalChannels : AudioEntity::kDefaultChannels;
  codec.setSamplingRate(rate);
  codec.setChannels(channels);
  codec.setPipelineFormat(rate, channels);
}
