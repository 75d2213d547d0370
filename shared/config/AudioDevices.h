// Audio devices: platform microphones and speakers, and devices the
// application provides and drives itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// One record of the engine's audio device registry. The document checks no
// range; the registry checks what it accepts from the application.
class AudioDeviceDescriptor : public ConfigurationObjectBase {
 public:
  enum Direction_t : int32_t { dirUndefined = 0, dirInput = 1, dirOutput = 2 };

  int32_t deviceId = 0;  // assigned by the registry
  int32_t samplingRate = 0;
  int32_t channels = 0;
  Direction_t direction = dirUndefined;
  int32_t boostPercentage = 0;
  bool isAdad = false;  // registered by the application
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string hardwareId;
  std::string serialNumber;
  bool isDefault = false;
  std::string type;
  std::string extra;
  bool present = false;  // "isPresent"

  void clear();
  bool deserialize(const char* text);
  // One line of at most 2047 characters.
  std::string toString() const override;
};

void to_json(nlohmann::json& j, const AudioDeviceDescriptor& p);
void from_json(const nlohmann::json& j, AudioDeviceDescriptor& p);

class ListOfAudioDeviceDescriptor : public ConfigurationObjectBase {
 public:
  std::vector<AudioDeviceDescriptor> list;

  // {"list":[...]}, no envelope.
  std::string serialize(int indent = -1) const;
};

void to_json(nlohmann::json& j, const ListOfAudioDeviceDescriptor& p);

}  // namespace ConfigurationObjects
