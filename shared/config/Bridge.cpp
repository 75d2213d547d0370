/*
 * Reads a bridge request from JSON: deserialize parses the text, then from_json resets the object,
 * so a missing or unusable key ends at its default. Text that fails to parse changes nothing.
 */
#include "shared/config/Bridge.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void Bridge::clear() {
  id.clear();
  name.clear();
  groups.clear();
  enabled = true;
}

bool Bridge::deserialize(const char* text) { return deserializeDocument(*this, text); }

void from_json(const json& j, Bridge& p) {
  p.clear();
  getOptional("id", p.id, j, EMPTY_STRING);
  getOptional("name", p.name, j, EMPTY_STRING);
  getOptional("groups", p.groups, j);
  getOptional("enabled", p.enabled, j, true);
}

}  // namespace ConfigurationObjects
