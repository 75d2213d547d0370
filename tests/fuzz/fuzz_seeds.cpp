// Writes the seed corpora of the fuzz targets from the golden vectors:
// <directory>/<target>/<name>. The raw target's seeds are also written
// encrypted with its receiver's key, as they arrive on the wire.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "support/RtpGoldenVectors.h"

namespace {

bool writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, FuzzSupport::fixedKey(), 256);
  for (const RtpGoldenVectors::Seed& seed : RtpGoldenVectors::seeds()) {
    const std::filesystem::path directory = root / seed.target;
    std::filesystem::create_directories(directory);
    if (!writeFile(directory / seed.name, seed.bytes)) {
      std::fprintf(stderr, "cannot write %s\n", (directory / seed.name).c_str());
      return 1;
    }
    if (std::string(seed.target) == "raw") {
      std::vector<uint8_t> cipher(seed.bytes.size() + Crypto::Transformer::kMaxExpansion);
      cipher.resize(encryptor->transform(seed.bytes.data(), seed.bytes.size(), 0, cipher.data()));
      if (cipher.empty() || !writeFile(directory / (std::string(seed.name) + "-encrypted"), cipher)) {
        std::fprintf(stderr, "cannot encrypt %s\n", seed.name);
        return 1;
      }
    }
  }
  return 0;
}
