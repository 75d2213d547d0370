// The security calls: encryption with a password, the process's certificate
// store and other store files, certificate descriptions, signatures, the FIPS
// provider and signed RIFF/WAVE files run on the caller's thread and work in
// every API state; the mission calls run on "apiCallQ" and need an
// initialised library.
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/api/HalvexInterface.h"
#include "shared/ConfigurationObjects.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "shared/riff/CertificateSinks.h"
#include "shared/riff/RiffUtils.h"

namespace {

using HalvexApi::orEmpty;

// A transformer's worst-case growth must fit the int32_t byte count.
constexpr size_t kMaxTransformInput = static_cast<size_t>(INT32_MAX) - Crypto::Transformer::kMaxExpansion;

// Folds the outcome into two codes, so a caller learns that a call failed but not why; calls that
// can tell bad parameters apart return their own code instead of using this.
int32_t resultOf(bool ok) { return ok ? HALVEX_RESULT_OK : HALVEX_RESULT_GENERAL_FAILURE; }

// Null data is acceptable only when there is none.
bool isUsableBuffer(const void* data, size_t size) { return data != nullptr || size == 0; }

// Gives a borrowed pointer that may be null, either because the globals do not exist or because
// they hold no store. Each user in this code tests it before the first call.
CertStore* processStore() { return g_globalVars ? g_globalVars->certStore : nullptr; }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. The bytes go before clear(), which only resets the length and would leave the characters
// in the buffer.
void wipe(std::string& text) {
  if (!text.empty()) {
    OPENSSL_cleanse(&text[0], text.size());
  }
  text.clear();
}

// Unlike the overload for strings, this one keeps the size: the vector afterwards holds the same
// number of bytes, all zero.
void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

// The pointer leads into the string that clearedResultText() hands out, not into the argument, so
// callers may pass a local. It holds only until that string is next changed, so a caller who needs
// the text longer must copy it.
const char* returnText(const std::string& text) {
  std::string& result = HalvexApi::clearedResultText();
  result = text;
  return result.c_str();
}

// An AES-256-CBC transformer keyed by the password's hexadecimal text, or null.
std::unique_ptr<Crypto::Transformer> passwordTransformer(Crypto::Transformer::Mode_t mode, const char* passwordHex) {
  // A successful derivation hands over an array that this function must wipe and release with
  // delete[]. On failure nothing is released here.
  uint8_t* key = nullptr;
  if (!Crypto::aesKeyFromPasswordhexString(passwordHex, &key)) {
    return nullptr;
  }
  auto transformer = Crypto::newTransformer(mode, Crypto::Transformer::aAes256Cbc, key, 256);
  // The key is wiped and freed before the mode is checked, so the failure path below has no
  // clean-up of its own. This order requires that the transformer does not go on using this array
  // once it has been made.
  OPENSSL_cleanse(key, Crypto::kPasswordKeyBytes);
  delete[] key;
  // A failed set-up shows as a mode other than the requested one, so the modes are compared
  // instead of testing the pointer. Without this a caller would get a transformer that cannot do
  // its work.
  if (transformer->getMode() != mode) {
    g_logger->e(kApiTag, mode == Crypto::Transformer::mEncrypt ? "newEncryptor failed" : "newDecryptor failed");
    return nullptr;
  }
  return transformer;
}

// Decrypts into destination, which holds size bytes. The transformer reports
// failure as 0 bytes, which is also the length of an empty plaintext; staged
// behind a one-byte clear prefix, every success is at least one byte long, so
// an encrypted empty buffer decrypts to 0 bytes instead of failing.
int32_t decryptInto(Crypto::Transformer& decryptor, const uint8_t* source, size_t size, uint8_t* destination) {
  // The input starts with the IV. With fewer bytes the first copy would read past the source, and
  // size - iv below would wrap round to a huge count.
  if (size < Crypto::Transformer::kIvBytes) {
    return HALVEX_RESULT_GENERAL_FAILURE;
  }
  constexpr size_t iv = Crypto::Transformer::kIvBytes;
  // One byte more than the source, for the prefix. With a 16-byte IV and 16 bytes of ciphertext,
  // size is 32 and staged has 33 bytes: the IV at 0 to 15, the zero at 16 and the ciphertext at 17
  // to 32.
  std::vector<uint8_t> staged(size + 1);
  std::memcpy(staged.data(), source, iv);
  staged[iv] = 0;
  std::memcpy(staged.data() + iv + 1, source + iv, size - iv);
  // The output goes to a buffer of its own because it begins with the prefix byte, which the
  // caller must not see. It also means that destination stays untouched when decryption fails.
  std::vector<uint8_t> plain(staged.size());
  // The argument 1 is the length of the clear prefix behind the IV; halvexEncrypt has no prefix
  // and passes 0.
  const size_t produced = decryptor.transform(staged.data(), staged.size(), 1, plain.data());
  int32_t result = HALVEX_RESULT_GENERAL_FAILURE;
  // The count includes the prefix. An empty plaintext produces 1 and returns 0, five bytes of
  // plaintext produce 6 and return 5, and 0 remains the sign of failure.
  if (produced > 0) {
    std::memcpy(destination, plain.data() + 1, produced - 1);
    result = static_cast<int32_t>(produced - 1);
  }
  // Done on both paths, since a transformation that fails late may already have written part of
  // the plaintext.
  wipe(plain);
  return result;
}

// The engine's own certificate and its authorities. Copied on "apiCallQ",
// where the engine is created and deleted, so a shutdown meanwhile cannot
// pull the engine away under the copy; the queue is held for the call, and
// one that a shutdown stopped refuses the copy. Nothing while not
// initialised.
std::vector<std::string> engineTrustTexts() {
  std::vector<std::string> texts;
  const ApiQueue calls = HalvexApi::callQueue();
  if (!HalvexApi::isInitialized() || !calls) {
    return texts;
  }
  // Capturing texts by reference is sound only because the call waits for the task; a plain post
  // could run after this function had returned. When the queue refuses the task, texts stays empty
  // and the caller simply gets no engine certificates.
  calls->submitAndWait("copyEngineTrust", [&texts] {
    // The engine is looked up again inside the task, because it may have been deleted between the
    // check above and the moment the task runs. In that case nothing is copied.
    if (const Engine* engine = g_engine.load()) {
      const auto& security = engine->getPolicy().security;
      texts.push_back(security.certificate.certificate);
      texts.insert(texts.end(), security.caCertificates.begin(), security.caCertificates.end());
    }
  });
  return texts;
}

// Trusts what the application configured: the certificates of the open
// store and, while initialised, the engine's certificate and authorities.
void trustConfiguredCertificates(TrustedCertificateVerifier& verifier) {
  // The two sources add up, and either may be missing: without a store or a usable descriptor only
  // the engine's certificates are added, and without an engine only the store's. The set is built
  // afresh for each verification, so it follows changes to the store and to the engine's state.
  ConfigurationObjects::CertStoreDescriptor descriptor;
  if (CertStore* store = processStore(); store && store->getDescriptor(&descriptor, true)) {
    for (const auto& element : descriptor.certificates) {
      verifier.addTrustedCertificatePem(element.certificatePem.c_str());
    }
  }
  for (const std::string& text : engineTrustTexts()) {
    verifier.addTrustedCertificatePem(text.c_str());
  }
}

// An empty trust error means that the check failed for another reason, such as a signature that
// does not match, and then nothing is logged here.
void logUntrusted(const TrustedCertificateVerifier& verifier) {
  if (!verifier.getTrustError().empty()) {
    g_logger->e(kApiTag, "signer certificate is not trusted [%s]", verifier.getTrustError().c_str());
  }
}

// Writes out only on success, so on failure the caller's text stays as it was.
bool describeCertificate(X509* certificate, std::string& out) {
  ConfigurationObjects::CertificateDescriptor descriptor;
  if (!Crypto::getCertificateDescriptor(certificate, descriptor)) {
    return false;
  }
  out = descriptor.serialize(-1);
  return true;
}

// Reads the file only to check its signature against the trust set.
bool isRiffVerified(const char* path) {
  TrustedCertificateVerifier verifier;
  trustConfiguredCertificates(verifier);
  // The null arguments decline the samples and texts that halvexGetRiffDescriptor asks for; only
  // the verifier is passed, and its answer is the result.
  const bool verified = RiffUtils::readPcm16BitWaveFile(path, nullptr, nullptr, nullptr, nullptr, nullptr, &verifier,
                                                        false, nullptr, nullptr);
  if (!verified) {
    logUntrusted(verifier);
  }
  return verified;
}

// Takes over a text that the RIFF reader handed out.
std::string takeText(char*& text) {
  // The pointer is taken by reference and set to null, so a second call gives an empty text
  // instead of freeing the array twice. Null is accepted and gives an empty text.
  std::string taken = text ? text : "";
  delete[] text;
  text = nullptr;
  return taken;
}

// Both mission exports: the generation runs on "apiCallQ", after every
// request queued before it, and the caller waits for it, holding the queue.
const char* generateMissionOnCallQueue(const char* exportName, const char* keyPhrase, int32_t groupCount,
                                       const char* relayHost, const char* missionName, const char* storeFile,
                                       const char* storePassword, const char* elementId) {
  g_logger->d(kApiTag, "%s()", exportName);
  g_logger->d(kApiTag, "internal_GenerateMissionUsingCertStore()");
  const ApiQueue calls = HalvexApi::callQueue();
  // Each refusal returns an empty text, the same as when no mission comes out of the task. The
  // warning is logged only while the call queue exists and the notification queue does not; other
  // refusals are silent here.
  if (!HalvexApi::isInitialized() || !calls) {
    if (calls && !HalvexApi::notificationQueue()) {
      g_logger->w(kApiTag, "not initialized");
    }
    return returnText("");
  }
  // The copies turn null arguments into empty texts, so the engine is handed valid strings
  // throughout.
  const std::string phrase = orEmpty(keyPhrase);
  const std::string host = orEmpty(relayHost);
  const std::string name = orEmpty(missionName);
  const std::string file = orEmpty(storeFile);
  // Not const, unlike its neighbours, because it is wiped after the task. The wipe reaches this
  // copy only; the caller's own buffer is left to the caller.
  std::string password = orEmpty(storePassword);
  const std::string element = orEmpty(elementId);
  std::string mission;
  // Everything is captured by reference, which holds because the caller is blocked until the task
  // has finished. The engine is looked up when the task runs, and if it is gone by then mission
  // stays empty.
  calls->submitAndWait("internal_GenerateMissionUsingCertStore", [&] {
    if (Engine* engine = g_engine.load()) {
      mission = engine->generateMission(phrase.c_str(), groupCount, host.c_str(), name.c_str(), file.c_str(),
                                        password.c_str(), element.c_str());
    }
  });
  // Must come after submitAndWait, since the task reads the password through a reference.
  wipe(password);
  return returnText(mission);
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------ encryption

HALVEX_API int32_t halvexEncrypt(const uint8_t* source, size_t size, uint8_t* destination,
                                 const char* passwordHexByteString) {
  // Returns the number of bytes written, not HALVEX_RESULT_OK. The room at destination is not
  // passed and so cannot be checked: the caller must provide size plus up to
  // Crypto::Transformer::kMaxExpansion bytes.
  return HalvexApi::guarded("halvexEncrypt", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    auto encryptor = passwordTransformer(Crypto::Transformer::mEncrypt, passwordHexByteString);
    // The size limit keeps the result within int32_t even after the largest growth, so the cast
    // below cannot overflow. Null source with size 0 is let through as an empty input.
    if (!encryptor || !isUsableBuffer(source, size) || destination == nullptr || size > kMaxTransformInput) {
      return HALVEX_RESULT_GENERAL_FAILURE;
    }
    const size_t produced = encryptor->transform(source, size, 0, destination);
    // The transformer reports failure as 0 bytes, which must not reach the caller as a count.
    return produced > 0 ? static_cast<int32_t>(produced) : HALVEX_RESULT_GENERAL_FAILURE;
  });
}

HALVEX_API int32_t halvexDecrypt(const uint8_t* source, size_t size, uint8_t* destination,
                                 const char* passwordHexByteString) {
  // Returns the length of the plaintext, and 0 is a success: it is what an encrypted empty buffer
  // gives. Callers must compare with the failure code instead of testing for a positive number.
  return HalvexApi::guarded("halvexDecrypt", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    auto decryptor = passwordTransformer(Crypto::Transformer::mDecrypt, passwordHexByteString);
    // Null source is refused even with size 0, because a valid input has at least an IV. No
    // allowance for growth is needed in the limit, as the plaintext is never longer than the
    // input.
    if (!decryptor || source == nullptr || destination == nullptr || size > static_cast<size_t>(INT32_MAX)) {
      return HALVEX_RESULT_GENERAL_FAILURE;
    }
    return decryptInto(*decryptor, source, size, destination);
  });
}

