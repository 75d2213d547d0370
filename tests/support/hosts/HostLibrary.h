// What the host programs share: the library named by their first argument,
// its exports looked up by name, and call arguments split at commas.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

namespace HostLibrary {

inline void*& handle() {
  static void* library = nullptr;
  return library;
}

// Loads argv[1]; false, with the reason on standard error, when it cannot.
inline bool load(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <library> <call>...\n", argv[0]);
    return false;
  }
  handle() = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!handle()) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return false;
  }
  return true;
}

inline void unload() { dlclose(handle()); }

template <class F>
F* symbol(const char* name) {
  return reinterpret_cast<F*>(dlsym(handle(), name));
}

inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace HostLibrary
