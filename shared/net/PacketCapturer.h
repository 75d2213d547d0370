// Writes datagram payloads to a classic pcap file, each wrapped in made-up
// Ethernet, IPv4 and UDP headers, so a group's traffic opens in standard
// packet analysers. A capped file starts afresh when a record would pass the
// cap, so it always holds the newest records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class PCapper {
 public:
  static constexpr size_t kGlobalHeaderSize = 24;
  static constexpr size_t kRecordHeaderSize = 58;  // record header + Ethernet + IPv4 + UDP

  PCapper();
  PCapper(const PCapper&) = delete;
  PCapper& operator=(const PCapper&) = delete;
  virtual ~PCapper();

  // maxMegabytes x 1,000,000 bytes of records (0: no cap). Writing empties
  // the file and writes the global header; reading only opens it.
  bool open(const char* path, bool forWriting, uint32_t maxMegabytes);
  bool _internal_open(bool forWriting);
  // One record, flushed at once. Nothing for an empty payload or a closed file.
  void writeRecord(const unsigned char* data, size_t n);
  void close();
  bool isOpen() const { return m_file != nullptr; }
  uint64_t capBytes() const { return m_maxBytes; }

  // <storageRoot>/capture/<groupId>/<fileName>. False, with a log line, when
  // the id could leave that directory (empty, a separator, "..").
  static bool capturePath(const std::string& storageRoot, const std::string& groupId, const char* fileName,
                          std::string* path);

 private:
  void writeGlobalHeader();

  unsigned char m_globalHeader[kGlobalHeaderSize];
  unsigned char m_recordHeader[kRecordHeaderSize];
  FILE* m_file = nullptr;
  std::string m_path;
  uint64_t m_maxBytes = 0;  // 64 bits: caps of 4295 MB and more must not wrap
  uint64_t m_written = 0;
};
