// Demonstration host: loads the engine as an application would, on embedded
// defaults. Makes a certificate and key for this node when none is given,
// initialises on the loopback interface, starts, prints every event it
// receives, shows the security and mission calls, stops and shuts down.
//
//   halvex-demo [certificate.pem key.pem]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "halvex/Halvex.h"

namespace {

// These four are the whole link between the library's callback thread, which sets the flags, and
// the main thread, which sleeps until they change. Both flags are read and written only with
// g_lock held, and neither is reset, so the demo can wait for one start and one stop per run.
std::mutex g_lock;
std::condition_variable g_changed;
bool g_started = false;
bool g_stopped = false;

void onEngineStarted(const char*) {
  std::printf("event: engine started\n");
  // Setting the flag under the lock closes the gap between the waiter's check and its sleep;
  // without it the notification could fall into that gap and be lost.
  std::lock_guard<std::mutex> lock(g_lock);
  g_started = true;
  g_changed.notify_all();
}

void onEngineStopped(const char*) {
  std::printf("event: engine stopped\n");
  std::lock_guard<std::mutex> lock(g_lock);
  g_stopped = true;
  g_changed.notify_all();
}

// The flag is taken by reference because it is read again on each wake-up; a copy would stay
// false. After 30 seconds without the event the result is the flag's current value, normally
// false.
bool waitFor(const bool& flag) {
  std::unique_lock<std::mutex> lock(g_lock);
  return g_changed.wait_for(lock, std::chrono::seconds(30), [&flag] { return flag; });
}

bool writePem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    return false;
  }
  const bool written = write(file) == 1;
  // Closing comes first in the condition so that the file is closed even after a failed write. A
  // failed close also counts as failure, since buffered bytes may reach the disk only then.
  return std::fclose(file) == 0 && written;
}

