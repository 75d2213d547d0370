/*
 * Keeps the module's process-wide state, switches OpenSSL to the FIPS provider on request, and
 * passes OpenSSL's errors and trace output to the logger. Initialize comes first, since
 * setFipsEngine refuses to run until the module is usable. The FIPS set-up builds a configuration
 * text, tries it in a private library context, and applies it to the default context only when the
 * provider is available there. The state lives in one function-local static: atomics serve the
 * readers, and a mutex covers the set-up and its clean-up.
 */
#include "shared/crypto/CryptoModule.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "shared/log/Logger.h"
#include "shared/crypto/CryptoInternal.h"
#include "shared/runtime/Environment.h"
#include "shared/utils/Text.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
constexpr const char* kModulePlaceholder = "@VKT_FIPS_MODULE@";
constexpr size_t kMacBytes = 32;
constexpr size_t kTextBufferSize = 1024;

// Flags and loaders are written by the load and unload routines and the one
// FIPS set-up and read from any thread without a lock.
struct ModuleState {
  // Says that initialize has run, while ok says that the module may be used. Later calls to
  // initialize return ok unchanged.
  std::atomic<bool> initialised{false};
  std::atomic<bool> ok{false};
  std::atomic<bool> fipsValidated{false};
  // Nothing sets this back to false, not even deinitialize, which is what limits the process to
  // one attempt.
  std::atomic<bool> fipsAttempted{false};
  std::atomic<PemLoader_t> certificateLoader{nullptr};
  std::atomic<PemLoader_t> privateKeyLoader{nullptr};

  std::mutex setupLock;  // guards the two members below
  // The private trial context. It is kept after the set-up, whether that worked or not, until
  // deinitialize frees it.
  OSSL_LIB_CTX* libraryContext = nullptr;
  std::string fipsModulePath;
};

ModuleState& state() {
  static ModuleState instance;
  return instance;
}

// Guards the static text buffer of processOpenSslError, which threads share.
std::mutex& errorTextLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& traceTextLock() {
  static std::mutex lock;
  return lock;
}

// "AA:BB:..." from 32 byte pairs written with or without separators; empty
// when the text is anything else.
std::string normalisedMac(std::string text) {
  // Colons are dropped wherever they stand, so 32 pairs with 31 colons, 95 characters, shrink to
  // the 64 digits required below. Any other separator stays in and makes the length or the
  // conversion fail.
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  unsigned char mac[kMacBytes];
  if (text.size() != 2 * kMacBytes || Utils::hexStringToBytes(text.c_str(), mac, sizeof(mac)) != kMacBytes) {
    return {};
  }
  return Utils::bytesToHexStringWithSep(mac, sizeof(mac), ':');
}

// Loads the configuration text into a library context (null: OpenSSL's
// default one). False, with the fatal line logged, when a step fails.
bool loadConfiguration(OSSL_LIB_CTX* context, BIO* source) {
  CONF* conf = NCONF_new_ex(context, nullptr);
  if (conf == nullptr) {
    g_logger->f(kTag, "NCONF_new_ex failed");
    return false;
  }
  long errorLine = 0;
  bool loaded = NCONF_load_bio(conf, source, &errorLine) > 0;
  // Parsing alone has no effect on the context. This call runs the sections, which is where the
  // provider gets loaded and activated.
  if (loaded && CONF_modules_load(conf, nullptr, 0) <= 0) {
    g_logger->f(kTag, "CONF_modules_load failed");
    loaded = false;
  }
  NCONF_free(conf);
  return loaded;
}

// After a successful trial in the private context: the same configuration in
// the default context, whose fetches from then on demand "fips=yes".
bool makeFipsTheDefault(const std::string& configuration) {
  // The BIO reads straight from the string's memory, so the configuration must stay unchanged
  // until BIO_free.
  BIO* source = BIO_new_mem_buf(configuration.data(), static_cast<int>(configuration.size()));
  if (source == nullptr) {
    g_logger->f(kTag, "BIO_new failed");
    return false;
  }
  const bool loaded = loadConfiguration(nullptr, source);
  BIO_free(source);
  // Availability is checked apart from the load, so that the default properties are switched to
  // FIPS only when a provider is there to satisfy them.
  if (!loaded || OSSL_PROVIDER_available(nullptr, "fips") != 1) {
    g_logger->f(kTag, "FIPS provider could not be made the default provider");
    return false;
  }
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1 || EVP_default_properties_is_fips_enabled(nullptr) != 1) {
    g_logger->f(kTag, "EVP_default_properties_enable_fips failed");
    return false;
  }
  return true;
}

}  // namespace

bool initialize(PemLoader_t certificateLoader, PemLoader_t privateKeyLoader) {
  ModuleState& s = state();
  if (s.initialised.load()) {
    return s.ok.load();
  }
  s.certificateLoader.store(certificateLoader);
  s.privateKeyLoader.store(privateKeyLoader);
  s.fipsValidated.store(false);
  s.ok.store(true);
  // Stored last, so a thread that sees it true also sees the loaders and the ok flag.
  s.initialised.store(true);
  return true;
}

// The loaders are left in place and can still be read until the next initialize replaces them. The
// lock makes the freeing wait for a set-up that is using the private context; freeing a null
// context does nothing.
void deinitialize() {
  ModuleState& s = state();
  s.initialised.store(false);
  s.ok.store(false);
  s.fipsValidated.store(false);
  std::lock_guard<std::mutex> guard(s.setupLock);
  OSSL_LIB_CTX_free(s.libraryContext);
  s.libraryContext = nullptr;
}

