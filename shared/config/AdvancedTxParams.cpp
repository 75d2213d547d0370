/*
 * Converts the transmission request and its nested audio source to and from JSON. The member
 * functions hand over to the shared document helpers, and the field mapping sits in the to_json
 * and from_json pairs, which nlohmann::json finds by argument type. Both readers clear the object
 * first, so nothing from an earlier document survives in a reused one.
 */
#include "shared/config/AdvancedTxParams.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void TxAudioUri::clear() {
  uri.clear();
  repeatCount = 0;
}

void to_json(json& j, const TxAudioUri& p) { j = json{{"uri", p.uri}, {"repeatCount", p.repeatCount}}; }

void from_json(const json& j, TxAudioUri& p) {
  p.clear();
  getOptional("uri", p.uri, j, EMPTY_STRING);
  getOptional("repeatCount", p.repeatCount, j, 0);
}

void AdvancedTxParams::clear() { resetToDefaults(*this); }

bool AdvancedTxParams::deserialize(const char* text) { return deserializeDocument(*this, text); }

std::string AdvancedTxParams::serialize(int indent) const { return serializeDocument(*this, indent); }

// Fields at their defaults are written too: an unset audio source appears as an object with an
// empty uri and repeatCount 0. The keys must stay equal to those in from_json.
void to_json(json& j, const AdvancedTxParams& p) {
  j = json{{"flags", p.flags},
           {"priority", p.priority},
           {"subchannelTag", p.subchannelTag},
           {"includeNodeId", p.includeNodeId},
           {"alias", p.alias},
           {"muted", p.muted},
           {"txId", p.txId},
           {"audioUri", p.audioUri},
           {"aliasSpecializer", p.aliasSpecializer},
           {"receiverRxMuteForAliasSpecializer", p.receiverRxMuteForAliasSpecializer}};
}

void from_json(const json& j, AdvancedTxParams& p) {
  // A default-constructed object supplies the fallbacks, so the header's initializers remain the
  // single place where defaults are set.
  const AdvancedTxParams d;
  p.clear();
  getOptional("flags", p.flags, j, d.flags);
  getOptional("priority", p.priority, j, d.priority);
  getOptional("subchannelTag", p.subchannelTag, j, d.subchannelTag);
  getOptional("includeNodeId", p.includeNodeId, j, d.includeNodeId);
  getOptional("alias", p.alias, j, d.alias);
  getOptional("muted", p.muted, j, d.muted);
  getOptional("txId", p.txId, j, d.txId);
  getOptional("audioUri", p.audioUri, j);
  getOptional("aliasSpecializer", p.aliasSpecializer, j, d.aliasSpecializer);
  getOptional("receiverRxMuteForAliasSpecializer", p.receiverRxMuteForAliasSpecializer, j,
              d.receiverRxMuteForAliasSpecializer);
}

}  // namespace ConfigurationObjects
