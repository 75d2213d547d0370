// Loads one external module (a shared library named by the engine policy)
// and runs its entry once, handing it a logging callback and a 513-byte
// exchange buffer that the module fills with a description of itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/memory/SmartBuffer.h"
#include "shared/config/Requests.h"
#include "shared/config/RtpMapAndModules.h"
#include "shared/runtime/ExternalCodecModuleTable.h"

// The callback a module logs through. Module levels: 1 error, 2 and 4 debug,
// 3 info, anything else error.
void evt_Logger(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

class LoadableModule {
 public:
  using Settings = ConfigurationObjects::ExternalModule;
  static constexpr const char* kEntrySymbol = "HalvexLM_XVT";
  static constexpr size_t kHostBlockSize = 12;
  static constexpr size_t kExchangeBufferSize = 513;

  // The entry: (host block, exchange buffer, its capacity) -> 0 when the
  // module has filled the buffer.
  using EntryFunction = int (*)(void* hostBlock, void* buffer, size_t capacity);

  LoadableModule();
  LoadableModule(const LoadableModule&) = delete;
  LoadableModule& operator=(const LoadableModule&) = delete;
  virtual ~LoadableModule();

  // Opens settings.file and runs its entry. Every failure is logged (tag "Lm"),
  // leaves the module unloaded and gives false.
  virtual bool load();
  // Closes the library; the close result, 0 when nothing was open.
  virtual int unload();

  bool isLoaded() const { return m_library != nullptr; }
  void* libraryHandle() const { return m_library; }

  // The module's function table, read when its entry has run; all null
  // while unloaded.
  const ExternalCodecModuleTable& table() const { return m_table; }

  // The codec wrappers that call into the library, counted so that it is
  // never closed under one of them. Safe from any thread.
  void addWrapper() { m_wrappers.fetch_add(1, std::memory_order_relaxed); }
  void removeWrapper() { m_wrappers.fetch_sub(1, std::memory_order_relaxed); }
  int wrapperCount() const { return m_wrappers.load(std::memory_order_relaxed); }

  // Filled by the module; its count stays 0 (the module's table is found by
  // position, not by length).
  SmartBuffer<unsigned char> exchange;
  Settings settings;  // assigned by the engine before load
  // What the module's descriptor function reported, kept by the engine once
  // the module has loaded; its payload type enters the RTP map.
  ConfigurationObjects::ExternalCodecDescriptor codecDescriptor;

 private:
  bool isTrustedFile(const char* path) const;
  void logDlError() const;

  void* m_library = nullptr;
  ExternalCodecModuleTable m_table;
  std::atomic<int> m_wrappers{0};
  // Packed: bytes 0-3 the block's length (12), bytes 4-11 the address of evt_Logger.
  unsigned char m_hostBlock[kHostBlockSize] = {};
};
