// This node and its user: the identity the engine announces in presence.
#pragma once

#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class Identity : public ConfigurationObjectBase {
 public:
  // A GUID text; the engine keeps its own random id when this is empty or not
  // a GUID.
  std::string nodeId;
  std::string userId;
  std::string displayName;
  std::string avatar;  // opaque text

  void clear();
  // Documenting changes nothing, not even the flag.
  void initForDocumenting() override {}

  bool deserialize(const char* text);
  std::string serialize(int indent) const;
};

void to_json(nlohmann::json& j, const Identity& p);
// A key that is absent or not a string leaves its field empty.
void from_json(const nlohmann::json& j, Identity& p);

}  // namespace ConfigurationObjects