// ------------------------------------------------------------------ the process's store

HALVEX_API int32_t halvexCreateCertStore(const char* fileName, const char* passwordHexByteString) {
  return HalvexApi::guarded("halvexCreateCertStore", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    CertStore* store = processStore();
    // A null password reaches the store as an empty text, while the file name is handed on as
    // given.
    return resultOf(store && store->create(fileName, orEmpty(passwordHexByteString)));
  });
}

HALVEX_API int32_t halvexOpenCertStore(const char* fileName, const char* passwordHexByteString) {
  return HalvexApi::guarded("halvexOpenCertStore", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    CertStore* store = processStore();
    return resultOf(store && store->load(fileName, orEmpty(passwordHexByteString)));
  });
}

HALVEX_API int32_t halvexSetCertStore(const uint8_t* image, size_t size, const char* passwordHexByteString) {
  return HalvexApi::guarded("halvexSetCertStore", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    CertStore* store = processStore();
    return resultOf(store && store->setBuffer(image, size, orEmpty(passwordHexByteString)));
  });
}

HALVEX_API int32_t halvexCloseCertStore(void) {
  return HalvexApi::guarded("halvexCloseCertStore", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    // Closing when there is no process store also counts as success, so a caller may close without
    // first finding out whether there is anything to close.
    if (CertStore* store = processStore()) {
      store->clear();
    }
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API const char* halvexGetCertStoreDescriptor(void) {
  return HalvexApi::guarded("halvexGetCertStoreDescriptor", "", [&] {
    // With no store open getDescriptor leaves empty texts, zeros and no
    // elements, which is what the caller gets.
    ConfigurationObjects::CertStoreDescriptor descriptor;
    // Without a process store the fresh descriptor is serialised as it is, so the caller still
    // gets a document here and not an empty text.
    if (CertStore* store = processStore()) {
      store->getDescriptor(&descriptor, true);
    }
    return returnText(descriptor.serialize(-1));
  });
}

HALVEX_API int32_t halvexSetCertStoreCertificateTags(const char* id, const char* tags) {
  return HalvexApi::guarded("halvexSetCertStoreCertificateTags", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    CertStore* store = processStore();
    return resultOf(store && store->putElementTags(id, tags));
  });
}

HALVEX_API int32_t halvexSetCertStoreCertificatePem(const char* id, const char* certificatePem,
                                                    const char* privateKeyPem, const char* tags) {
  return HalvexApi::guarded("halvexSetCertStoreCertificatePem", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    CertStore* store = processStore();
    return resultOf(store && store->putElementsFromPem(id, certificatePem, privateKeyPem, tags));
  });
}

