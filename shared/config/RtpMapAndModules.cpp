/*
 * Reads and writes the rows of the RTP payload map and the external codec modules. The readers
 * clear their object first and then fill it from optional members.
 */
#include "shared/config/RtpMapAndModules.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void RtpMapEntry::clear() {
  name.clear();
  // Both numbers return to -1 because 0 is a real RTP payload type (PCMU) and could not mark a
  // missing one.
  halvexType = -1;
  rtpPayloadType = -1;
}

void to_json(json& j, const RtpMapEntry& p) {
  j = json{{"name", p.name}, {"halvexType", p.halvexType}, {"rtpPayloadType", p.rtpPayloadType}};
}

void from_json(const json& j, RtpMapEntry& p) {
  p.clear();
  getOptional("name", p.name, j, EMPTY_STRING);
  getOptional("halvexType", p.halvexType, j, -1);
  getOptional("rtpPayloadType", p.rtpPayloadType, j, -1);
}

void ExternalModule::clear() {
  name.clear();
  file.clear();
  configuration.reset();
}

std::string ExternalModule::configurationText() const {
  if (configuration.is_null()) return "null";
  try {
    return dumpDocumentText(configuration.get(), -1);
  } catch (...) {
    // Only a value set in code can hold text that is not UTF-8.
    return "null";
  }
}

void to_json(json& j, const ExternalModule& p) {
  j = json{{"name", p.name}, {"file", p.file}};
  if (!p.configuration.is_null()) j["configuration"] = p.configuration.get();
}

void from_json(const json& j, ExternalModule& p) {
  p.clear();
  getOptional("name", p.name, j, EMPTY_STRING);
  getOptional("file", p.file, j, EMPTY_STRING);
  // An absent key leaves the null that clear() set, and an explicit null reads the same way, so
  // to_json omits the member in both cases.
  if (const json* configuration = findKey("configuration", j)) p.configuration = *configuration;
}

}  // namespace ConfigurationObjects
