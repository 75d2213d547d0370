/*
 * Reads and writes the identity document, four plain strings under keys of the same names. Reading
 * clears first, so a key left out of new text cannot keep its earlier value. The node id is not
 * checked for GUID form here.
 */
#include "shared/config/Identity.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void Identity::clear() {
  nodeId.clear();
  userId.clear();
  displayName.clear();
  avatar.clear();
}

bool Identity::deserialize(const char* text) { return deserializeDocument(*this, text); }

std::string Identity::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const Identity& p) {
  j = json{{"nodeId", p.nodeId}, {"userId", p.userId}, {"displayName", p.displayName}, {"avatar", p.avatar}};
}

void from_json(const json& j, Identity& p) {
  p.clear();
  getOptional("nodeId", p.nodeId, j);
  getOptional("userId", p.userId, j);
  getOptional("displayName", p.displayName, j);
  getOptional("avatar", p.avatar, j);
}

}  // namespace ConfigurationObjects