HALVEX_API int32_t halvexSetCertStoreCertificateP12(const char* id, const uint8_t* data, size_t size,
                                                    const char* password, const char* tags) {
  return HalvexApi::guarded("halvexSetCertStoreCertificateP12", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    CertStore* store = processStore();
    // Null data with a size other than 0 is refused before the store could read from it. An empty
    // buffer passes this test and is left for putElementsFromP12 to judge.
    return resultOf(store && isUsableBuffer(data, size) && store->putElementsFromP12(id, data, size, password, tags));
  });
}

HALVEX_API int32_t halvexDeleteCertStoreCertificate(const char* id) {
  return HalvexApi::guarded("halvexDeleteCertStoreCertificate", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    CertStore* store = processStore();
    return resultOf(store && store->delCert(id));
  });
}

HALVEX_API const char* halvexGetCertStoreCertificatePem(const char* id) {
  return HalvexApi::guarded("halvexGetCertStoreCertificatePem", "", [&] {
    std::string text;
    if (CertStore* store = processStore()) {
      // The outcome is not reported separately: the caller gets what text holds afterwards, which
      // is empty when there is no process store.
      store->loadCertificatePemIntoString(id, text);
    }
    return returnText(text);
  });
}

// ------------------------------------------------------------------ other store files

HALVEX_API const char* halvexQueryCertStoreContents(const char* fileName, const char* passwordHexByteString) {
  return HalvexApi::guarded("halvexQueryCertStoreContents", "", [&] {
    // A store local to this call, so looking into another file leaves the process's open store as
    // it is. It is gone on return, which is why the result is a serialised copy.
    CertStore source;
    if (!source.load(fileName, passwordHexByteString)) {
      g_logger->e(kApiTag, "cannot load certificate store '%s'", orEmpty(fileName));
      return returnText("");
    }
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (!source.getDescriptor(&descriptor, true)) {
      g_logger->e(kApiTag, "failed to obtain descriptor for certificate store '%s'", orEmpty(fileName));
      return returnText("");
    }
    return returnText(descriptor.serialize(-1));
  });
}