bool isOk() { return state().ok.load(); }

bool isFips140Validated() { return state().fipsValidated.load(); }

PemLoader_t certificateLoader() { return state().certificateLoader.load(); }

PemLoader_t privateKeyLoader() { return state().privateKeyLoader.load(); }

std::string fipsConfigurationText(const std::string& modulePath, const std::string& moduleMac) {
  const std::string mac = normalisedMac(moduleMac);
  // The empty text is the signal for a malformed MAC, and setFipsEngine stops on it before
  // touching OpenSSL.
  if (mac.empty()) {
    return {};
  }
  static const char* const kLines[] = {
      "openssl_conf = openssl_init",
      "config_diagnostics = 1",
      "[openssl_init]",
      "providers = provider_sect",
      "[provider_sect]",
      "fips = fips_sect",
      "[fips_sect]",
      "activate = 1",
      "conditional-errors = 1",
      "security-checks = 1",
      "module = @VKT_FIPS_MODULE@",
  };
  std::string text;
  for (const char* line : kLines) {
    text.append(line).push_back('\n');
  }
  text.append("module-mac = ").append(mac).push_back('\n');
  return Utils::replaceString(text, kModulePlaceholder, modulePath);
}

bool setFipsEngine(const char* modulePath, bool /*debug*/, const char* moduleMac) {
  ModuleState& s = state();
  // The order of the two tests matters: a call made before initialize fails on the first and does
  // not use up the attempt. The exchange lets just one of several competing threads through. From
  // here on any failure is final for the process, a malformed MAC included.
  if (!s.ok.load() || s.fipsAttempted.exchange(true)) {
    return false;
  }
  std::lock_guard<std::mutex> guard(s.setupLock);
  s.fipsModulePath = modulePath ? modulePath : "";

  const std::string mac = moduleMac ? moduleMac : Utils::getEnvString("HALVEX_FIPS_MODULE_MAC", "");
  const std::string configuration = fipsConfigurationText(s.fipsModulePath, mac);
  if (configuration.empty()) {
    g_logger->f(kTag, "FIPS module MAC is missing or not 32 hexadecimal byte pairs");
    return false;
  }

  BIO* source = BIO_new(BIO_s_mem());
  if (source == nullptr) {
    g_logger->f(kTag, "BIO_new failed\n");
    return false;
  }
  s.libraryContext = OSSL_LIB_CTX_new();
  if (s.libraryContext == nullptr) {
    g_logger->f(kTag, "OSSL_LIB_CTX_new failed\n");
  } else if (BIO_puts(source, configuration.c_str()) < 1) {
    g_logger->f(kTag, "BIO_puts failed\n");
  } else if (loadConfiguration(s.libraryContext, source)) {
    // The trial context keeps a failed load away from the default context;
    // only a provider that loaded and passed its self tests there is moved.
    if (OSSL_PROVIDER_available(s.libraryContext, "fips") != 1) {
      g_logger->f(kTag, "OSSL_PROVIDER_available failed");
    } else {
      // The one place where the flag can become true, and only after both contexts have accepted
      // the configuration.
      s.fipsValidated.store(makeFipsTheDefault(configuration));
    }
  }
  BIO_free(source);
  return s.fipsValidated.load();
}

void processOpenSslError(unsigned long code) {
  std::lock_guard<std::mutex> guard(errorTextLock());
  static char text[kTextBufferSize];
  // Cuts a long text to fit and still ends it with a zero.
  ERR_error_string_n(code, text, sizeof(text));
  if (g_logger->proceedAtLevel(ILogger::error)) {
    g_logger->e(kTag, "%s", text);
  }
}

void processOldestOpenSslError() {
  // ERR_get_error also removes the entry, so repeated calls work through the queue from oldest to
  // newest.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    processOpenSslError(code);
  }
}

std::vector<std::string> getOpenSslErrorStack() {
  std::vector<std::string> texts;
  // A local buffer, so unlike processOpenSslError this needs no lock.
  char text[kTextBufferSize];
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    ERR_error_string_n(code, text, sizeof(text));
    texts.emplace_back(text);
  }
  return texts;
}

// Returns the full count even when the text is cut or not logged, so that OpenSSL does not take it
// for a failed write.
size_t myOSSL_trace_cb(const char* text, size_t count, int category, int command, void* /*data*/) {
  constexpr int kWriteCommand = 1;  // OSSL_TRACE_CTRL_WRITE
  if (count == 0 || command != kWriteCommand || text == nullptr) {
    return count;
  }
  std::lock_guard<std::mutex> guard(traceTextLock());
  static char buffer[kTextBufferSize];
  // One byte is kept for the terminating zero: of a 1500-byte text the first 1023 bytes are kept.
  // The text comes with a length and need not be terminated itself.
  std::memcpy(buffer, text, std::min(count, sizeof(buffer) - 1));
  buffer[std::min(count, sizeof(buffer) - 1)] = '\0';
  const size_t length = std::strlen(buffer);
  // The line's own newline is dropped, since each text is logged as a separate entry.
  if (length > 0 && buffer[length - 1] == '\n') {
    buffer[length - 1] = '\0';
  }
  if (g_logger->proceedAtLevel(ILogger::debug)) {
    char tag[16];
    std::snprintf(tag, sizeof(tag), "OSSL-%02d", category);
    // The text goes in as an argument and not as the format, because it may contain percent signs.
    // Category 7 gets the tag OSSL-07.
    g_logger->d(tag, "%s", buffer);
  }
  return count;
}

}  // namespace Crypto
