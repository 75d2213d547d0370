// Audio devices that the engine policy names beside the platform's own.
#pragma once

#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Nothing is required and nothing is checked: identical or all-empty devices
// are kept as given.
class NamedAudioDevice : public ConfigurationObjectBase {
 public:
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string id;  // compared with a registry entry's hardware id
  std::string serialNumber;
  std::string type;
  std::string extra;
  bool isDefault = false;

  void clear();
};

void to_json(nlohmann::json& j, const NamedAudioDevice& p);
// A value that is not an object reads as a device of defaults.
void from_json(const nlohmann::json& j, NamedAudioDevice& p);

class EnginePolicyNamedAudioDevices : public ConfigurationObjectBase {
 public:
  std::vector<NamedAudioDevice> inputs;
  std::vector<NamedAudioDevice> outputs;

  void clear();
};

void to_json(nlohmann::json& j, const EnginePolicyNamedAudioDevices& p);
// Empties both lists, then reads each on its own: a list that is absent or
// not an array stays empty.
void from_json(const nlohmann::json& j, EnginePolicyNamedAudioDevices& p);

}  // namespace ConfigurationObjects
