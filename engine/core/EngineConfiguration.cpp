// The engine's policy, identity and mission id: defaults, lower bounds,
// default certificates from the store, paths and the built-in payload map.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.h"
#include "engine/core/EngineDatabase.h"
#include "engine/core/MissionGenerator.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"
#include "shared/Utils.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"

namespace {

// Put before a store element's id, so that a certificate or key field holds a reference into the
// store instead of the material itself; the same id serves for both fields.
constexpr const char* kStoreReferencePrefix = "@certstore://";
// Looked up in the engine's own store for the policy, and in a caller's store by
// loadMissionCertificateFromStore when no element id is given.
constexpr const char* kEngineDefaultTag = "-enginedefault";
constexpr const char* kCaDefaultTag = "-cadefault";
constexpr const char* kNodeIdPlaceholder = "${node_id}";
constexpr const char* kDefaultDatabaseFileName = "halvex-engine.sqlite";
// What setMissionId stores for a null argument; an empty string is stored as it is.
constexpr const char* kNullMissionId = "{00000000-0000-0000-0000-000000000000}";
// Below a usable directory (or the temporary one) when a configured one is not.
constexpr const char* kDataSubPath = "/org.halvex/engine";
// The fallback for the timeline root, as kDataSubPath is for the data directory.
constexpr const char* kTimelineSubPath = "/org.halvex/engine/timelines";

// Every codec the engine knows with its number and payload type. Several
// codecs share a payload type; every row is kept.
constexpr const char* kBuiltInRtpMap = R"([
  {"halvexType": 1, "rtpPayloadType": 0, "name": "ctG711ulaw"},
  {"halvexType": 2, "rtpPayloadType": 8, "name": "ctG711alaw"},
  {"halvexType": 3, "rtpPayloadType": 3, "name": "ctGsm610"},
  {"halvexType": 4, "rtpPayloadType": 18, "name": "ctG729a"},
  {"halvexType": 5, "rtpPayloadType": 99, "name": "ctPcm"},
  {"halvexType": 10, "rtpPayloadType": 122, "name": "ctAmrNb4750"},
  {"halvexType": 11, "rtpPayloadType": 122, "name": "ctAmrNb5150"},
  {"halvexType": 12, "rtpPayloadType": 122, "name": "ctAmrNb5900"},
  {"halvexType": 13, "rtpPayloadType": 122, "name": "ctAmrNb6700"},
  {"halvexType": 14, "rtpPayloadType": 122, "name": "ctAmrNb7400"},
  {"halvexType": 15, "rtpPayloadType": 122, "name": "ctAmrNb7950"},
  {"halvexType": 16, "rtpPayloadType": 122, "name": "ctAmrNb10200"},
  {"halvexType": 17, "rtpPayloadType": 122, "name": "ctAmrNb12200"},
  {"halvexType": 20, "rtpPayloadType": 118, "name": "ctOpus6000"},
  {"halvexType": 21, "rtpPayloadType": 118, "name": "ctOpus8000"},
  {"halvexType": 22, "rtpPayloadType": 118, "name": "ctOpus10000"},
  {"halvexType": 23, "rtpPayloadType": 118, "name": "ctOpus12000"},
  {"halvexType": 24, "rtpPayloadType": 118, "name": "ctOpus14000"},
  {"halvexType": 25, "rtpPayloadType": 118, "name": "ctOpus16000"},
  {"halvexType": 26, "rtpPayloadType": 118, "name": "ctOpus18000"},
  {"halvexType": 27, "rtpPayloadType": 118, "name": "ctOpus20000"},
  {"halvexType": 28, "rtpPayloadType": 118, "name": "ctOpus22000"},
  {"halvexType": 29, "rtpPayloadType": 118, "name": "ctOpus24000"},
  {"halvexType": 30, "rtpPayloadType": 97, "name": "ctSpxNb2150"},
  {"halvexType": 31, "rtpPayloadType": 97, "name": "ctSpxNb3950"},
  {"halvexType": 32, "rtpPayloadType": 97, "name": "ctSpxNb5950"},
  {"halvexType": 33, "rtpPayloadType": 97, "name": "ctSpxNb8000"},
  {"halvexType": 34, "rtpPayloadType": 97, "name": "ctSpxNb11000"},
  {"halvexType": 35, "rtpPayloadType": 97, "name": "ctSpxNb15000"},
  {"halvexType": 36, "rtpPayloadType": 97, "name": "ctSpxNb18200"},
  {"halvexType": 37, "rtpPayloadType": 97, "name": "ctSpxNb24600"},
  {"halvexType": 40, "rtpPayloadType": 88, "name": "ctC2450"},
  {"halvexType": 41, "rtpPayloadType": 87, "name": "ctC2700"},
  {"halvexType": 42, "rtpPayloadType": 85, "name": "ctC21200"},
  {"halvexType": 43, "rtpPayloadType": 84, "name": "ctC21300"},
  {"halvexType": 44, "rtpPayloadType": 83, "name": "ctC21400"},
  {"halvexType": 45, "rtpPayloadType": 82, "name": "ctC21600"},
  {"halvexType": 46, "rtpPayloadType": 81, "name": "ctC22400"},
  {"halvexType": 47, "rtpPayloadType": 80, "name": "ctC23200"}
])";

