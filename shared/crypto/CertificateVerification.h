// Verification of a certificate against the authorities the application
// trusts.
#pragma once

#include <string>

#include "shared/crypto/Certificates.h"
#include "shared/crypto/OpenSslTypes.h"

namespace Crypto {

// True when the certificate chains to one of the `trusted` certificates,
// which are the only anchors: they must come from what the application
// configured (CA certificates of the policy or of a relay entry, the
// certificate store). `untrusted` (a peer's presented chain, say) may supply
// intermediates but never an anchor, self-signed or not. Validity-date errors
// are forgiven (nodes may run without a correct clock; callers that must
// refuse an expired peer check checkCertificateDateValidity first); every
// other error fails, among them a self-signed certificate that is not itself
// trusted and an issuer that is not a CA. On failure `error` (when given)
// reads "X509_verify_cert returned <r>, errorCode=<code>, msg=<text>".
bool isCertVerifiedByCollection(X509* certificate, const X509Collection* trusted, std::string* error,
                                const X509Collection* untrusted = nullptr);

// The store's verification callback: keeps OpenSSL's verdict, but lets the
// forgiven errors pass.
int x509_verification_callback(int preverify, X509_STORE_CTX* context);

}  // namespace Crypto
