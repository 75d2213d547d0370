// The relay's end of a shared-key UDP stream for tests: a loopback UDP socket
// and the relay's own sealing (PBKDF2-HMAC-SHA1 with the protocol's salt, then
// AES-256-CBC or ChaCha20 through EVP), independent of the project's
// transformer but for the IV pool, which the password-key tests pin.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared/crypto/PasswordKeys.h"

namespace RelayDouble {

using UdpBytes = std::vector<uint8_t>;
inline constexpr const char* kTestStreamingPassword = "00112233445566778899AABBCCDDEEFF";

// The relay's own sealing: PBKDF2-HMAC-SHA1 with the protocol's salt, then
// AES-256-CBC or ChaCha20 with a full IV or a window of the shared pool.
class RelaySealing {
 public:
  RelaySealing(int cryptoType, uint16_t bytesInIvField) : m_cryptoType(cryptoType) {
    // Two hex digits make one byte, so the 32 digits become 16 bytes: i = 1 reads the digits at
    // offset 2, "11", and stores 0x11.
    UdpBytes password(strlen(kTestStreamingPassword) / 2);
    for (size_t i = 0; i < password.size(); ++i) {
      password[i] = static_cast<uint8_t>(std::stoul(std::string(kTestStreamingPassword + 2 * i, 2), nullptr, 16));
    }
    static const char salt[] = "5e0c7a94-31bd-4f82-a6e9-c8d07b1f3e25";
    // The salt goes in as its 36 characters of text, without the terminating zero. The 32 bytes
    // derived fill m_key, the key length of both ciphers.
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt), sizeof(salt) - 1, 15000, 32, m_key);
    // Zero leaves m_pool empty, which the other methods take as the sign that datagrams carry a
    // full 16-byte IV instead of a two-byte pool offset.
    if (bytesInIvField > 0) {
      uint8_t* pool = nullptr;
      Crypto::createRandomBytesFromPassphrase(m_key, 32, bytesInIvField, &pool, nullptr, nullptr);
      m_pool.assign(pool, pool + bytesInIvField / 2);
      delete[] pool;
    }
  }

  // Returns empty for a datagram with nothing after its IV field and when decryption fails.
  // ChaCha20 has no padding to check, so a wrong key there yields garbage of the same length, not
  // an empty result.
  UdpBytes open(const UdpBytes& datagram) const {
    const size_t ivField = m_pool.empty() ? 16 : 2;
    if (datagram.size() <= ivField) {
      return {};
    }
    return run(0, ivOf(datagram.data()), datagram.data() + ivField, datagram.size() - ivField);
  }

  // Without a pool the IV is the fixed run 0x30 to 0x3f and poolOffset is ignored. With one, the
  // offset leads the datagram high byte first: 5 is sent as 00 05.
  UdpBytes seal(const UdpBytes& clear, uint16_t poolOffset = 5) const {
    UdpBytes out;
    uint8_t iv[16];
    if (m_pool.empty()) {
      for (int i = 0; i < 16; ++i) {
        iv[i] = static_cast<uint8_t>(0x30 + i);
      }
      out.assign(iv, iv + 16);
    } else {
      out = {static_cast<uint8_t>(poolOffset >> 8), static_cast<uint8_t>(poolOffset)};
    }
    const UdpBytes cipher = run(1, ivOf(out.data()), clear.data(), clear.size());
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
  }

 private:
  // Turns the leading field into the 16 IV bytes, for open and seal alike. Pool windows wrap: in a
  // pool of 20 bytes, offset 10 takes bytes 10 to 19 and then 0 to 5.
  UdpBytes ivOf(const uint8_t* field) const {
    if (m_pool.empty()) {
      return UdpBytes(field, field + 16);
    }
    const size_t offset = static_cast<size_t>(field[0] << 8 | field[1]);
    UdpBytes iv(16);
    for (size_t i = 0; i < 16; ++i) {
      iv[i] = m_pool[(offset + i) % m_pool.size()];
    }
    return iv;
  }

  // Encrypts when encrypt is 1 and decrypts when it is 0. A failure at any step gives an empty
  // result.
  UdpBytes run(int encrypt, const UdpBytes& iv, const uint8_t* in, size_t length) const {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = m_cryptoType <= 2 ? EVP_aes_256_cbc() : EVP_chacha20();
    // CBC padding adds 1 to 16 bytes when encrypting, so 20 bytes become 32; the spare 32 cover
    // that.
    UdpBytes out(length + 32);
    int written = 0, last = 0;
    bool ok = EVP_CipherInit_ex(context, cipher, nullptr, m_key, iv.data(), encrypt) == 1 &&
              EVP_CipherUpdate(context, out.data(), &written, in, static_cast<int>(length)) == 1 &&
              EVP_CipherFinal_ex(context, out.data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    out.resize(ok ? static_cast<size_t>(written + last) : 0);
    return out;
  }

  int m_cryptoType;
  uint8_t m_key[32];
  UdpBytes m_pool;
};

// Three fixed bytes and the session, high byte first, make 11 bytes. A sealed header adds the
// sequence for 15; otherwise sequence is ignored.
inline UdpBytes datagramHeader(uint8_t op, uint64_t session, uint32_t sequence, bool sealed) {
  UdpBytes bytes = {1, 0, op};
  for (int i = 7; i >= 0; --i) {
    bytes.push_back(static_cast<uint8_t>(session >> (8 * i)));
  }
  if (sealed) {
    for (int i = 3; i >= 0; --i) {
      bytes.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
    }
  }
  return bytes;
}

// The sequence sits at offsets 11 to 14, right after the session, so clear must hold at least 15
// bytes.
inline uint32_t sequenceOf(const UdpBytes& clear) {
  return static_cast<uint32_t>(clear[11]) << 24 | static_cast<uint32_t>(clear[12]) << 16 |
         static_cast<uint32_t>(clear[13]) << 8 | clear[14];
}

// The relay's socket: bound on loopback, answering whoever sent last.
class RelayPeer {
 public:
  RelayPeer() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the system picks a free one at bind and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~RelayPeer() { ::close(m_fd); }

  // Each datagram received replaces the address that send answers. An empty datagram returns
  // false, as a timeout does.
  bool receive(UdpBytes& datagram, int timeoutMs = 5000) {
    pollfd entry = {m_fd, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) {
      return false;
    }
    // Larger than any UDP payload over IPv4, so nothing is cut off.
    datagram.resize(65536);
    m_fromLength = sizeof(m_from);
    const ssize_t got =
        ::recvfrom(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_from), &m_fromLength);
    datagram.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return got > 0;
  }
  // Needs an earlier successful receive, since until then there is no address to send to.
  void send(const UdpBytes& datagram) {
    ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_from), m_fromLength);
  }

  int port = 0;

 private:
  int m_fd = -1;
  sockaddr_storage m_from{};
  socklen_t m_fromLength = 0;
};

}  // namespace RelayDouble