std::string describeCertificate(const std::string& text) {
  return Crypto::getCertificateDescriptor(text.c_str(), Crypto::poApplication);
}

// A value below its bound is raised to the bound (or another replacement),
// with the line that says so.
template <typename T>
void raiseBelow(T& value, T bound, T replacement, ILogger::Level level, const char* line) {
  // A value equal to the bound is kept. The replacement may lie above the bound: with bound 1 and
  // replacement 10, a 0 becomes 10 while a 3 stays 3.
  if (value >= bound) {
    return;
  }
  value = replacement;
  // A null line makes the change silent, as for timelines.maxEvents.
  if (line == nullptr) {
    return;
  }
  // Any level but info is logged as an error. The replacement is passed even when the line has no
  // %d, since printf-style formatting ignores surplus arguments; the cast gives %d the int it
  // expects when T is int64_t.
  if (level == ILogger::info) {
    g_logger->i(Engine::kLogTag, line, static_cast<int>(replacement));
  } else {
    g_logger->e(Engine::kLogTag, line, static_cast<int>(replacement));
  }
}

}  // namespace

// Parsed anew at each call, so the caller gets a list of its own to keep or change.
std::vector<ConfigurationObjects::RtpMapEntry> Engine::builtInRtpMap() {
  return nlohmann::json::parse(kBuiltInRtpMap).get<std::vector<ConfigurationObjects::RtpMapEntry>>();
}

// ---- the policy --------------------------------------------------------------

bool Engine::setPolicy(const char* text) {
  logArguments("bool Engine::setPolicy(const char *)", "EnginePolicy", text);
  // Deserializes straight into m_policy, and the steps below then edit it in place; their order
  // matters, since several read what an earlier one wrote.
  if (!m_policy.deserialize(text)) {
    g_logger->f(kLogTag, "setPolicy failed to deserialize!");
    return false;
  }
  // Comes before assignTimelineSigningCertificate, which copies this certificate. It is the one
  // default that can fail the policy; a missing CA certificate does not.
  if (!assignDefaultCertificate()) {
    return false;
  }
  assignDefaultCaCertificate();
  applyPolicyBounds(m_policy);
  assignTimelineSigningCertificate();
  applyAudioFormat();
  // Must precede the database path and the timeline root, which are both built from the expanded
  // dataDirectory.
  prepareDataDirectory();
  m_database->setPath(chooseDatabasePath(m_policy.database, m_policy.dataDirectory));
  if (m_policy.timelines.enabled) {
    prepareTimelineRoot();
  }
  // With streaming disabled its values are left as configured, even out of range.
  if (m_policy.networking.npUdpStreaming.enabled) {
    applyUdpStreamingBounds();
  }
  buildAudioDeviceRegistry(true);
  // The built-in map replaces an empty one and is never merged: a policy that lists a single codec
  // keeps just that row. It is filled in before updateRtpPayloadMap so that the update finds it.
  if (m_policy.rtpMap.empty()) {
    m_policy.rtpMap = builtInRtpMap();
  }
  updateRtpPayloadMap();
  return true;
}

