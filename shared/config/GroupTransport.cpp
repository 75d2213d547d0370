/*
 * Converts the group document's transport settings to and from JSON. Readers reset their target
 * before taking keys, so a second read into the same object does not mix with the first. Writers
 * replace the whole target with a new object that holds every key, defaults included.
 */
#include "shared/config/GroupTransport.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void GroupAppTransport::clear() { resetToDefaults(*this); }

void to_json(json& j, const GroupAppTransport& p) { j = json{{"enabled", p.enabled}, {"id", p.id}}; }

void from_json(const json& j, GroupAppTransport& p) {
  p.clear();
  getOptional("enabled", p.enabled, j, false);
  getOptional("id", p.id, j, EMPTY_STRING);
}

void TransportImpairment::clear() { resetToDefaults(*this); }

void to_json(json& j, const TransportImpairment& p) {
  j = json{{"applicationPercentage", p.applicationPercentage},
           {"jitterMs", p.jitterMs},
           {"lossPercentage", p.lossPercentage}};
}

// No range check is made here. With draws of 0 to 99, isDrawBelow turns a percentage of 100 or
// more into every packet and one of 0 or less into none.
void from_json(const json& j, TransportImpairment& p) {
  p.clear();
  getOptional("applicationPercentage", p.applicationPercentage, j, 0);
  getOptional("jitterMs", p.jitterMs, j, 0);
  getOptional("lossPercentage", p.lossPercentage, j, 0);
}

void PacketCapturer::clear() { resetToDefaults(*this); }

void to_json(json& j, const PacketCapturer& p) {
  j = json{{"enabled", p.enabled}, {"maxMb", p.maxMb}, {"filePrefix", p.filePrefix}};
}

void from_json(const json& j, PacketCapturer& p) {
  // Built once and only read; it keeps the 10 MB default in the class alone.
  static const PacketCapturer d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("maxMb", p.maxMb, j, d.maxMb);
  getOptional("filePrefix", p.filePrefix, j, EMPTY_STRING);
}

void GroupPriorityTranslation::clear() { resetToDefaults(*this); }

void to_json(json& j, const GroupPriorityTranslation& p) {
  j = json{{"rx", documentToJson(p.rx)}, {"tx", documentToJson(p.tx)}, {"priority", p.priority}};
}

void from_json(const json& j, GroupPriorityTranslation& p) {
  p.clear();
  // A missing "tx" throws after "rx" has been read, so the target is then half filled: new rx,
  // default tx, priority 0.
  getRequired("rx", p.rx, j);
  getRequired("tx", p.tx, j);
  getOptional("priority", p.priority, j, 0);
}

void to_json(json& j, const RtpPayloadTypeTranslation& p) {
  j = json{{"external", p.external}, {"halvex", p.halvex}};
}

void from_json(const json& j, RtpPayloadTypeTranslation& p) {
  p.external = 0;
  p.halvex = 0;
  getOptional("external", p.external, j, uint16_t{0});
  getOptional("halvex", p.halvex, j, uint16_t{0});
}

}  // namespace ConfigurationObjects