HALVEX_API int32_t halvexImportCertStoreElementFromCertStore(const char* newElementId, const char* sourceElementId,
                                                             const char* sourceFileName,
                                                             const char* sourcePasswordHexByteString,
                                                             const char* tags) {
  return HalvexApi::guarded("halvexImportCertStoreElementFromCertStore", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    CertStore* store = processStore();
    CertStore source;
    // The process store is tested first, so the source file is not opened when there is nowhere to
    // put the element.
    if (store == nullptr || !source.load(sourceFileName, sourcePasswordHexByteString)) {
      return HALVEX_RESULT_GENERAL_FAILURE;
    }
    std::string certificate;
    std::string key;
    // The chain stops at the first failure, so the process store is changed only after both the
    // certificate and the private key have been read. An element whose key cannot be read is
    // therefore not imported.
    const bool put = source.loadCertificatePemIntoString(sourceElementId, certificate) &&
                     source.loadPrivateKeyPemIntoString(sourceElementId, key) &&
                     store->putElementsFromPem(newElementId, certificate.c_str(), key.c_str(), tags);
    // Runs whichever step failed, as the key may have been read before the put was refused. The
    // certificate is public and needs no wiping.
    wipe(key);
    return resultOf(put);
  });
}

// ------------------------------------------------------------------ certificate descriptions

