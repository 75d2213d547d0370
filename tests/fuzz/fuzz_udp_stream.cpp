// Datagrams from the relay's UDP end, through the shared-key streamer's intake
// into the relay link's checks on UDP frames and its handlers. The first byte
// picks the path: 0 the clear form; 1 AES with a full IV and 2 ChaCha20 with
// the IV pool, the rest sealed here first so the clear text is the fuzzer's;
// 3 AES with the bytes as they came (mostly failing to open).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzLink.h"
#include "npleaf/Leaf.h"
#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/Transformer.h"
#include "shared/log/Logger.h"
#include "shared/tls/SharedKeyUdpStreamer.h"
#include "shared/utils/Text.h"

namespace {
constexpr uint64_t kSession = 77;
constexpr char kPassword[] = "00112233445566778899AABBCCDDEEFF";


struct Path {
  std::unique_ptr<SharedKeyUdpStreamer> streamer;
  std::unique_ptr<Crypto::Transformer> sealer;  // the relay's end
  std::unique_ptr<uint8_t[]> ivPool;
};

Path makePath(int cryptoType, uint16_t bytesInIvField) {
  Path path;
  SharedKeyUdpStreamer::Settings_t settings;
  settings.sessionId = kSession;
  settings.cryptoType = cryptoType;
  settings.bytesInIvField = bytesInIvField;
  if (cryptoType != 0) {
    settings.streamingPassword = kPassword;
    uint8_t password[16];
    Utils::hexStringToBytes(kPassword, password, sizeof(password));
    uint8_t key[32];
    Crypto::aesKeyFromPassword(password, sizeof(password), key);
    const auto algorithm = cryptoType <= 2 ? Crypto::Transformer::aAes256Cbc : Crypto::Transformer::aChaCha20;
    path.sealer = Crypto::newEncryptor(algorithm, key, 256);
    if (bytesInIvField > 0) {
      uint8_t* pool = nullptr;
      Crypto::createRandomBytesFromPassphrase(key, sizeof(key), bytesInIvField, &pool, nullptr, nullptr);
      path.ivPool.reset(pool);
      path.sealer->setIvPool(pool, bytesInIvField / 2u);
    }
  }
  path.streamer = std::make_unique<SharedKeyUdpStreamer>("fuzz", &FuzzSupport::unconnectedLink(), 0);
  path.streamer->setSettings(settings);
  return path;
}

Path& path(int mode) {
  static Path paths[] = {makePath(0, 0), makePath(1, 0), makePath(3, 64)};
  return paths[mode == 3 ? 1 : mode];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > SharedKeyUdpStreamer::kMaxDatagram) {
    return 0;
  }
  g_logger->disable();
  const int mode = data[0] % 4;
  Path& chosen = path(mode);
  std::vector<uint8_t> datagram(data + 1, data + size);
  if (mode == 1 || mode == 2) {
    std::vector<uint8_t> sealed(datagram.size() + Crypto::Transformer::kMaxExpansion);
    sealed.resize(chosen.sealer->transform(datagram.data(), datagram.size(), 0, sealed.data()));
    datagram.swap(sealed);
  }
  if (chosen.streamer->receiveDatagramForTesting(datagram.data(), datagram.size())) {
    FuzzSupport::unconnectedLink().queue().submitAndWait("drain", [] {});
  }
  return 0;
}
