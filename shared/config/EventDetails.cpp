/*
 * Turns the outcomes of group and bridge operations into JSON text for the application. Each
 * serializeWrapped passes its object and type name to a shared helper, which wraps the fields that
 * the matching to_json writes. There is no reading side.
 */
#include "shared/config/EventDetails.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

std::string GroupCreationDetail::serializeWrapped(int indent) const {
  return serializeWrappedDocument(*this, "GroupCreationDetail", indent);
}

void to_json(json& j, const GroupCreationDetail& p) { j = json{{"id", p.id}, {"status", enumToJson(p.status)}}; }

std::string GroupReconfigurationDetail::serializeWrapped(int indent) const {
  return serializeWrappedDocument(*this, "GroupReconfigurationDetail", indent);
}

// Status numbers are specific to each type: -3 is an invalid configuration here but an existing
// group in GroupCreationDetail. Readers need the envelope to tell them apart.
void to_json(json& j, const GroupReconfigurationDetail& p) {
  j = json{{"id", p.id}, {"status", enumToJson(p.status)}};
}

std::string GroupTxDetail::serializeWrapped(int indent) const {
  return serializeWrappedDocument(*this, "GroupTxDetail", indent);
}

void to_json(json& j, const GroupTxDetail& p) {
  j = json{{"id", p.id}, {"status", enumToJson(p.status)}, {"localPriority", p.localPriority}, {"txId", p.txId}};
  // A status has one value, so at most one of the two extra keys appears. With -6 the text has
  // "remotePriority" and no "nonFdxMsHangRemaining"; with tsStarted it has neither.
  if (p.status == GroupTxDetail::tsPriorityTooLow) j["remotePriority"] = p.remotePriority;
  if (p.status == GroupTxDetail::tsInHangTime) j["nonFdxMsHangRemaining"] = p.nonFdxMsHangRemaining;
}

std::string BridgeCreationDetail::serializeWrapped(int indent) const {
  return serializeWrappedDocument(*this, "BridgeCreationDetail", indent);
}

void to_json(json& j, const BridgeCreationDetail& p) { j = json{{"id", p.id}, {"status", enumToJson(p.status)}}; }

std::string GroupConnectionDetail::serializeWrapped(int indent) const {
  return serializeWrappedDocument(*this, "GroupConnectionDetail", indent);
}

std::string GroupConnectionDetail::reasonForCode(int32_t code) {
  // The position is the code: 0 gives "NoReason", 4 gives "GeneralDenial". Inserting a text in the
  // middle would shift the later ones.
  static const char* const reasons[] = {"NoReason", "NoLink", "Unregistered", "NotAllowed", "GeneralDenial"};
  // The cast keeps the comparison signed. With five texts, -1 and 5 both return an empty string.
  if (code < 0 || code >= static_cast<int32_t>(sizeof(reasons) / sizeof(reasons[0]))) return std::string();
  return reasons[code];
}

void to_json(json& j, const GroupConnectionDetail& p) {
  j = json{{"id", p.id},
           {"connectionType", enumToJson(p.connectionType)},
           {"peer", p.peer},
           {"asFailover", p.asFailover},
           {"reason", p.reason}};
}

}  // namespace ConfigurationObjects
