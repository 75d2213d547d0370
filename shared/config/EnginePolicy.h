// The engine policy: the one document that configures a whole engine.
//
// The policy reaches the engine as text twice: the exported initialisation
// reads it, fills an empty default interface, writes it back compact and the
// engine reads that text again. So only what the writers write reaches the
// engine, and reading applies read defaults a second time (the SSDP and SAP
// addresses of a written "discovery" are filled in on the second read).
//
// The text may hold the engine's private key and discovery keys: never log it.
// Where a policy that does not read must be reported, log POLICY_TEXT_STAND_IN
// in place of the text.
#pragma once

#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/EnginePolicyAudio.h"
#include "shared/config/EnginePolicyDiscovery.h"
#include "shared/config/EnginePolicyInternals.h"
#include "shared/config/EnginePolicyNamedAudioDevices.h"
#include "shared/config/EnginePolicyNetworking.h"
#include "shared/config/EnginePolicyStorage.h"
#include "shared/config/RtpMapAndModules.h"

namespace ConfigurationObjects {

class EnginePolicy : public ConfigurationObjectBase {
 public:
  static constexpr const char* POLICY_TEXT_STAND_IN = "-cfg-";

  std::string dataDirectory;  // root of the engine's own files
  EnginePolicySecurity security;
  EnginePolicyNetworking networking;
  EnginePolicyAudio audio;
  DiscoveryConfiguration discovery;
  EnginePolicyLogging logging;
  EnginePolicyInternals internals;
  EnginePolicyTimelines timelines;
  EnginePolicyDatabase database;
  EnginePolicyNamedAudioDevices namedAudioDevices;
  std::vector<ExternalModule> externalCodecs;
  // Empty: the engine's built-in map; otherwise it replaces that map whole.
  std::vector<RtpMapEntry> rtpMap;

  void clear();

  // False for a null, empty or unparsable text, which leaves the policy as it
  // was. Any other JSON value reads, a value that is not an object as all
  // defaults; each section is read on its own, so a malformed one keeps its
  // defaults (or what was read of it) and never fails the rest.
  bool deserialize(const char* text);
  // All twelve keys, always; "{}" when the policy cannot be written.
  std::string serialize(int indent) const;
};

}  // namespace ConfigurationObjects
