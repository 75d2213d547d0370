#include "shared/crypto/PemReferences.h"

#include <sys/file.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "shared/crypto/CryptoModule.h"

namespace Crypto {
namespace {

constexpr char kStorePrefix[] = "@certstore://";
constexpr char kFilePrefix[] = "@file://";

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The whole file, read under an exclusive advisory lock; empty when it cannot
// be opened, locked or read to its end.
std::string readWholeFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return {};
  }
  std::string content;
  bool complete = false;
  if (flock(fileno(file), LOCK_EX) == 0) {
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
      content.append(chunk, got);
    }
    complete = std::ferror(file) == 0;
    flock(fileno(file), LOCK_UN);
  }
  std::fclose(file);
  return complete ? content : std::string();
}

void expand(std::string& text, PemOrigin_t origin, PemLoader_t loader) {
  if (origin != poApplication || text.empty() || text[0] != '@') {
    return;
  }
  if (startsWith(text, kStorePrefix)) {
    const std::string id = text.substr(sizeof(kStorePrefix) - 1);
    std::string found;
    const bool exists = loader != nullptr && loader(id.c_str(), found);
    text = exists ? std::move(found) : std::string();
    return;
  }
  std::string path;
  if (startsWith(text, kFilePrefix)) {
    path = text.substr(sizeof(kFilePrefix) - 1);
  } else if (text.find("://") == std::string::npos) {
    path = text.substr(1);
  } else {
    return;  // some other scheme: not ours to resolve
  }
  text = readWholeFile(path);
}

}  // namespace

void finalizeCertPem(std::string& text, PemOrigin_t origin) { expand(text, origin, certificateLoader()); }

void finalizeKeyPem(std::string& text, PemOrigin_t origin) { expand(text, origin, privateKeyLoader()); }

}  // namespace Crypto
