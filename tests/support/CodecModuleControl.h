// The test codec module (tests/support/modules/TestCodecModule.c) seen from
// a test: where each variant's file is, and its log and misbehaviour
// switches, reached through a second dlopen of the loaded file (which gives
// the library already mapped, not a fresh copy).
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace CodecModuleControl {

// "ok", "nohandle", "initfails", "notjson", "nomultiplier", "badpayloadtype".
inline std::string path(const char* variant) {
  const char* const binaryDir = std::getenv("HALVEX_TEST_BINARY_DIR");
  return std::string(binaryDir ? binaryDir : ".") + "/test-modules/libhalvex_test_codec_module_" + variant + ".so";
}

// True while the library is mapped into the process.
inline bool isMapped(const std::string& file) {
  void* const handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

// Holds its own reference to a mapped module until released.
class Module {
 public:
  explicit Module(const std::string& file) : m_handle(dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    if (m_handle != nullptr) {
      m_log = reinterpret_cast<const char* (*)()>(dlsym(m_handle, "TestCodecModule_log"));
      m_nullHandleCalls = reinterpret_cast<int (*)()>(dlsym(m_handle, "TestCodecModule_nullHandleCalls"));
      m_clear = reinterpret_cast<void (*)()>(dlsym(m_handle, "TestCodecModule_clear"));
      m_misbehave = reinterpret_cast<void (*)(size_t, int)>(dlsym(m_handle, "TestCodecModule_misbehave"));
    }
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() { release(); }

  bool isOpen() const { return m_handle != nullptr && m_log && m_nullHandleCalls && m_clear && m_misbehave; }
  std::string log() const { return isOpen() ? m_log() : ""; }
  int nullHandleCalls() const { return isOpen() ? m_nullHandleCalls() : -1; }
  void clear() const {
    if (isOpen()) m_clear();
  }
  // Every extract returns extractBytes, every decode decodeCount; 0 is normal.
  void misbehave(size_t extractBytes, int decodeCount) const {
    if (isOpen()) m_misbehave(extractBytes, decodeCount);
  }
  void release() {
    if (m_handle != nullptr) {
      dlclose(m_handle);
      m_handle = nullptr;
    }
  }

 private:
  void* m_handle;
  const char* (*m_log)() = nullptr;
  int (*m_nullHandleCalls)() = nullptr;
  void (*m_clear)() = nullptr;
  void (*m_misbehave)(size_t, int) = nullptr;
};

}  // namespace CodecModuleControl
