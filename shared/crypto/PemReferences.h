// Certificate and key texts are PEM or a reference to it: "@certstore://<id>"
// (a certificate-store element), "@file://<path>" or "@<path>" (a file).
#pragma once

#include <string>

namespace Crypto {

// Where a certificate or key text came from. Only a text that the application
// itself configured or passed may name a file or a store element; a text taken
// from signed data, from a peer or from a discovered document is literal PEM,
// so that outside input never makes the library open a local file.
enum PemOrigin_t { poApplication, poOutside };

// Expand a reference in place, one level deep: what a file or the store
// returns is not expanded again. A store element that is missing, or a file
// that cannot be read, leaves the text empty. "@" followed by any other
// "scheme://", and any text of outside origin, stays as it is.
void finalizeCertPem(std::string& text, PemOrigin_t origin);
void finalizeKeyPem(std::string& text, PemOrigin_t origin);

}  // namespace Crypto
