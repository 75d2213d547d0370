// The application's request to bridge groups: what arrives on any member
// group is passed on to the others. Only ever read.
#pragma once

#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class Bridge : public ConfigurationObjectBase {
 public:
  std::string id;
  std::string name;
  // Member group ids; the engine checks their count, duplicates and loops,
  // comparing ids without regard to case.
  std::vector<std::string> groups;
  bool enabled = true;  // carried; nothing acts on it

  void clear();
  bool deserialize(const char* text);
};

void from_json(const nlohmann::json& j, Bridge& p);

}  // namespace ConfigurationObjects
