/*
 * Reads and writes four sections of the engine policy as JSON: default certificate, logging, time
 * lines and database. Each from_json first clears its target and then takes the keys one by one,
 * so reading into a used object leaves nothing of the previous document. Fallback values mostly
 * come from a freshly constructed object, which keeps the defaults in the header as their one
 * source. Nested certificates are converted by their own functions.
 */
#include "shared/config/EnginePolicyStorage.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void EnginePolicySecurity::clear() {
  certificate.clear();
  caCertificates.clear();
}

void to_json(json& j, const EnginePolicySecurity& p) {
  // Every inner brace must be a pair that starts with a string; nlohmann::json then builds an
  // object, otherwise an array.
  j = json{{"certificate", p.certificate}, {"caCertificates", p.caCertificates}};
}

void from_json(const json& j, EnginePolicySecurity& p) {
  p.clear();
  getOptional("certificate", p.certificate, j);
  getOptional("caCertificates", p.caCertificates, j);
}

void EnginePolicyLogging::clear() { resetToDefaults(*this); }

void to_json(json& j, const EnginePolicyLogging& p) {
  j = json{{"maxLevel", p.maxLevel}, {"enableSyslog", p.enableSyslog}};
}

void from_json(const json& j, EnginePolicyLogging& p) {
  const EnginePolicyLogging d;
  p.clear();
  // The fallback is 4, debug; a plain zero would mean fatal on this scale.
  getOptional("maxLevel", p.maxLevel, j, d.maxLevel);
  getOptional("enableSyslog", p.enableSyslog, j);
}

void EnginePolicyTimelines::clear() { resetToDefaults(*this); }

void to_json(json& j, const EnginePolicyTimelines& p) {
  j = json{{"enabled", p.enabled},
           {"storageRoot", p.storageRoot},
           {"maxStorageMb", p.maxStorageMb},
           {"maxEventAgeSecs", p.maxEventAgeSecs},
           {"maxEvents", p.maxEvents},
           {"groomingIntervalSecs", p.groomingIntervalSecs},
           {"security", p.security},
           {"autosaveIntervalSecs", p.autosaveIntervalSecs},
           {"disableSigningAndVerification", p.disableSigningAndVerification},
           {"ephemeral", p.ephemeral}};
}

void from_json(const json& j, EnginePolicyTimelines& p) {
  // Separate from p, so the fallbacks do not depend on what p held. Without "maxEvents" the result
  // is 1000.
  const EnginePolicyTimelines d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("storageRoot", p.storageRoot, j, EMPTY_STRING);
  // The default of 1024 stands for 1,024,000,000 bytes, given the unit of 1,000,000.
  getOptional("maxStorageMb", p.maxStorageMb, j, d.maxStorageMb);
  // The default 2592000 is 30 days of 86400 seconds.
  getOptional("maxEventAgeSecs", p.maxEventAgeSecs, j, d.maxEventAgeSecs);
  getOptional("groomingIntervalSecs", p.groomingIntervalSecs, j, d.groomingIntervalSecs);
  getOptional("autosaveIntervalSecs", p.autosaveIntervalSecs, j, d.autosaveIntervalSecs);
  getOptional("maxEvents", p.maxEvents, j, d.maxEvents);
  getOptional("security", p.security, j);
  getOptional("disableSigningAndVerification", p.disableSigningAndVerification, j, d.disableSigningAndVerification);
  getOptional("ephemeral", p.ephemeral, j, d.ephemeral);
}

void EnginePolicyDatabase::clear() { resetToDefaults(*this); }

void to_json(json& j, const EnginePolicyDatabase& p) {
  j = json{{"type", enumToJson(p.type)},
           {"fixedFileName", p.fixedFileName},
           {"forceMaintenance", p.forceMaintenance},
           {"reclaimSpace", p.reclaimSpace}};
}

void from_json(const json& j, EnginePolicyDatabase& p) {
  const EnginePolicyDatabase d;
  p.clear();
  // Falls back to dbtMemory, so a document with only "fixedFileName" does not select a file
  // database; it needs "type" 2 as well.
  getOptional("type", p.type, j, d.type);
  getOptional("fixedFileName", p.fixedFileName, j, EMPTY_STRING);
  getOptional("forceMaintenance", p.forceMaintenance, j, d.forceMaintenance);
  getOptional("reclaimSpace", p.reclaimSpace, j, d.reclaimSpace);
}

}  // namespace ConfigurationObjects
