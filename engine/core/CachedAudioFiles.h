// The audio files the engine has loaded, kept by name so each is read once:
// a part of EngineAudioDevices, emptied when the engine stops.
//
// Threads: "engineMainQ" only.
#pragma once

#include <map>
#include <string>

#include "shared/memory/ReferenceHandle.h"

class CachedAudioResource;

class CachedAudioFiles final {
 public:
  // Out of line, as clear is: includers need not know CachedAudioResource.
  CachedAudioFiles();
  ~CachedAudioFiles();
  CachedAudioFiles(const CachedAudioFiles&) = delete;
  CachedAudioFiles& operator=(const CachedAudioFiles&) = delete;

  // The file of that name, loaded on first use, with one reference for the
  // caller; null, after a warning, when it cannot be loaded.
  CachedAudioResource* resource(const char* fileName);
  void clear();

 private:
  std::map<std::string, ReferenceHandle<CachedAudioResource>> m_resources;
};