bool Engine::assignDefaultCertificate() {
  ConfigurationObjects::SecurityCertificate& certificate = m_policy.security.certificate;
  // One missing half is enough to replace both, so that certificate and key come from the same
  // store element and match. A policy that gives a certificate without a key therefore loses its
  // certificate when the store has a default.
  if ((certificate.certificate.empty() || certificate.key.empty()) && m_certStore != nullptr) {
    std::string id;
    // The id must not be empty: the bare prefix would otherwise count as a certificate and pass
    // the check below.
    if (m_certStore->getIdOfElementWithTag(kEngineDefaultTag, id) && !id.empty()) {
      certificate.certificate = kStoreReferencePrefix + id;
      certificate.key = kStoreReferencePrefix + id;
      g_logger->i(kLogTag, "using certstore -enginedefault '%s'", id.c_str());
    }
  }
  // Tested again because the store may be absent or have no element with the tag; the policy is
  // then refused.
  if (certificate.certificate.empty() || certificate.key.empty()) {
    g_logger->f(kLogTag, "no default security certificate and/or key provided");
    return false;
  }
  // The certificate is described in the log, the key is not mentioned.
  g_logger->i(kLogTag, "default security certificate:\n%s", describeCertificate(certificate.certificate).c_str());
  return true;
}

void Engine::assignDefaultCaCertificate() {
  std::vector<std::string>& authorities = m_policy.security.caCertificates;
  // The store's default is used when the policy names no authority at all; it is not added to a
  // configured list. Finding none leaves the list empty, without an error.
  if (authorities.empty() && m_certStore != nullptr) {
    std::string id;
    if (m_certStore->getIdOfElementWithTag(kCaDefaultTag, id) && !id.empty()) {
      authorities.push_back(kStoreReferencePrefix + id);
      g_logger->i(kLogTag, "using certstore -cadefault '%s'", id.c_str());
    }
  }
  for (const std::string& authority : authorities) {
    g_logger->i(kLogTag, "ca certificate:\n%s", describeCertificate(authority).c_str());
  }
}

// Sets lower bounds only; large values pass. Where bound and replacement are equal the value is
// clamped (jitterMinMs 15 becomes 20), where they differ it gets a default
// (latePacketSequenceRange 0 becomes 5, but 3 stays).
void Engine::applyPolicyBounds(ConfigurationObjects::EnginePolicy& policy) {
  using L = ILogger;
  auto& internals = policy.internals;
  auto& timelines = policy.timelines;
  auto& rtp = policy.networking.rtpProfile;
  auto& networking = policy.networking;
  raiseBelow(internals.stickyTidHangSecs, 1, 10, L::info, "assigning default stickyTidHangSecs to %d seconds");
  // The type is spelled out because the field is 64-bit and the literals are int, which would make
  // the deduction of T ambiguous. 2592000 is 30 * 24 * 3600 seconds.
  raiseBelow<int64_t>(timelines.maxEventAgeSecs, 1, 2592000, L::info, "assigning default timeline event age to 30 days");
  raiseBelow(timelines.maxEvents, 1, 1000, L::info, nullptr);
  // 1800 seconds are the 30 minutes of the line.
  raiseBelow<int64_t>(timelines.groomingIntervalSecs, 1, 1800, L::info,
                      "assigning default timeline grooming interval to 30 minutes");
  raiseBelow(rtp.jitterMinMs, 20, 20, L::error, "rtpJitterMinMs cannot be less than 20");
  raiseBelow(rtp.jitterMaxFactor, 1, 1, L::error, "rtpJitterMaxFactor cannot be less than 1");
  // Zero is a valid percentage and stays; a negative one becomes 10, not 0.
  raiseBelow(rtp.jitterTrimPercentage, 0, 10, L::error, "rtpJitterTrimPercentage cannot be less than 0");
  raiseBelow(rtp.jitterUnderrunReductionThresholdMs, 1500, 1500, L::error,
             "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500");
  raiseBelow(rtp.jitterUnderrunReductionAger, 1, 1, L::error, "rtpJitterUnderrunReductionAger cannot be less than 1");
  raiseBelow(rtp.latePacketSequenceRange, 1, 5, L::error,
             "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0");
  raiseBelow(rtp.latePacketTimestampRangeMs, 20, 20, L::error,
             "rtpProfile.latePacketTimestampRangeMs cannot be less than 20");
  raiseBelow(rtp.inboundProcessorInactivityMs, 250, 250, L::error,
             "rtpProfile.inboundProcessorInactivityMs cannot be less than 250");
  raiseBelow(networking.multicastRejoinSecs, 5, 5, L::error, "multicastRejoinSecs cannot be less than 5");
  raiseBelow(networking.nexpostRtTestIntervalMs, 5000, 5000, L::error,
             "nexpostRtTestIntervalMs cannot be less than 5000");
  // 0 would arm a timer that floods the engine queue.
  raiseBelow(internals.housekeeperIntervalMs, 100, 100, L::error, "housekeeperIntervalMs cannot be less than 100");
}