// A self-signed P-256 certificate for this node, valid for a year.
bool makeNodeCertificate(const std::string& certificatePath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  if (!key || !certificate) {
    return false;
  }
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  // The offset is in seconds from now: 365 * 24 * 3600 = 31,536,000.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("halvex-demo"), -1, -1,
                             0);
  // Using the subject as issuer too is what makes the certificate self-signed. The name still
  // belongs to the certificate, so it is not freed here.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. The result is the signature's size, 0 on failure.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return false;
  }
  const mode_t previous = umask(077);  // the key file is for its owner only
  const bool keyWritten = writePem(keyPath, [&](FILE* file) {
    // No cipher or passphrase is passed, so the key is written unencrypted and the file mode set
    // through umask is what restricts access to it.
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  umask(previous);
  return keyWritten && writePem(certificatePath, [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
}

// Encryption round trip, a signature checked against the engine's own
// certificate, and a mission derived from a key phrase.
bool showSecurityCalls(const std::string& certificatePath, const std::string& keyPath) {
  const std::string message = "Halvex says hello";
  const char* password = "0123456789ABCDEF0123456789ABCDEF";
  // Room for the IV and the padding: the 17-byte message pads to 32 bytes, which with the 16-byte
  // IV makes 48 of the 49 bytes reserved.
  std::string sealed(message.size() + 32, '\0');
  const int32_t sealedSize = halvexEncrypt(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                           reinterpret_cast<uint8_t*>(sealed.data()), password);
  std::string opened(sealedSize > 0 ? sealedSize : 0, '\0');
  const int32_t openedSize = halvexDecrypt(reinterpret_cast<const uint8_t*>(sealed.data()), sealedSize,
                                           reinterpret_cast<uint8_t*>(opened.data()), password);
  // The buffer was sized for the sealed data, so it is cut from 48 to the 17 bytes actually
  // opened; leftover zeros would make the comparison below fail.
  opened.resize(openedSize > 0 ? openedSize : 0);
  std::printf("encryption: %zu bytes sealed into %d and opened again: %s\n", message.size(), sealedSize,
              opened == message ? "same text" : "MISMATCH");

  const std::string signer =
      nlohmann::json{{"certificate", "@file://" + certificatePath}, {"key", "@file://" + keyPath}}.dump();
  // The result is copied into a string because the next text-returning call on this thread reuses
  // the library's buffer.
  const std::string signature =
      halvexGenerateSignature(reinterpret_cast<const uint8_t*>(message.data()), message.size(), signer.c_str());
  const std::string altered = message + "!";
  // Verification needs a trusted certificate. The signer uses the same files the policy names as
  // the engine's own, so this holds only while the engine is initialised.
  const int32_t good =
      halvexVerifySignature(reinterpret_cast<const uint8_t*>(message.data()), message.size(), signature.c_str());
  const int32_t bad =
      halvexVerifySignature(reinterpret_cast<const uint8_t*>(altered.data()), altered.size(), signature.c_str());
  std::printf("signature: verifies %s, altered data %s\n", good == 0 ? "yes" : "no", bad == 0 ? "verifies" : "refused");

  // With exceptions turned off, the empty text of a failed generation parses to a discarded value,
  // which is tested below, instead of throwing.
  const nlohmann::json mission = nlohmann::json::parse(
      halvexGenerateMission("correct horse battery staple", 3, "", "demo mission"), nullptr, false);
  if (mission.is_discarded() || !mission.contains("groups")) {
    std::printf("mission: none generated\n");
    return false;
  }
  std::printf(
      "mission: \"%s\" with %zu groups (its control channel included); the same key phrase gives the same groups on "
      "every node\n",
      mission.value("name", "").c_str(), mission["groups"].size());
  return opened == message && good == 0 && bad != 0;
}

int fail(const char* what, int32_t result) {
  std::printf("%s failed: %d\n", what, result);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each event line appear as it happens, even when the output goes to a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Halvex demo, library version %s\n", halvexGetVersion());

  std::string certificatePath;
  std::string keyPath;
  // A writable array, because mkdtemp replaces the X characters in place.
  char directory[] = "/tmp/halvex-demo-XXXXXX";
  if (!mkdtemp(directory)) {
    std::perror("mkdtemp");
    return 1;
  }
  // Both paths are needed; with a single argument the demo ignores it and makes its own pair.
  if (argc >= 3) {
    certificatePath = argv[1];
    keyPath = argv[2];
  } else {
    certificatePath = std::string(directory) + "/node-certificate.pem";
    keyPath = std::string(directory) + "/node-key.pem";
    if (!makeNodeCertificate(certificatePath, keyPath)) {
      std::printf("cannot make a certificate for this node\n");
      return 1;
    }
    std::printf("made a certificate and key for this node in %s\n", directory);
  }

  halvexSetLogLevel(HALVEX_LOG_LEVEL_WARNING);  // keep the engine's own lines to what matters
  // Zeroing the table leaves the other 66 of its 68 slots null, which marks those events as not
  // wanted.
  HalvexEvents_t events = {};
  events.onEngineStarted = onEngineStarted;
  events.onEngineStopped = onEngineStopped;
  // Registered before the start so that the started event cannot be missed. The library copies the
  // table, so a local one is enough.
  halvexRegisterEventCallbacks(&events);

  const std::string policy =
      std::string(R"({"dataDirectory":")") + directory +
      R"(/data","networking":{"defaultNic":"lo"},"security":{"certificate":{"certificate":"@file://)" +
      certificatePath + R"(","key":"@file://)" + keyPath + R"("}}})";
  const std::string identity = R"({"userId":"demo@halvex","displayName":"Demo node"})";

  int32_t result = halvexInitialize(policy.c_str(), identity.c_str(), directory);
  if (result != HALVEX_RESULT_OK) {
    return fail("halvexInitialize", result);
  }
  std::printf("initialised on interface lo\n");
  if ((result = halvexStart()) != HALVEX_RESULT_OK) {
    return fail("halvexStart", result);
  }
  // halvexStart waits for the engine, but the event arrives separately on the callback thread.
  if (!waitFor(g_started)) {
    return fail("waiting for the started event", -1);
  }
  // A failed check is only printed, so the engine still goes through its stop and shutdown.
  if (!showSecurityCalls(certificatePath, keyPath)) {
    std::printf("a security call did not do what it should\n");
  }
  if ((result = halvexStop()) != HALVEX_RESULT_OK) {
    return fail("halvexStop", result);
  }
  // halvexStop returns at once; waiting here lets the stopped event be delivered before shutdown
  // releases the library's queues.
  if (!waitFor(g_stopped)) {
    return fail("waiting for the stopped event", -1);
  }
  if ((result = halvexShutdown()) != HALVEX_RESULT_OK) {
    return fail("halvexShutdown", result);
  }
  std::printf("shut down cleanly\n");
  std::error_code ignored;
  // This runs after shutdown because the engine's data directory lies inside this one. The
  // error_code form reports a failure without throwing, and the result is ignored.
  std::filesystem::remove_all(directory, ignored);
  return 0;
}
