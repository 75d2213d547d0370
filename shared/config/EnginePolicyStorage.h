// The engine policy's default certificate ("security"), "logging", time-line
// ("timelines") and "database" sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/SecurityCertificate.h"

namespace ConfigurationObjects {

class EnginePolicySecurity : public ConfigurationObjectBase {
 public:
  // Given to every relay entry, discovery method and time line that names no
  // certificate of its own. Holds a private key: never log it.
  SecurityCertificate certificate;
  std::vector<std::string> caCertificates;  // same text forms as a certificate

  void clear();
};

void to_json(nlohmann::json& j, const EnginePolicySecurity& p);
// Empties everything first, so no earlier key survives a read.
void from_json(const nlohmann::json& j, EnginePolicySecurity& p);

// Kept with the policy; the logger's level and platform output come from the
// environment and the exported calls instead.
class EnginePolicyLogging : public ConfigurationObjectBase {
 public:
  int32_t maxLevel = 4;  // 0 fatal .. 4 debug
  bool enableSyslog = false;

  void clear();
};

void to_json(nlohmann::json& j, const EnginePolicyLogging& p);
void from_json(const nlohmann::json& j, EnginePolicyLogging& p);

class EnginePolicyTimelines : public ConfigurationObjectBase {
 public:
  bool enabled = true;
  std::string storageRoot;  // empty: a directory under the data directory
  int32_t maxStorageMb = 1024;  // units of 1,000,000 bytes
  int64_t maxEventAgeSecs = 2592000;
  int32_t maxEvents = 1000;
  int64_t groomingIntervalSecs = 1800;
  // Signs the event files; empty: the policy's default certificate.
  SecurityCertificate security;
  int64_t autosaveIntervalSecs = 5;
  bool disableSigningAndVerification = false;
  bool ephemeral = false;  // purge every stored event at start and stop

  void clear();
};

void to_json(nlohmann::json& j, const EnginePolicyTimelines& p);
void from_json(const nlohmann::json& j, EnginePolicyTimelines& p);

// Where the engine database lives; the engine treats other values as
// dbtMemory.
enum DatabaseType_t : uint32_t { dbtMemory = 0, dbtPagedMemory = 1, dbtFile = 2 };

class EnginePolicyDatabase : public ConfigurationObjectBase {
 public:
  DatabaseType_t type = dbtMemory;
  // For dbtFile; a name without a directory goes into the data directory.
  std::string fixedFileName;
  bool forceMaintenance = false;
  bool reclaimSpace = false;

  void clear();
};

void to_json(nlohmann::json& j, const EnginePolicyDatabase& p);
void from_json(const nlohmann::json& j, EnginePolicyDatabase& p);

}  // namespace ConfigurationObjects
