/*
 * Converts one group's configuration between JSON text and a Group. deserialize() runs through a
 * shared helper to from_json, which clears the group, demands "type" and "id" and fills the other
 * fields with the document's values or defaults. serialize() ends in to_json, which writes the
 * bulk of the keys unconditionally and then adds the attached object, the RTP profile and the
 * relay keys as the group's state requires. rtpProfileWasRead links the two directions: reading
 * sets it and writing consults it.
 */
#include "shared/config/Group.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void Group::clear() { resetToDefaults(*this); }

bool Group::deserialize(const char* text) { return deserializeDocument(*this, text); }

std::string Group::serialize(int indent) const { return serializeDocument(*this, indent); }

// The relay keys: both when documenting; otherwise the cluster when it has
// entries, else the group's own list when that is not empty.
static void writeRelayKeys(json& j, const Group& p) {
  const bool documenting = p.isDocumenting();
  // Outside documenting, a cluster with two entries and an own list of three writes only
  // "nexpostCluster", so the own list does not survive writing and reading back. An empty cluster
  // is left out altogether, and if the own list is empty too, neither key appears.
  if (documenting || !p.nexpostCluster.nexposts.empty()) j["nexpostCluster"] = documentToJson(p.nexpostCluster);
  if (documenting || (p.nexpostCluster.nexposts.empty() && !p.nexposts.empty())) {
    j["nexposts"] = documentsToJson(p.nexposts);
  }
}

void to_json(json& j, const Group& p) {
  // This assignment replaces the whole of j, so the conditional keys have to be added after it.
  j = json{{"type", enumToJson(p.type)},
           {"bom", enumToJson(p.bom)},
           {"id", p.id},
           {"name", p.name},
           {"spokenName", p.spokenName},
           {"interfaceName", p.interfaceName},
           {"rx", documentToJson(p.rx)},
           {"tx", documentToJson(p.tx)},
           {"txOptions", documentToJson(p.txOptions)},
           {"txAudio", documentToJson(p.txAudio)},
           {"presence", documentToJson(p.presence)},
           {"cryptoPassword", p.cryptoPassword},
           {"alias", p.alias},
           {"audio", documentToJson(p.audio)},
           {"timeline", documentToJson(p.timeline)},
           {"blockAdvertising", p.blockAdvertising},
           {"source", p.source},
           {"maxRxSecs", p.maxRxSecs},
           {"enableMulticastFailover", p.enableMulticastFailover},
           {"multicastFailoverSecs", p.multicastFailoverSecs},
           {"rtcpPresenceRx", documentToJson(p.rtcpPresenceRx)},
           {"presenceGroupAffinities", p.presenceGroupAffinities},
           {"disablePacketEvents", p.disablePacketEvents},
           {"rfc4733RtpPayloadId", p.rfc4733RtpPayloadId},
           {"inboundRtpPayloadTypeTranslations", documentsToJson(p.inboundRtpPayloadTypeTranslations)},
           {"priorityTranslation", documentToJson(p.priorityTranslation)},
           {"stickyTidHangSecs", p.stickyTidHangSecs},
           {"anonymousAlias", p.anonymousAlias},
           {"lbCrypto", p.lbCrypto},
           {"appTransport", documentToJson(p.appTransport)},
           {"allowLoopback", p.allowLoopback},
           {"rangerPackets", documentToJson(p.rangerPackets)},
           {"txImpairment", documentToJson(p.txImpairment)},
           {"rxImpairment", documentToJson(p.rxImpairment)},
           {"specializerAffinities", p.specializerAffinities},
           {"securityLevel", p.securityLevel},
           {"ignoreSources", documentsToJson(p.ignoreSources)},
           {"languageCode", p.languageCode},
           {"synVoice", p.synVoice},
           {"rxCapture", documentToJson(p.rxCapture)},
           {"txCapture", documentToJson(p.txCapture)},
           {"blobRtpPayloadType", p.blobRtpPayloadType},
           {"inboundAliasGenerationPolicy", enumToJson(p.inboundAliasGenerationPolicy)},
           {"gateIn", documentToJson(p.gateIn)},
           {"ignoreAudioTraffic", p.ignoreAudioTraffic}};
  if (!p.attached.is_null()) j[HALVEX_CONFIGURATION_OBJECT_ATTACHED_OBJECT] = p.attached.get();
  // Keeps a document without "rtpProfile" without it when written back. Code that fills rtpProfile
  // by hand must also set rtpProfileWasRead, or the profile is written only when documenting.
  if (p.rtpProfileWasRead || p.isDocumenting()) j["rtpProfile"] = documentToJson(p.rtpProfile);
  writeRelayKeys(j, p);
}

