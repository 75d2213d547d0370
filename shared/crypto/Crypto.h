// The Crypto namespace: every cryptographic service of the system, over
// OpenSSL 3.
#pragma once

#include "shared/crypto/ByteArray.h"
#include "shared/crypto/CertificateDescriptor.h"
#include "shared/crypto/CertificateVerification.h"
#include "shared/crypto/Certificates.h"
#include "shared/crypto/CryptoModule.h"
#include "shared/crypto/Digests.h"
#include "shared/crypto/Keys.h"
#include "shared/crypto/MyMd5.h"
#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/PemReferences.h"
#include "shared/crypto/Pkcs12.h"
#include "shared/crypto/Random.h"
#include "shared/crypto/Signatures.h"
#include "shared/crypto/Transformer.h"
