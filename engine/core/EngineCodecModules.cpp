// The engine's external codec modules: loaded by each start from the
// policy's "externalCodecs", unloaded by each stop. Both run on "engineMainQ".
#include "engine/core/EngineCodecModules.h"

#include <memory>
#include <vector>

#include "engine/codecs/ExternalCodec.h"
#include "engine/codecs/LoadableModule.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/log/Logger.h"

namespace {

// The lines are the engine's.
const char* const kTag = "Engine";

void shutDown(LoadableModule& module) {
  if (module.table().deinitialize != nullptr) {
    module.table().deinitialize();
  }
}

// The module's descriptor; false when the module gives no text that reads.
bool readDescriptor(LoadableModule& module, ConfigurationObjects::ExternalCodecDescriptor& descriptor) {
  const char* const text = module.table().getDescriptor != nullptr ? module.table().getDescriptor() : nullptr;
  if (text == nullptr || !descriptor.deserialize(text)) {
    return false;
  }
  if (descriptor.rtpTsMultiplier <= 0) {
    descriptor.rtpTsMultiplier = -1;
  }
  return true;
}

// Loads, initialises, describes and registers one module; null, with the
// failure's fatal line, when a step fails. A module that was initialised is
// shut down again before its library closes, so that nothing it started
// outlives its code.
std::unique_ptr<LoadableModule> loadModule(const ConfigurationObjects::ExternalModule& entry,
                                           RtpPayloadManager* manager) {
  const char* const file = entry.file.c_str();
  auto module = std::make_unique<LoadableModule>();
  module->settings = entry;
  if (!module->load()) {
    g_logger->f(kTag, "cannot load module '%s'", file);
    return nullptr;
  }
  const HalvexLM_Initialize_t initialize = module->table().initialize;
  if (initialize == nullptr || initialize(entry.configurationText().c_str()) != 0) {
    g_logger->f(kTag, "initializeModule() failed for module '%s'", file);
    return nullptr;
  }
  ConfigurationObjects::ExternalCodecDescriptor descriptor;
  descriptor.clear();
  if (!readDescriptor(*module, descriptor)) {
    g_logger->f(kTag, "getModuleDescriptor() failed for module '%s'", file);
    shutDown(*module);
    return nullptr;
  }
  module->codecDescriptor = descriptor;
  if (manager == nullptr || !manager->registerExternalCodec(module.get())) {
    g_logger->f(kTag, "failed to register external codec module '%s'", file);
    shutDown(*module);
    return nullptr;
  }
  if (descriptor.rtpTsMultiplier == -1) {
    g_logger->w(kTag, "module '%s' gives no rtpTsMultiplier - its encoder uses %u", file,
                static_cast<unsigned>(ExternalEncoder::kDefaultRtpTsMultiplier));
  }
  g_logger->i(kTag, "loaded module '%s'", file);
  return module;
}

}  // namespace

EngineCodecModules::EngineCodecModules() = default;
EngineCodecModules::~EngineCodecModules() = default;

bool EngineCodecModules::load(const std::vector<ConfigurationObjects::ExternalModule>& entries,
                              RtpPayloadManager* manager) {
  for (const ConfigurationObjects::ExternalModule& entry : entries) {
    std::unique_ptr<LoadableModule> module = loadModule(entry, manager);
    if (!module) {
      return false;
    }
    m_modules.push_back(std::move(module));
  }
  return true;
}

void EngineCodecModules::unload(RtpPayloadManager* manager) {
  std::vector<std::unique_ptr<LoadableModule>> retained;
  for (std::unique_ptr<LoadableModule>& module : m_modules) {
    if (manager != nullptr) {
      manager->unregisterExternalCodec(module.get());
    }
    const int wrappers = module->wrapperCount();
    if (wrappers > 0) {
      // A live codec would call into code no longer mapped: the module stays
      // loaded (and out of the map) until a later stop finds it unused.
      g_logger->e(kTag, "module '%s' still has %d codec(s) in use - its library stays open",
                  module->settings.file.c_str(), wrappers);
      retained.push_back(std::move(module));
      continue;
    }
    shutDown(*module);
    module->unload();
  }
  m_modules = std::move(retained);
}