void from_json(const json& j, Group& p) {
  // Built once, on the first call, and then shared by later reads as the source of fallbacks. It
  // must stay unmodified.
  static const Group d;
  // Also puts rtpProfileWasRead back to false. Nothing below does that, so without this call a
  // flag from an earlier read would survive a document that has no profile. Since it runs before
  // the required keys are checked, a failed read has already discarded the old contents of p.
  p.clear();
  getRequired("type", p.type, j);
  getOptional("bom", p.bom, j, Group::bomDefault);
  getRequired("id", p.id, j);
  getOptional("name", p.name, j);
  getOptional("spokenName", p.spokenName, j);
  getOptional("interfaceName", p.interfaceName, j);
  getOptional("rx", p.rx, j);
  getOptional("tx", p.tx, j);
  // Without the key, txOptions stay as clear() left them. The TTL is handed to the reader, so the
  // fallback for a group is chosen here.
  if (const json* options = findKey("txOptions", j)) {
    readNetworkTxOptions(*options, p.txOptions, NetworkTxOptions::DEFAULT_TTL);
  }
  getOptional("cryptoPassword", p.cryptoPassword, j);
  getOptional("alias", p.alias, j);
  getOptional("txAudio", p.txAudio, j);
  getOptional("presence", p.presence, j);
  // The own list and the cluster are both read, without regard to each other; the choice between
  // them is made only when writing.
  getOptional("nexposts", p.nexposts, j);
  getOptional("nexpostCluster", p.nexpostCluster, j);
  getOptional("audio", p.audio, j);
  getOptional("timeline", p.timeline, j);
  getOptional("blockAdvertising", p.blockAdvertising, j, d.blockAdvertising);
  getOptional("source", p.source, j);
  getOptional("maxRxSecs", p.maxRxSecs, j, d.maxRxSecs);
  getOptional("enableMulticastFailover", p.enableMulticastFailover, j, d.enableMulticastFailover);
  getOptional("multicastFailoverSecs", p.multicastFailoverSecs, j, d.multicastFailoverSecs);
  getOptional("rtcpPresenceRx", p.rtcpPresenceRx, j);
  getOptional("presenceGroupAffinities", p.presenceGroupAffinities, j);
  getOptional("disablePacketEvents", p.disablePacketEvents, j, d.disablePacketEvents);
  getOptional("rfc4733RtpPayloadId", p.rfc4733RtpPayloadId, j, d.rfc4733RtpPayloadId);
  getOptional("inboundRtpPayloadTypeTranslations", p.inboundRtpPayloadTypeTranslations, j);
  getOptional("priorityTranslation", p.priorityTranslation, j);
  getOptional("stickyTidHangSecs", p.stickyTidHangSecs, j, d.stickyTidHangSecs);
  getOptional("anonymousAlias", p.anonymousAlias, j);
  getOptional("lbCrypto", p.lbCrypto, j, d.lbCrypto);
  getOptional("appTransport", p.appTransport, j);
  getOptional("allowLoopback", p.allowLoopback, j, d.allowLoopback);
  // Read by hand instead of through getOptional because the group must remember whether the
  // profile was read. An exception is swallowed, so a bad profile does not stop the fields below
  // from loading.
  if (const json* profile = findKey("rtpProfile", j)) {
    try {
      from_json(*profile, p.rtpProfile);
      // Must come after from_json: if that throws, the flag stays false and, unless documenting,
      // the profile is not written back, whatever was left in it.
      p.rtpProfileWasRead = true;
    } catch (...) {
    }
  }
  getOptional("rangerPackets", p.rangerPackets, j);
  getOptional("txImpairment", p.txImpairment, j);
  getOptional("rxImpairment", p.rxImpairment, j);
  getOptional("specializerAffinities", p.specializerAffinities, j);
  getOptional("securityLevel", p.securityLevel, j, d.securityLevel);
  getOptional("ignoreSources", p.ignoreSources, j);
  getOptional("languageCode", p.languageCode, j);
  getOptional("synVoice", p.synVoice, j);
  getOptional("rxCapture", p.rxCapture, j);
  getOptional("txCapture", p.txCapture, j);
  getOptional("blobRtpPayloadType", p.blobRtpPayloadType, j, d.blobRtpPayloadType);
  getOptional("inboundAliasGenerationPolicy", p.inboundAliasGenerationPolicy, j, Group::iagpDefault);
  getOptional("gateIn", p.gateIn, j);
  getOptional("ignoreAudioTraffic", p.ignoreAudioTraffic, j, d.ignoreAudioTraffic);
  // clear() keeps the attached value, so a document without this key leaves the one from an
  // earlier read in place.
  if (const json* attached = findKey(HALVEX_CONFIGURATION_OBJECT_ATTACHED_OBJECT, j)) p.attached = *attached;
}

}  // namespace ConfigurationObjects
