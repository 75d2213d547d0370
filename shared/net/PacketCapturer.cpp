/*
 * Appends each payload behind a 58-byte header block that the constructor fills once and
 * writeRecord patches with the time and lengths. open keeps the path and the cap, so that
 * writeRecord can later empty and restart the same file through _internal_open. Records share
 * m_recordHeader and m_written without a lock, so calls on one object must not overlap.
 * capturePath needs no object and opens nothing.
 */
#include "shared/net/PacketCapturer.h"

#include <chrono>
#include <cstring>

#include "shared/log/Logger.h"
#include "shared/utils/BigEndian.h"

namespace {

const char* const kTag = "PCapper";

// pcap header fields are in the machine's byte order.
inline void putHost32(unsigned char* at, uint32_t value) { std::memcpy(at, &value, 4); }
inline void putHost16(unsigned char* at, uint16_t value) { std::memcpy(at, &value, 2); }
inline void putNet16(unsigned char* at, uint16_t value) { BigEndian::putU16(at, value); }

// Offsets into the 58-byte record: 16 bytes of pcap record header, then a
// 14-byte Ethernet, 20-byte IPv4 and 8-byte UDP header.
enum : size_t {
  kTsSeconds = 0,
  kTsMicros = 4,
  kCapturedLength = 8,
  kOriginalLength = 12,
  // Ethernet starts at 16, so its type, after two 6-byte MACs, is at 28; IPv4 starts at 30 and UDP
  // at 50.
  kEtherType = 28,
  kIpVersion = 30,
  kIpTotalLength = 32,
  kIpTtl = 38,
  kIpProtocol = 39,
  kUdpSourcePort = 50,
  kUdpDestinationPort = 52,
  kUdpLength = 54,
};
// Ethernet 14 + IPv4 20 + UDP 8; the pcap record header is left out because captured lengths do
// not count it.
constexpr size_t kNetworkHeadersSize = 42;

}  // namespace

PCapper::PCapper() {
  // Readers learn the file's byte order from this magic number, so it is written in host order
  // like the fields after it.
  putHost32(m_globalHeader + 0, 0xA1B2C3D4);
  putHost16(m_globalHeader + 4, 2);
  putHost16(m_globalHeader + 6, 4);
  putHost32(m_globalHeader + 8, 0);
  putHost32(m_globalHeader + 12, 0);
  putHost32(m_globalHeader + 16, 2097152);
  putHost32(m_globalHeader + 20, 1);  // Ethernet

  std::memset(m_recordHeader, 0, sizeof(m_recordHeader));  // MACs, addresses, checksums: 0
  putNet16(m_recordHeader + kEtherType, 0x0800);
  m_recordHeader[kIpVersion] = 0x45;
  m_recordHeader[kIpTtl] = 63;
  m_recordHeader[kIpProtocol] = 17;
  putNet16(m_recordHeader + kUdpSourcePort, 998);
  putNet16(m_recordHeader + kUdpDestinationPort, 999);
}

PCapper::~PCapper() { close(); }

bool PCapper::open(const char* path, bool forWriting, uint32_t maxMegabytes) {
  m_maxBytes = static_cast<uint64_t>(maxMegabytes) * 1000000ULL;
  m_path = path ? path : "";
  m_written = 0;
  return _internal_open(forWriting);
}

bool PCapper::_internal_open(bool forWriting) {
  // Closing first means that a failed open leaves the capper closed, not still on the old file.
  close();
  if (m_path.empty()) {
    return false;
  }
  m_file = fopen(m_path.c_str(), forWriting ? "wb" : "rb");
  if (m_file == nullptr) {
    return false;
  }
  if (forWriting) {
    writeGlobalHeader();
  }
  return true;
}

void PCapper::writeGlobalHeader() {
  fwrite(m_globalHeader, 1, sizeof(m_globalHeader), m_file);
  fflush(m_file);
}

void PCapper::writeRecord(const unsigned char* data, size_t n) {
  // Checked before the cap so that an empty payload never empties the file,
  // and a closed capper is not reopened behind its owner's back.
  if (n == 0 || data == nullptr || m_file == nullptr) {
    return;
  }
  // With a cap of 1,000,000 and 1000-byte payloads, 945 records take 999,810 bytes; the next would
  // reach 1,000,868, so the file restarts with it. The 24-byte global header is not counted.
  if (m_maxBytes != 0 && m_written + n + kRecordHeaderSize > m_maxBytes) {
    if (!_internal_open(true)) {
      return;  // stays closed until opened again
    }
    m_written = 0;
  }

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  putHost32(m_recordHeader + kTsSeconds, static_cast<uint32_t>(micros / 1000000));
  putHost32(m_recordHeader + kTsMicros, static_cast<uint32_t>(micros % 1000000));
  putHost32(m_recordHeader + kCapturedLength, static_cast<uint32_t>(n + kNetworkHeadersSize));
  putHost32(m_recordHeader + kOriginalLength, static_cast<uint32_t>(n + kNetworkHeadersSize));
  // For 100 payload bytes: 142 captured, 128 for IPv4 (20 + 8 + 100), 108 for UDP.
  putNet16(m_recordHeader + kIpTotalLength, static_cast<uint16_t>(n + 28));
  putNet16(m_recordHeader + kUdpLength, static_cast<uint16_t>(n + 8));

  fwrite(m_recordHeader, 1, sizeof(m_recordHeader), m_file);
  fwrite(data, 1, n, m_file);
  fflush(m_file);
  m_written += n + kRecordHeaderSize;
}

void PCapper::close() {
  if (m_file != nullptr) {
    fclose(m_file);
    m_file = nullptr;
  }
}

bool PCapper::capturePath(const std::string& storageRoot, const std::string& groupId, const char* fileName,
                          std::string* path) {
  // The length 3 keeps the NUL in the search set; inside an id it would end the path early in
  // fopen. "a..b" is refused too, and "." would name the capture directory itself.
  const bool safe = !groupId.empty() && groupId.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
                    groupId.find("..") == std::string::npos && groupId != ".";
  if (!safe) {
    if (g_logger->proceedAtLevel(ILogger::error)) {
      g_logger->e(kTag, "refusing capture path for group id '%s': it could leave the capture directory",
                  groupId.c_str());
    }
    return false;
  }
  std::string result = storageRoot;
  if (!result.empty() && result.back() != '/') {
    result += '/';
  }
  result += "capture/";
  result += groupId;
  result += '/';
  result += fileName ? fileName : "";
  *path = std::move(result);
  return true;
}
