// Configuration, reconfiguration, the rules document, encryption, packet
// captures and housekeeping.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "engine/audio/AudioGate.h"
#include "engine/audio/AudioInput.h"
#include "engine/audio/AudioOutput.h"
#include "engine/groups/Group.h"
#include "engine/groups/GroupConnections.h"
#include "engine/groups/GroupEncryption.h"
#include "engine/groups/GroupReceiver.h"
#include "engine/groups/GroupTransmitter.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/TalkerSet.h"
#include "shared/crypto/Random.h"
#include "shared/log/Logger.h"
#include "shared/net/PacketCapturer.h"
#include "shared/timeline/Timeline.h"
#include "shared/utils/Files.h"

using ConfigurationObjects::GroupCreationDetail;
using ConfigurationObjects::GroupReconfigurationDetail;

namespace {

// 10, 20 and 60 pass, 5 and 25 do not. The lower bound is needed because 0 and -10 also leave no
// remainder.
bool isFramingValid(int32_t framingMs) { return framingMs >= 10 && framingMs % 10 == 0; }

// A text member, empty when absent or of another kind.
std::string textMember(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

// The return value alone tells success. The status then stays csUndefined, unless a missing input
// left csInputDeviceFailure in it; on failure it is overwritten with the code of the step that
// refused. The document must not be null.
bool Group::configure(const ConfigurationObjects::Group* document, CreationStatus_t* status) {
  *status = GroupCreationDetail::csUndefined;
  const Result configured = takeDocument(*document, status);
  if (!configured) {
    g_logger->e(kLogTag, "%s", configured.message().c_str());
    *status = static_cast<CreationStatus_t>(configured.code());
  }
  return configured.isOk();
}

// A failure's code is the creation status it stands for.
Result Group::takeDocument(const ConfigurationObjects::Group& document, CreationStatus_t* status) {
  // The profile goes in ahead of the rest of the document so that rtpReset runs with the new one.
  // A document refused by the transport check below has therefore already changed the profile and
  // reset RTP, while the rest of m_config is still the old one.
  m_config.rtpProfile = document.rtpProfile;
  rtpReset();

  if (document.appTransport.enabled && document.appTransport.id.empty()) {
    return Result::failure(GroupCreationDetail::csInvalidAppTransport,
                           "configure: app transport id '" + document.appTransport.id + "' is not valid");
  }

  copyIdentityIntoDescriptor();
  // From here on the steps work on the group's own copy, which they also correct; the caller's
  // document stays as it was passed.
  m_config = document;

  // Encryption reads its password from m_config, so it follows the copy. It precedes the devices
  // so that a crypto failure ends configuration before any device has been created.
  const Result encryption = setUpEncryptionState();
  if (!encryption) {
    return Result::failure(GroupCreationDetail::csCryptoFailure, encryption.message());
  }

  fixUpDocument();
  refreshPlaybackSettings();
  if (m_config.type == ConfigurationObjects::Group::gtAudio) {
    // The status pointer goes along because a missing input is reported through it while the
    // result is still ok; only the output's failure comes back as a failed result.
    const Result devices = createAudioDevices(status);
    if (!devices) {
      return devices;
    }
  }
  allocateGroupTimeline();

  // The engine's policy outranks the document: failover is switched off in the group's copy with a
  // warning, and configuration still succeeds.
  if (m_config.enableMulticastFailover && m_engine->getPolicy().networking.preventMulticastFailover) {
    g_logger->w(kLogTag,
                "configure: multicast failover disabled due to engine policy preventMulticastFailover setting");
    m_config.enableMulticastFailover = false;
  }

  convertIgnoreSources();
  createInputGate();
  return Result::ok();
}

// The descriptor is filled from the engine's node id and identity, not from the group's document,
// so it can run before m_config is replaced. Only these four fields are written; the descriptor's
// others keep their values.
void Group::copyIdentityIntoDescriptor() {
  const ConfigurationObjects::Identity& identity = m_engine->getIdentity();
  std::string nodeId;
  Utils::stringFromNodeId(&m_engine->getNodeId(), &nodeId);
  ConfigurationObjects::PresenceDescriptor& own = m_presence->ownDescriptor();
  own.identity.nodeId = nodeId;
  own.identity.displayName = identity.displayName;
  own.identity.userId = identity.userId;
  own.identity.avatar = identity.avatar;
}

// The header bursts without the header extension, and a framing the
// encoders can make.
void Group::fixUpDocument() {
  ConfigurationObjects::TxAudio& tx = m_config.txAudio;
  if (tx.noHdrExt) {
    tx.trailingHeaderBurst = 0;
    tx.initialHeaderBurst = 0;
  }
  // The framing matters only to an audio group that transmits with an encoder, so other groups
  // keep whatever value they were given. A bad value is replaced, not rounded: 25 becomes 10, not
  // 20 or 30, and 20 stays.
  if (m_config.type == ConfigurationObjects::Group::gtAudio && tx.enabled && tx.encoderKey != 0 &&
      !isFramingValid(tx.framingMs)) {
    tx.framingMs = 10;
  }
}

// A missing input is not a failure: the line is out, the status says -7 and
// configuration goes on.
Result Group::createAudioDevices(CreationStatus_t* status) {
  const ConfigurationObjects::Audio& audio = m_config.audio;
  // Both the document and the engine must allow audio. Without either, the group gets no devices
  // and this still succeeds.
  const bool audioOn = audio.enabled && isAudioEnabledByEngine();
  // An input is created only for a group that can send: transmission enabled and an encoder
  // chosen. A listening group gets just its output.
  if (m_config.txAudio.enabled && m_config.txAudio.encoderKey != 0 && audioOn) {
    AudioInput* const input = m_engine->createAudioInput(audio.inputId);
    if (input != nullptr) {
      m_micInput = ReferenceHandle<AudioInput>(input);
    } else {
      g_logger->e(kLogTag, "configure: cannot create an input instance for device %d", audio.inputId);
      *status = GroupCreationDetail::csInputDeviceFailure;
    }
  }
  if (audioOn) {
    // Unlike the input, the output is required once audio is on, and its failure ends
    // configuration.
    AudioOutput* const output = m_engine->createAudioOutput(audio.outputId);
    if (output == nullptr) {
      return Result::failure(GroupCreationDetail::csOutputDeviceFailure,
                             "configure: cannot create an output instance for device " +
                                 std::to_string(audio.outputId));
    }
    m_output = ReferenceHandle<AudioOutput>(output);
  }
  return Result::ok();
}

void Group::allocateGroupTimeline() {
  if (!m_config.timeline.enabled) {
    return;
  }
  // The engine may hand out no timeline although the document asks for one. The group then works
  // without recording, so m_timeline can be null even when the document has the timeline enabled.
  m_timeline = m_engine->allocateTimeline(m_id, m_config.name);
  if (!m_timeline) {
    g_logger->w(kLogTag,
                "configure: timeline recording enabled but no timeline object available (likely disabled in "
                "engine policy)");
  }
}

// Empty texts leave their 16-byte forms as they were.
void Group::convertIgnoreSources() {
  // The loop takes a non-const reference because the converted bytes are stored next to their
  // texts in m_config.
  for (ConfigurationObjects::Source& source : m_config.ignoreSources) {
    if (!source.nodeId.empty()) {
      Utils::guidFromString(source.nodeId.c_str(), source.nodeIdBytes.bytes);
    }
    if (!source.alias.empty()) {
      source.aliasBytes = aliasFromString(source.alias);
    }
  }
}

// The gate's arguments are not in the document's order.
void Group::createInputGate() {
  const ConfigurationObjects::AudioGate& gate = m_config.gateIn;
  if (!gate.enabled) {
    return;
  }
  m_gate = std::make_unique<AudioUtils::AudioGate>(gate.useVad, gate.windowMin, gate.windowMax, gate.coefficient,
                                                   gate.hangMs, m_engine->getClock());
  // What the transmitter remembers was decided before this gate existed, so it is dropped and the
  // new gate starts without an earlier verdict.
  m_transmitter->forgetGateResult();
}

// Changes devices only: nothing of the document is copied into m_config. The work has two phases,
// taking every requested device and then installing them, so a failure leaves the group with the
// devices it had. A document that asks for no change succeeds with rsOk.
bool Group::reconfigure(const ConfigurationObjects::Group* document, ReconfigurationStatus_t* status) {
  *status = GroupReconfigurationDetail::rsUndefined;
  ReferenceHandle<AudioInput> newInput;
  ReferenceHandle<AudioOutput> newOutput;
  const Result taken = takeNewDevices(*document, newInput, newOutput);
  if (!taken) {
    g_logger->e(kLogTag, "%s", taken.message().c_str());
    *status = static_cast<ReconfigurationStatus_t>(taken.code());
    // Only the input can need giving back: the output is taken last, and nothing can fail after
    // it.
    if (newInput) {
      m_engine->destroyAudioInput(newInput.get());
    }
    return false;
  }
  if (newInput) {
    installInput(newInput.get());
  }
  if (newOutput) {
    installOutput(newOutput.get());
  }
  *status = GroupReconfigurationDetail::rsOk;
  return true;
}

// Both devices are taken before either is installed, so a refusal of the
// output cannot strand a new input: the caller gives back what was taken.
// A failure's code is the reconfiguration status it stands for.
Result Group::takeNewDevices(const ConfigurationObjects::Group& document, ReferenceHandle<AudioInput>& newInput,
                             ReferenceHandle<AudioOutput>& newOutput) {
  // A negative id means that device stays as it is, so input -1 with output 4 changes the output
  // alone. Whether an input is wanted is read from the new document, while checkDeviceChange
  // judges by the configuration in force.
  const bool inputChange = document.txAudio.enabled && document.audio.inputId >= 0;
  const bool outputChange = document.audio.outputId >= 0;
  if (inputChange) {
    // The check comes before the creation, so a change that is not allowed creates nothing.
    const Result allowed = checkDeviceChange(true);
    if (!allowed) {
      return allowed;
    }
    AudioInput* const input = m_engine->createAudioInput(document.audio.inputId);
    if (input == nullptr) {
      return Result::failure(GroupReconfigurationDetail::rsInputDeviceFailure,
                             "reconfigure: cannot create an input instance for device " +
                                 std::to_string(document.audio.inputId));
    }
    newInput = ReferenceHandle<AudioInput>(input);
  }
  if (outputChange) {
    // If this or the creation below fails, newInput may already hold a device; it stays in the
    // caller's handle for the caller to give back.
    const Result allowed = checkDeviceChange(false);
    if (!allowed) {
      return allowed;
    }
    AudioOutput* const output = m_engine->createAudioOutput(document.audio.outputId);
    if (output == nullptr) {
      return Result::failure(GroupReconfigurationDetail::rsOutputDeviceFailure,
                             "reconfigure: cannot create an output instance for device " +
                                 std::to_string(document.audio.outputId));
    }
    newOutput = ReferenceHandle<AudioOutput>(output);
  }
  return Result::ok();
}

// Judges by the current m_config and reports the first rule that fails, in the order group type,
// audio enablement, transmission. Running transmission bars only a change of input; the output may
// change in the middle of one.
Result Group::checkDeviceChange(bool inputChange) const {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    return Result::failure(GroupReconfigurationDetail::rsNotAnAudioGroup,
                           "reconfigure: cannot change audio device for a non-audio group");
  }
  if (!m_config.audio.enabled || !isAudioEnabledByEngine()) {
    return Result::failure(GroupReconfigurationDetail::rsAudioDisabled,
                           "reconfigure: cannot change audio device due to audio enablement");
  }
  if (inputChange && isTransmitting()) {
    return Result::failure(GroupReconfigurationDetail::rsInputChangeWhileTransmitting,
                           "reconfigure: cannot change input device while transmitting");
  }
  return Result::ok();
}

// The old device is given back to the engine while m_micInput still refers to it, and only then is
// the handle replaced. reconfigure's own handle holds the new device until this one does.
void Group::installInput(AudioInput* input) {
  if (m_micInput) {
    m_engine->destroyAudioInput(m_micInput.get());
  }
  m_micInput = ReferenceHandle<AudioInput>(input);
}

// The talkers move from the old output to the new one.
void Group::installOutput(AudioOutput* output) {
  if (m_output) {
    // The talkers leave the old output before it is given back, so it is not destroyed with them
    // still registered. Without an old output there is nothing to leave, and the talkers are just
    // registered with the new one.
    unregisterInboundSources(m_output.get());
    m_engine->destroyAudioOutput(m_output.get());
  }
  m_output = ReferenceHandle<AudioOutput>(output);
  registerInboundSources(m_output.get());
}

// Returns true whatever it is given. Null, unreadable text, a document that is not an object, or
// one without an rxVolumePercs array leaves the present levels alone.
bool Group::setRules(const char* json) {
  // The last argument turns parse exceptions off: bad text, and the empty text used for null,
  // gives a discarded value that fails the object test below.
  const nlohmann::json rules = nlohmann::json::parse(json != nullptr ? json : "", nullptr, false);
  if (!rules.is_object()) {
    return true;
  }
  const auto member = rules.find("rxVolumePercs");
  if (member == rules.end() || !member->is_array()) {
    return true;
  }
  // Clearing waits until an array has been found. The new list then replaces the old one as a
  // whole, so an empty array removes every rule.
  m_talkers->levels().clearRules();
  for (const nlohmann::json& entry : *member) {
    if (!entry.is_object()) {
      continue;
    }
    const std::string alias = textMember(entry, "alias");
    const std::string nodeId = textMember(entry, "nodeId");
    const auto levelMember = entry.find("level");
    // A missing level, or one that is not an integer, counts as 100: the text "50" and the number
    // 50.5 both do. The range is not checked here.
    const int level =
        levelMember != entry.end() && levelMember->is_number_integer() ? levelMember->get<int>() : 100;
    // 100 needs no rule since the old ones were just cleared, so such an entry puts its talker
    // back to having none.
    if (level == 100) {
      continue;
    }
    // The alias wins when an entry has both, and its node id is then ignored. An entry with
    // neither sets nothing.
    if (!alias.empty()) {
      m_talkers->levels().setAliasLevel(aliasFromString(alias), level);
      g_logger->d(kLogTag, "set rxVolumePerc of %d for alias '%s'", level, alias.c_str());
    } else if (!nodeId.empty()) {
      _HalvexNodeId_t id;
      if (Utils::nodeIdFromString(nodeId.c_str(), &id)) {
        m_talkers->levels().setNodeIdLevel(id, level);
        g_logger->d(kLogTag, "set rxVolumePerc of %d for nodeId '%s'", level, nodeId.c_str());
      } else {
        // A node id that cannot be read costs only its own entry; the remaining ones are still
        // applied.
        g_logger->e(kLogTag, "invalid node id '%s' in rxVolumePercs", nodeId.c_str());
      }
    }
  }
  return true;
}

// Logs the failure itself. takeDocument calls setUpEncryptionState directly instead, because
// configure logs the message it passes on and the line would otherwise appear twice.
bool Group::setupEncryption() {
  const Result result = setUpEncryptionState();
  if (!result) {
    g_logger->e(kLogTag, "%s", result.message().c_str());
  }
  return result.isOk();
}

// The message is the whole line, with the group's address.
Result Group::setUpEncryptionState() {
  const Result result = m_encryption->setUp(m_config.cryptoPassword, m_config.lbCrypto,
                                            m_engine->getPolicy().security.certificate);
  if (result) {
    return result;
  }
  // With 64-bit pointers printed as 0x and up to 16 digits, the text takes 18 + 3 characters and
  // its terminator, 22 of the 32 bytes; snprintf would cut anything longer.
  char address[32];
  std::snprintf(address, sizeof(address), "{%p} ", static_cast<void*>(this));
  return Result::failure(result.code(), address + result.message());
}

void Group::clearEncryption() { m_encryption->clear(); }

Crypto::Transformer* Group::getEncryptor() const { return m_encryption->encryptor(); }
Crypto::Transformer* Group::getDecryptor() const { return m_encryption->decryptor(); }
const uint8_t* Group::getIvPool() const { return m_encryption->ivPool(); }
size_t Group::getIvPoolLength() const { return m_encryption->ivPoolLength(); }

void Group::openCappers() {
  if (!m_config.rxCapture.enabled && !m_config.txCapture.enabled) {
    return;
  }
  std::string path;
  if (!PCapper::capturePath(m_engine->getPolicy().dataDirectory, m_id, "", &path)) {
    return;
  }
  // The file name passed above is empty, so the path ends with the directory's separator. It is
  // cut off here because openCapper adds its own.
  const std::string directory = path.substr(0, path.size() - 1);
  std::string made = directory;
  // A directory that cannot be made falls back elsewhere; captures go
  // nowhere but where they were asked for.
  if (!Utils::ensureDirectoryIsAvailable(made, "") || made != directory) {
    g_logger->e(kLogTag, "cannot make packet capture directory '%s'", directory.c_str());
    return;
  }
  if (m_config.rxCapture.enabled) {
    // A capture that could not be opened arrives as null, which leaves the group without it and
    // does not stop the transmit capture from being tried.
    m_receiver->arrival().setRxCapture(std::unique_ptr<PCapper>(openCapper(directory, "rx", m_config.rxCapture.maxMb, "rx")));
  }
  if (m_config.txCapture.enabled) {
    m_txCapture.reset(openCapper(directory, "tx", m_config.txCapture.maxMb, "tx"));
  }
}

// The caller owns the returned object and must wrap it at once, as both calls in openCappers do.
// On failure the result is null and the local unique_ptr frees the unopened one.
PCapper* Group::openCapper(const std::string& directory, const char* fileName, uint32_t maxMb, const char* kind) {
  const std::string path = directory + "/" + fileName + ".pcap";
  auto capper = std::make_unique<PCapper>();
  if (!capper->open(path.c_str(), true, maxMb)) {
    g_logger->e(kLogTag, "cannot open %s packet capture file '%s'", kind, path.c_str());
    return nullptr;
  }
  g_logger->i(kLogTag, "{%p} capturing %s to '%s'", static_cast<void*>(this), kind, path.c_str());
  return capper.release();
}

// The reader threads write the receive capture under its lock, so it is
// taken out under the lock and closed after.
void Group::closeCappers() {
  std::unique_ptr<PCapper> rx = m_receiver->arrival().takeRxCapture();
  rx.reset();
  m_txCapture.reset();
}

// One reading of the clock serves every step, so all ages are judged against the same moment.
// Failover and the stale caches are looked after for every group type, presence and RTCP expiry
// only for their own.
void Group::performHousekeeping() {
  const uint64_t now = nowMs();
  m_connections->housekeepFailover(now);
  if (m_config.type == ConfigurationObjects::Group::gtPresence) {
    m_presence->housekeep(now);
  }
  if (m_config.type == ConfigurationObjects::Group::gtAudio) {
    m_receiver->expireRtcpPresence(now);
  }
  dropStaleCaches(now);
}
