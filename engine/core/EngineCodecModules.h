// The engine's external codec modules: loaded in the policy's order by each
// start, each registered with the payload manager, and unloaded by each
// stop. "engineMainQ" only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "shared/config/RtpMapAndModules.h"

class LoadableModule;
class RtpPayloadManager;

class EngineCodecModules final {
 public:
  EngineCodecModules();
  ~EngineCodecModules();
  EngineCodecModules(const EngineCodecModules&) = delete;
  EngineCodecModules& operator=(const EngineCodecModules&) = delete;

  // Each entry loaded, initialised, described and registered with the
  // manager, in order; false at the first that fails, with its fatal line
  // (the later ones are not tried).
  bool load(const std::vector<ConfigurationObjects::ExternalModule>& entries, RtpPayloadManager* manager);
  // Takes each module's codec out of the manager, then shuts the module down
  // and closes its library; a module whose codecs still live is kept, with
  // an error line, for a later unload.
  void unload(RtpPayloadManager* manager);
  // The modules loaded, and those kept by an unload.
  size_t count() const { return m_modules.size(); }

 private:
  std::vector<std::unique_ptr<LoadableModule>> m_modules;  // in load order
};
