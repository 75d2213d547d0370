/*
 * Converts the lists of named input and output audio devices, and the single devices in them, to
 * and from JSON. A device's missing texts become empty and its default mark becomes false, so
 * {"inputs": [{}]} still yields one input device.
 */
#include "shared/config/EnginePolicyNamedAudioDevices.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void NamedAudioDevice::clear() { resetToDefaults(*this); }

void to_json(json& j, const NamedAudioDevice& p) {
  j = json{{"name", p.name},
           {"manufacturer", p.manufacturer},
           {"model", p.model},
           {"id", p.id},
           {"serialNumber", p.serialNumber},
           {"type", p.type},
           {"extra", p.extra},
           {"isDefault", p.isDefault}};
}

void from_json(const json& j, NamedAudioDevice& p) {
  p.clear();
  getOptional("name", p.name, j, EMPTY_STRING);
  getOptional("manufacturer", p.manufacturer, j, EMPTY_STRING);
  getOptional("model", p.model, j, EMPTY_STRING);
  getOptional("id", p.id, j, EMPTY_STRING);
  getOptional("serialNumber", p.serialNumber, j, EMPTY_STRING);
  getOptional("type", p.type, j, EMPTY_STRING);
  getOptional("extra", p.extra, j, EMPTY_STRING);
  getOptional("isDefault", p.isDefault, j, false);
}

void EnginePolicyNamedAudioDevices::clear() {
  inputs.clear();
  outputs.clear();
}

void to_json(json& j, const EnginePolicyNamedAudioDevices& p) {
  j = json{{"inputs", p.inputs}, {"outputs", p.outputs}};
}

void from_json(const json& j, EnginePolicyNamedAudioDevices& p) {
  // Needed because both lists are read without a fallback: a document with just "outputs" would
  // otherwise leave the earlier inputs in place beside the new outputs.
  p.clear();
  getOptional("inputs", p.inputs, j);
  getOptional("outputs", p.outputs, j);
}

}  // namespace ConfigurationObjects
