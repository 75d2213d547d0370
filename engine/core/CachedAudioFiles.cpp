/*
 * Looks a file up by name and loads it on a miss; the map keeps one reference and each successful
 * call adds another, which the caller must release.
 */
#include "engine/core/CachedAudioFiles.h"

#include "engine/audio/CachedAudioResource.h"
#include "shared/log/Logger.h"

namespace {
constexpr const char* kLogTag = "Engine";
}  // namespace

CachedAudioFiles::CachedAudioFiles() = default;

CachedAudioFiles::~CachedAudioFiles() = default;

void CachedAudioFiles::clear() { m_resources.clear(); }

CachedAudioResource* CachedAudioFiles::resource(const char* fileName) {
  const std::string name = fileName != nullptr ? fileName : "";
  const auto found = m_resources.find(name);
  if (found != m_resources.end()) {
    found->second->__add_a_reference();
    return found->second.get();
  }
  ReferenceHandle<CachedAudioResource> loaded(new CachedAudioResource());
  // A failed load is not remembered, so the next request for that name tries again.
  if (!loaded->load(name.c_str())) {
    g_logger->w(kLogTag, "getAudioResource could not load '%s'", name.c_str());
    return nullptr;
  }
  // The map copies the handle, so its reference outlasts the local one.
  m_resources.emplace(name, loaded);
  loaded->__add_a_reference();  // the caller's
  return loaded.get();
}
