// A received datagram taken as a receiver takes it: rangers dropped, the
// whole datagram decrypted with the group's key (a fixed one here), then read
// as each group kind would read it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "engine/rtp/BlobPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (GroupDatagrams::isRanger(data, size)) {
    return 0;
  }
  static const std::unique_ptr<Crypto::Transformer> decryptor =
      Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, FuzzSupport::fixedKey(), 256);
  std::vector<uint8_t> clear(size);
  clear.resize(decryptor->transform(data, size, 0, clear.data()));
  if (clear.empty()) {
    return 0;
  }
  FuzzSupport::readAsAudioGroup(clear.data(), clear.size());
  FuzzSupport::readAsPresenceGroup(clear.data(), clear.size());
  BlobPacket raw;  // a raw group hands the bytes over as they are
  GroupDatagrams::buildRawDatagram(&raw, clear.data(), clear.size());
  return 0;
}
