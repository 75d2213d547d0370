// The cryptographic module's process-wide state: initialisation with the two
// certificate-store loaders, the FIPS provider set-up, and reporting of
// OpenSSL's errors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Crypto {

// Looks up a certificate-store element and writes its PEM into `out`; false
// when there is no such element.
using PemLoader_t = bool (*)(const char* id, std::string& out);

// The first call installs the loaders and makes the module usable; later
// calls keep the first loaders and only report whether the module is usable.
bool initialize(PemLoader_t certificateLoader, PemLoader_t privateKeyLoader);
// Makes the module unusable until the next initialize. The FIPS set-up stays
// used up: there is one attempt per process.
void deinitialize();
bool isOk();

// Loads the FIPS provider from `modulePath` and, when it is available, makes
// it the provider of OpenSSL's default library context (default properties
// "fips=yes"), the context every operation of this process uses. One attempt
// per process; false before initialize and on every later call.
//
// `moduleMac` is the module's expected MAC as 32 hexadecimal byte pairs (with
// or without ":" between them), as OpenSSL's FIPS installation step computed
// it for that module file. Null takes it from HALVEX_FIPS_MODULE_MAC.
// `debug` has no effect.
bool setFipsEngine(const char* modulePath, bool debug, const char* moduleMac = nullptr);
// True only while the FIPS provider serves every operation (see setFipsEngine).
bool isFips140Validated();

// The OpenSSL configuration text that setFipsEngine loads; empty when the MAC
// is not 32 hexadecimal byte pairs.
std::string fipsConfigurationText(const std::string& modulePath, const std::string& moduleMac);

// Logs the text of an OpenSSL error code at error level.
void processOpenSslError(unsigned long code);
// Logs the oldest error queued on this thread, when there is one.
void processOldestOpenSslError();
// Drains this thread's OpenSSL error queue, oldest first.
std::vector<std::string> getOpenSslErrorStack();

// A sink for OpenSSL's tracing (OSSL_trace_set_callback): logs each written
// text at debug level under "OSSL-<category>". Not registered by the module.
size_t myOSSL_trace_cb(const char* text, size_t count, int category, int command, void* data);

// The loaders installed by initialize (null before it).
PemLoader_t certificateLoader();
PemLoader_t privateKeyLoader();

}  // namespace Crypto
