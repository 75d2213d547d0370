// Keys derived from passwords, and the passphrase byte stream from which
// peers build identical IV pools and missions. Every constant here is part of
// what peers exchange: changing one makes this node unable to talk to others.
//
// The derivations use PBKDF2-HMAC-SHA1 with one fixed salt for everyone, so
// their strength is the strength of the password or passphrase alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto {

constexpr size_t kPasswordKeyBytes = 32;

// PBKDF2-HMAC-SHA1 (fixed salt, 15000 iterations) of the password bytes into
// 32 bytes. Returns 32, or 0 when OpenSSL fails.
size_t aesKeyFromPassword(const uint8_t* password, size_t length, uint8_t* key32);

// The key of a password written as hexadecimal text: the decoded bytes are
// the password, so the case of the digits does not matter. On success *key is
// a new 32-byte array that the caller frees with delete[]; on failure it is
// null and the reason is logged.
bool aesKeyFromPasswordhexString(const char* hexPassword, uint8_t** key);

// A plausible crypto password: 2 to 512 hexadecimal digits, an even count.
bool doesCryptoPasswordPassSniffTest(const char* password);

// The first n bytes of the stream that the passphrase (and, when both texts
// are given, the certificate and private key, references expanded) determine;
// a shorter request yields a prefix of a longer one. On success *out is an
// array of n bytes (at least; the caller frees it with delete[]), or null for
// n = 0. False, with *out null, when the certificate or key cannot be loaded
// or a derivation fails.
bool createRandomBytesFromPassphrase(const uint8_t* passphrase, size_t passphraseLength, size_t n, uint8_t** out,
                                     const char* certificatePem, const char* privateKeyPem);

}  // namespace Crypto