HALVEX_API const char* halvexGetCertificateDescriptorFromPem(const char* pem) {
  return HalvexApi::guarded("halvexGetCertificateDescriptorFromPem", "", [&] {
    std::string text;
    if (Crypto::X509Collection* certificates = Crypto::certificateCollectionFromPem(orEmpty(pem), Crypto::poApplication)) {
      // The collection may exist and still be empty, and front() on an empty one is undefined.
      // Only the first certificate is described: given a PEM text with three, the other two are
      // ignored.
      if (!certificates->empty() && !describeCertificate(certificates->front(), text)) {
        text.clear();
      }
      // The certificates belong to the collection, so it is freed only after the description has
      // been copied into text.
      Crypto::freeX509Collection(certificates);
    }
    return returnText(text);
  });
}

HALVEX_API const char* halvexGetArrayOfCertificateDescriptorsFromPem(const char* pem) {
  return HalvexApi::guarded("halvexGetArrayOfCertificateDescriptorsFromPem", "", [&] {
    std::string text;
    if (Crypto::X509Collection* certificates = Crypto::certificateCollectionFromPem(orEmpty(pem), Crypto::poApplication)) {
      // Builds the JSON array by hand. The separator depends on whether text is still empty, not
      // on the position, so a certificate that cannot be described leaves no stray comma: if the
      // first of two fails, the result is "[" + second + "]".
      for (X509* certificate : *certificates) {
        std::string one;
        if (describeCertificate(certificate, one)) {
          text += text.empty() ? "[" : ",";
          text += one;
        }
      }
      Crypto::freeX509Collection(certificates);
    }
    // When no certificate could be described the caller gets an empty text, not "[]".
    if (!text.empty()) {
      text += "]";
    }
    return returnText(text);
  });
}

// ------------------------------------------------------------------ signatures

