/*
 * Replaces a certificate or key reference with the text it names. Both public functions run the
 * same expand and differ only in the store loader they hand to it; a text that does not begin with
 * '@' passes through untouched.
 */
#include "shared/crypto/PemReferences.h"

#include <cstring>
#include <utility>

#include "shared/Utils.h"
#include "shared/log/Logger.h"
#include "shared/crypto/CryptoModule.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
constexpr char kStorePrefix[] = "@certstore://";
constexpr char kFilePrefix[] = "@file://";

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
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
    // The bare form is tested last, once the known schemes are ruled out: "@dir/key.pem" gives the
    // path "dir/key.pem".
    path = text.substr(1);
  } else {
    return;  // some other scheme: not ours to resolve
  }
  std::string failure;
  text = Utils::readTextFile(path.c_str(), Utils::FileKind_t::pemText, &failure);
  if (!failure.empty()) {
    g_logger->e(kTag, "cannot read '%s': %s", path.c_str(), failure.c_str());
  }
}

}  // namespace

void finalizeCertPem(std::string& text, PemOrigin_t origin) { expand(text, origin, certificateLoader()); }

void finalizeKeyPem(std::string& text, PemOrigin_t origin) { expand(text, origin, privateKeyLoader()); }

}  // namespace Crypto
