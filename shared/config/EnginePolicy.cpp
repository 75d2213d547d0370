/*
 * Loads and saves the engine's policy as one JSON object with a key per section. Reading parses
 * first, resets every section and then fills in what the text supplies, so one bad section does
 * not stop the others. Writing builds the whole object before turning it into text.
 */
#include "shared/config/EnginePolicy.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

// deserialize relies on this reset because its reads pass no default: a member left out here would
// carry its old value into a policy that lacks the key.
void EnginePolicy::clear() {
  dataDirectory.clear();
  security.clear();
  networking.clear();
  audio.clear();
  discovery.clear();
  logging.clear();
  internals.clear();
  timelines.clear();
  database.clear();
  namedAudioDevices.clear();
  externalCodecs.clear();
  rtpMap.clear();
}

bool EnginePolicy::deserialize(const char* text) {
  json j;
  if (!parseDocumentText(text, j)) return false;
  // Runs only after a successful parse, so bad text leaves the current policy in force. From here
  // the result is true whatever the sections hold; "{}" gives a policy of defaults.
  clear();
  // Each read is guarded on its own and starts from the section's defaults;
  // the lists are replaced only when they are arrays whose every element reads.
  getOptional("dataDirectory", dataDirectory, j);
  getOptional("security", security, j);
  getOptional("networking", networking, j);
  getOptional("audio", audio, j);
  getOptional("discovery", discovery, j);
  getOptional("logging", logging, j);
  getOptional("internals", internals, j);
  getOptional("timelines", timelines, j);
  getOptional("database", database, j);
  getOptional("namedAudioDevices", namedAudioDevices, j);
  getOptional("externalCodecs", externalCodecs, j);
  getOptional("rtpMap", rtpMap, j);
  return true;
}

std::string EnginePolicy::serialize(int indent) const {
  try {
    const json j{{"dataDirectory", dataDirectory},
                 {"security", security},
                 {"networking", networking},
                 {"audio", audio},
                 {"discovery", discovery},
                 {"logging", logging},
                 {"internals", internals},
                 {"timelines", timelines},
                 {"database", database},
                 {"namedAudioDevices", namedAudioDevices},
                 {"externalCodecs", externalCodecs},
                 {"rtpMap", rtpMap}};
    return dumpDocumentText(j, indent);
  } catch (...) {
    // One value that cannot be written costs the whole text, not just its section.
    return "{}";
  }
}

}  // namespace ConfigurationObjects