HALVEX_API const char* halvexGenerateSignature(const uint8_t* data, size_t size, const char* securityCertificateJson) {
  return HalvexApi::guarded("halvexGenerateSignature", "", [&] {
    ConfigurationObjects::SecurityCertificate identity;
    if (!identity.deserialize(orEmpty(securityCertificateJson))) {
      // The document may hold a private key.
      g_logger->e(kApiTag, "cannot deserialize '%s'", kMaskedConfiguration);
      return returnText("");
    }
    uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    std::string error;
    // The buffer test comes first, so null data with a size never reaches the signer; the error
    // text in the log is then empty.
    const bool signedData =
        isUsableBuffer(data, size) && Crypto::signUsingCertificateFromBuffers(data, size, identity.certificate.c_str(),
                                                                              identity.key.c_str(), &signature,
                                                                              &signatureLength, error);
    // Wiped straight after its only use and before the outcome is examined, so the failure and
    // success paths both leave without the key.
    wipe(identity.key);
    if (!signedData) {
      g_logger->e(kApiTag, "cannot sign [%s]", error.c_str());
      return returnText("");
    }
    ConfigurationObjects::SecureSignature result;
    result.certificate = identity.certificate;
    // The receiving side, halvexVerifySignature, accepts literal PEM only, so the certificate text
    // has to be finalised before it goes into the result.
    Crypto::finalizeCertPem(result.certificate, Crypto::poApplication);
    // The hexadecimal text is a copy, after which the array that the signer handed over can be
    // freed.
    result.signature = Utils::bytesToHexString(signature, signatureLength);
    delete[] signature;
    return returnText(result.serialize(-1));
  });
}

HALVEX_API int32_t halvexVerifySignature(const uint8_t* data, size_t size, const char* secureSignatureJson) {
  // The result separates two kinds of failure: HALVEX_RESULT_INVALID_PARAMETERS for a document,
  // buffer or certificate that cannot be used, and HALVEX_RESULT_GENERAL_FAILURE for an untrusted
  // signer or a signature that does not match.
  return HalvexApi::guarded("halvexVerifySignature", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const char* document = orEmpty(secureSignatureJson);
    ConfigurationObjects::SecureSignature signature;
    if (!signature.deserialize(document) || !isUsableBuffer(data, size)) {
      g_logger->e(kApiTag, "cannot deserialize '%s'", document);
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    // The certificate came with the signed data: literal PEM, never a reference.
    Crypto::Verifier readable;
    // Opened only to find out whether the certificate can be read at all. The trusted verifier's
    // init() also fails for an untrusted signer, so on its own it could not tell the caller which
    // of the two happened.
    if (!readable.open(signature.certificate.c_str(), Crypto::poOutside)) {
      g_logger->e(kApiTag, "verifier cannot open certificate from '%s'", document);
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    readable.close();
    TrustedCertificateVerifier verifier;
    // Must come before init(), which decides whether the signer's certificate is trusted by the
    // set collected here.
    trustConfiguredCertificates(verifier);
    if (!verifier.init(signature.certificate.c_str())) {
      logUntrusted(verifier);
      return HALVEX_RESULT_GENERAL_FAILURE;
    }
    // With no data the step is skipped and the signature is checked against an empty message.
    if (size > 0) {
      verifier.addData(data, size);
    }
    // Two hexadecimal digits make one byte, so the length of the text is more than enough: 512
    // digits need 256 of the 513 bytes. The extra one keeps the buffer from being empty when the
    // signature text is.
    std::vector<uint8_t> bytes(signature.signature.size() + 1);
    const size_t length = Utils::hexStringToBytes(signature.signature.c_str(), bytes.data(), bytes.size());
    // Only the converted length is passed, not the size of the larger buffer, since the surplus
    // bytes are no part of the signature.
    return resultOf(verifier.verify(bytes.data(), length));
  });
}

// ------------------------------------------------------------------ FIPS

HALVEX_API int32_t halvexSetFipsCrypto(const char* fipsCryptoSettingsJson) {
  return HalvexApi::guarded("halvexSetFipsCrypto", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    g_logger->d(kApiTag, "halvexSetFipsCrypto()");
    const char* document = orEmpty(fipsCryptoSettingsJson);
    ConfigurationObjects::FipsCryptoSettings settings;
    // A document that cannot be read gives HALVEX_RESULT_INVALID_PARAMETERS, while settings that
    // were read but could not be applied give the general failure below.
    if (!settings.deserialize(document)) {
      g_logger->e(kApiTag, "cannot deserialize crypto engine parameters '%s'", document);
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    return resultOf(Crypto::setFipsEngine(settings.path.c_str(), settings.debug));
  });
}

HALVEX_API int32_t halvexIsCryptoFipsValidated(void) {
  return HalvexApi::guarded("halvexIsCryptoFipsValidated", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    g_logger->d(kApiTag, "halvexIsCryptoFipsValidated()");
    // The answer is 1 or 0, not a result code, so it must not be compared with HALVEX_RESULT_OK.
    return Crypto::isFips140Validated() ? 1 : 0;
  });
}

