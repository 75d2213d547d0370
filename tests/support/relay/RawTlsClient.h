// A plain OpenSSL client for tests of the relay's TLS side: loopback TCP, a
// non-blocking session over the no-signal socket BIO, and the test thread as
// its only user. Frames are read in the relay's network order.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace RelayDouble {

struct RawFrame {
  uint8_t version = 0;
  uint16_t op = 0;
  uint32_t transactionId = 0;
  uint16_t length = 0;
  std::vector<uint8_t> payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

class RawTlsClient {
 public:
  RawTlsClient();
  ~RawTlsClient();
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // TCP to the loopback address of that family; the session is made but the
  // handshake not yet run. maxVersion 0: any.
  bool connect(int port, int family = 4, const std::string& certificatePem = "", const std::string& keyPem = "",
               int maxVersion = 0);
  // Runs the handshake to its end; false on failure or after the deadline.
  bool handshake(int timeoutMs = 5000);

  // Writes all bytes (blocking on the socket as needed).
  bool write(const std::vector<uint8_t>& bytes);
  // The next frame, or false after the deadline or at the end of the stream.
  bool readFrame(RawFrame& frame, int timeoutMs = 5000);
  // The next bytes as one SSL_read returns them (one record at most).
  bool readSome(std::vector<uint8_t>& bytes, int timeoutMs = 5000);
  // True once the relay closed the stream (within the deadline).
  bool waitForEnd(int timeoutMs = 5000);

  std::vector<uint8_t> keyingMaterial(const char* label) const;
  SSL* session() const { return m_ssl; }
  int socket() const { return m_fd; }
  void close();

 private:
  bool fill(size_t count, int timeoutMs);

  int m_fd = -1;
  SSL_CTX* m_context = nullptr;
  SSL* m_ssl = nullptr;
  std::vector<uint8_t> m_buffered;
  bool m_ended = false;
};

}  // namespace RelayDouble