void Engine::assignTimelineSigningCertificate() {
  ConfigurationObjects::SecurityCertificate& signing = m_policy.timelines.security;
  // The whole certificate structure is copied when either half is missing, for the same reason as
  // with the default one: a key must belong to its certificate. This runs whether or not timelines
  // are enabled.
  if (signing.certificate.empty() || signing.key.empty()) {
    g_logger->d(kLogTag, "assigning default certificate for timeline signing");
    signing = m_policy.security.certificate;
  }
  g_logger->i(kLogTag, "timeline signing certificate:\n%s", describeCertificate(signing.certificate).c_str());
}

void Engine::applyAudioFormat() {
  auto& audio = m_policy.audio;
  // An unsupported rate is not rounded to the nearest one: 44100 and 7000 both become 16000.
  // Channels work alike, with 2 as the fallback.
  if (audio.internalRate != 8000 && audio.internalRate != 16000) {
    audio.internalRate = 16000;
  }
  if (audio.internalChannels != 1 && audio.internalChannels != 2) {
    audio.internalChannels = 2;
  }
  // The rate is 8000 or 16000 by now, so the division is exact and gives 8 or 16.
  g_logger->i(kLogTag, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
              audio.internalChannels == 2 ? "stereo" : "mono");
}

// The node id is filled in first and the result goes through the environment's placeholders. It
// uses the node id held at the time of the call, so an identity set before the policy is the one
// that shows in the paths.
std::string Engine::expandPathPlaceholders(const std::string& path) const {
  const std::string withNodeId = Utils::replaceString(path, kNodeIdPlaceholder, m_identity.nodeId);
  return Utils::replaceEnvPlaceHolders(withNodeId.c_str());
}

void Engine::prepareDataDirectory() {
  // A reference to the policy's own field: the expanded path replaces the configured text, and
  // later steps build on it.
  std::string& directory = m_policy.dataDirectory;
  directory = expandPathPlaceholders(directory);
  Utils::ensureDirectoryIsAvailable(directory, kDataSubPath);
  g_logger->i(kLogTag, "using '%s' as the engine root data directory", directory.c_str());
}

void Engine::prepareTimelineRoot() {
  std::string& root = m_policy.timelines.storageRoot;
  // With dataDirectory "/var/halvex" an empty root becomes "/var/halvex/timelines".
  if (root.empty()) {
    root = m_policy.dataDirectory + "/timelines";
  }
  // Needed for a configured root, which may hold placeholders of its own; the data directory's
  // were expanded earlier.
  root = expandPathPlaceholders(root);
  Utils::ensureDirectoryIsAvailable(root, kTimelineSubPath);
  g_logger->i(kLogTag, "using '%s' as the timeline persistence root ", root.c_str());
}

// Gives the name to open: a special name for the memory types, a path for a file. An unknown type
// falls to the default and keeps the database in memory.
std::string Engine::chooseDatabasePath(const ConfigurationObjects::EnginePolicyDatabase& database,
                                       const std::string& dataDirectory) {
  switch (database.type) {
    case ConfigurationObjects::dbtPagedMemory:
      return ":pagedmemory:";
    case ConfigurationObjects::dbtFile: {
      std::string name = database.fixedFileName.empty() ? kDefaultDatabaseFileName : database.fixedFileName;
      // A bare name goes below the data directory: "a.sqlite" becomes "/data/a.sqlite" for
      // "/data". A name with either kind of separator is taken as a path and left alone, even a
      // relative one such as "sub/a.sqlite".
      if (name.find_first_of("/\\") == std::string::npos) {
        name = dataDirectory + "/" + name;
      }
      return name;
    }
    default:
      return ":memory:";
  }
}

// Unlike raiseBelow, these ranges also have upper ends, and a value outside gets the default
// rather than the nearest end: a keepalive of 61 becomes 10, not 60.
void Engine::applyUdpStreamingBounds() {
  auto& streaming = m_policy.networking.npUdpStreaming;
  if (streaming.port < 0) {
    streaming.port = 0;
    g_logger->w(kLogTag, "invalid port for UDP streaming, defaulted to %d", streaming.port);
  }
  if (streaming.keepaliveIntervalSecs < 5 || streaming.keepaliveIntervalSecs > 60) {
    streaming.keepaliveIntervalSecs = 10;
    g_logger->w(kLogTag, "invalid kepalive time for UDP streaming, defaulted to %d", streaming.keepaliveIntervalSecs);
  }
  // The TTL is an eight-bit field in the IP header, hence 255; zero is refused as well.
  if (streaming.ttl < 1 || streaming.ttl > 255) {
    streaming.ttl = 64;
    g_logger->w(kLogTag, "invalid TTL for UDP streaming, defaulted to %d", streaming.ttl);
  }
}