// ------------------------------------------------------------------ signed RIFF/WAVE files

HALVEX_API int32_t halvexVerifyRiff(const char* fileName) {
  return HalvexApi::guarded("halvexVerifyRiff", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const char* path = orEmpty(fileName);
    g_logger->d(kApiTag, "halvexVerifyRiff(%s)", path);
    return resultOf(isRiffVerified(path));
  });
}

HALVEX_API const char* halvexGetRiffDescriptor(const char* fileName) {
  return HalvexApi::guarded("halvexGetRiffDescriptor", "", [&] {
    g_logger->d(kApiTag, "halvexGetRiffDescriptor()");
    const char* path = orEmpty(fileName);
    int channels = 0;
    int rate = 0;
    size_t sampleCount = 0;
    char* metadata = nullptr;
    char* certificate = nullptr;
    char* signature = nullptr;
    // This first pass collects the format and the texts without a verifier, so a file with an
    // untrusted signature can still be described. The pointers start as null, which lets takeText
    // run on them whether or not the read succeeds.
    const bool read = RiffUtils::readPcm16BitWaveFile(path, &channels, &rate, nullptr, &sampleCount, &metadata, nullptr,
                                                      true, &certificate, &signature);
    ConfigurationObjects::RiffDescriptor descriptor;
    // The name and the texts read from the file may hold any bytes; the
    // document holds UTF-8 only, so the others become U+FFFD.
    descriptor.file = Utils::validUtf8(path);
    // Verification reads the file a second time, and only if the first read succeeded. A file that
    // cannot be read still yields a document, with verified false.
    descriptor.verified = read && isRiffVerified(path);
    descriptor.channels = channels;
    // The minimum is taken as size_t, before the cast: 3,000,000,000 samples become 2,147,483,647
    // instead of a negative number.
    descriptor.sampleCount = static_cast<int32_t>(std::min<size_t>(sampleCount, INT32_MAX));
    descriptor.meta = Utils::validUtf8(takeText(metadata));
    descriptor.certPem = Utils::validUtf8(takeText(certificate));
    descriptor.signature = Utils::validUtf8(takeText(signature));
    // The certificate came with the file: literal PEM.
    if (X509* enclosed = Crypto::certificateFromPem(descriptor.certPem.c_str(), Crypto::poOutside)) {
      // A description that failed midway may have filled some fields, so it is cleared to keep
      // half a certificate out of the document.
      if (!Crypto::getCertificateDescriptor(enclosed, descriptor.certDescriptor)) {
        descriptor.certDescriptor.clear();
      }
      Crypto::freeX509(enclosed);
    }
    return returnText(descriptor.serialize(-1));
  });
}

// ------------------------------------------------------------------ missions

HALVEX_API const char* halvexGenerateMissionUsingCertStore(const char* keyPhrase, int32_t audioGroupCount,
                                                           const char* relayHost, const char* missionName,
                                                           const char* certStoreFileName,
                                                           const char* certStorePasswordHexByteString,
                                                           const char* certStoreElementId) {
  return HalvexApi::guarded("halvexGenerateMissionUsingCertStore", "", [&] {
    return generateMissionOnCallQueue("halvexGenerateMissionUsingCertStore", keyPhrase, audioGroupCount, relayHost,
                                      missionName, certStoreFileName, certStorePasswordHexByteString,
                                      certStoreElementId);
  });
}

HALVEX_API const char* halvexGenerateMission(const char* keyPhrase, int32_t audioGroupCount, const char* relayHost,
                                             const char* missionName) {
  return HalvexApi::guarded("halvexGenerateMission", "", [&] {
    // The three empty texts stand for the store file, its password and the element, so both
    // exports share one path and differ only in these arguments.
    return generateMissionOnCallQueue("halvexGenerateMission", keyPhrase, audioGroupCount, relayHost, missionName, "",
                                      "", "");
  });
}

}  // extern "C"
