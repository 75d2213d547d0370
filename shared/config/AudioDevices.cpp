/*
 * Converts audio device records to and from JSON and to a one-line text for people to read.
 * Reading clears the record and then takes each key that is present, without judging the values.
 * The list type is only written, never read back, so it has a to_json but no from_json.
 */
#include "shared/config/AudioDevices.h"

#include <cstdio>

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void AudioDeviceDescriptor::clear() { resetToDefaults(*this); }

bool AudioDeviceDescriptor::deserialize(const char* text) { return deserializeDocument(*this, text); }

std::string AudioDeviceDescriptor::toString() const {
  char line[2048];
  // snprintf cuts the text to the array and still terminates it, so 2047 characters remain at
  // most. It returns the length the full text would have had: with 3000 characters in extra, n
  // exceeds 2047 and the shortened line is still returned. Since extra comes last, it is the first
  // to lose characters.
  const int n = std::snprintf(line, sizeof(line),
                              "deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, "
                              "isAdad=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, "
                              "isDefault=%d, type=%s, present=%d, extra=%s",
                              deviceId, samplingRate, channels, static_cast<int>(direction), boostPercentage,
                              isAdad ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(),
                              serialNumber.c_str(), isDefault ? 1 : 0, type.c_str(), present ? 1 : 0, extra.c_str());
  // A negative result means that formatting failed, and the array's content is then not to be
  // relied on.
  return n < 0 ? std::string() : std::string(line);
}

// The member present travels under the key "isPresent", here and in from_json, although toString
// labels it "present". Renaming one side alone would lose the flag on a round trip.
void to_json(json& j, const AudioDeviceDescriptor& p) {
  j = json{{"deviceId", p.deviceId},
           {"samplingRate", p.samplingRate},
           {"channels", p.channels},
           {"direction", enumToJson(p.direction)},
           {"boostPercentage", p.boostPercentage},
           {"isAdad", p.isAdad},
           {"name", p.name},
           {"manufacturer", p.manufacturer},
           {"model", p.model},
           {"hardwareId", p.hardwareId},
           {"serialNumber", p.serialNumber},
           {"isDefault", p.isDefault},
           {"type", p.type},
           {"extra", p.extra},
           {"isPresent", p.present}};
}

void from_json(const json& j, AudioDeviceDescriptor& p) {
  p.clear();
  getOptional("deviceId", p.deviceId, j, 0);
  getOptional("samplingRate", p.samplingRate, j, 0);
  getOptional("channels", p.channels, j, 0);
  getOptional("direction", p.direction, j, AudioDeviceDescriptor::dirUndefined);
  getOptional("boostPercentage", p.boostPercentage, j, 0);
  getOptional("isAdad", p.isAdad, j, false);
  getOptional("name", p.name, j);
  getOptional("manufacturer", p.manufacturer, j);
  getOptional("model", p.model, j);
  getOptional("hardwareId", p.hardwareId, j);
  getOptional("serialNumber", p.serialNumber, j);
  getOptional("isDefault", p.isDefault, j);
  getOptional("type", p.type, j);
  getOptional("extra", p.extra, j);
  getOptional("isPresent", p.present, j, false);
}

std::string ListOfAudioDeviceDescriptor::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const ListOfAudioDeviceDescriptor& p) { writeListDocument(j, p.list); }

}  // namespace ConfigurationObjects