// ---- identity and mission ----------------------------------------------------

void Engine::setUserIdentity(const char* text) {
  // Copied before deserialize overwrites the identity; it is the fallback for a node id that is
  // missing or malformed.
  const std::string kept = m_identity.nodeId;
  if (!m_identity.deserialize(text)) {
    // Drops the other fields too, so a text that fails to parse leaves an identity holding just
    // the earlier node id.
    m_identity.clear();
    g_logger->e(kLogTag, "invalid user identity json configuration");
  }
  // Covers both the cleared identity and a valid text that names no node id.
  if (m_identity.nodeId.empty()) {
    m_identity.nodeId = kept;
  }
  // Checks the text and writes its binary form to m_nodeId in one call.
  if (!Utils::nodeIdFromString(m_identity.nodeId.c_str(), &m_nodeId)) {
    g_logger->e(kLogTag, "invalid user identity nodeId - not a GUID - resetting to '%s'", kept.c_str());
    m_identity.nodeId = kept;
    // Derives m_nodeId again from the restored text, so that the two forms of the id agree.
    Utils::nodeIdFromString(m_identity.nodeId.c_str(), &m_nodeId);
  }
  advertiseNodeId();
}

void Engine::setMissionId(const char* text) {
  std::string missionId = text ? text : kNullMissionId;
  // The task owns a copy of the text, so it does not depend on the caller's pointer; m_missionId
  // is assigned inside the task.
  runAndWait("setMissionId", [this, missionId = std::move(missionId)] { m_missionId = missionId; });
}

std::string Engine::generateMission(const char* keyPhrase, int groupCount, const char* relayHost,
                                    const char* missionName, const char* storeFile, const char* storePassword,
                                    const char* elementId) {
  std::string certificate;
  std::string key;
  // Null and empty both mean the policy's own certificate and key, which may be store references
  // rather than PEM text.
  if (storeFile == nullptr || *storeFile == '\0') {
    certificate = m_policy.security.certificate.certificate;
    key = m_policy.security.certificate.key;
  } else {
    loadMissionCertificateFromStore(storeFile, storePassword, elementId, certificate, key);
  }
  std::string mission;
  // Also catches a failed store load, which reports nothing but leaves both strings empty. The
  // caller then gets an empty mission.
  if (certificate.empty() || key.empty()) {
    g_logger->e(kLogTag, "no certificate and/or key available for mission generation");
  } else {
    MissionGenerator generator;
    mission = generator.generateMission(keyPhrase, groupCount, relayHost, missionName, certificate.c_str(), key.c_str());
  }
  // Wipes this local copy of the key on both paths; the policy's own string is untouched.
  // OPENSSL_cleanse is used because a plain memset before the string dies could be optimised away.
  // An empty key is fine: key[0] is then the terminator and the size is 0.
  OPENSSL_cleanse(&key[0], key.size());
  return mission;
}

void Engine::loadMissionCertificateFromStore(const char* storeFile, const char* storePassword, const char* elementId,
                                             std::string& certificate, std::string& key) {
  // The results are the two strings: both filled, or both empty on any failure. This relies on the
  // caller passing them in empty, since the early returns do not touch them.
  CertStore store;
  if (!store.load(storeFile, storePassword ? storePassword : "")) {
    return;
  }
  std::string id = elementId ? elementId : "";
  if (id.empty()) {
    // The result is not tested here; an id still empty afterwards means that no element has the
    // tag.
    store.getIdOfElementWithTag(kEngineDefaultTag, id);
  }
  if (id.empty()) {
    return;
  }
  // The key is read only once the certificate was. If either fails both are dropped, so the caller
  // never sees one without the other.
  if (!store.loadCertificatePemIntoString(id.c_str(), certificate) ||
      !store.loadPrivateKeyPemIntoString(id.c_str(), key)) {
    // Must come before clear(), which sets the size to 0 and would leave nothing for the wipe to
    // cover.
    OPENSSL_cleanse(&key[0], key.size());
    certificate.clear();
    key.clear();
  }
}
