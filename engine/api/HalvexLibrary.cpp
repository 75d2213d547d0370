#include "engine/api/HalvexLibrary.h"

#include <algorithm>
#include <cctype>

#include "engine/codecs/G711.h"
#include "engine/api/HalvexEvents.h"
#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexLogging.h"
#include "shared/utils/AddressResolver.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/LoggerSetup.h"
#include "shared/runtime/Platform.h"
#include "shared/Utils.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"

namespace {

// Host-name lookups run on detached threads that use the library's code; the
// unload waits this long for them before the code goes away.
constexpr int kResolverDrainMs = 3000;

void readArgumentLoggingSelection() {
  char value[2048];
  if (Utils::copyEnvVar("HALVEX_LOG_ARGS_CLASSES", value, sizeof(value)) && value[0] != '\0') {
    std::string selection(value);
    std::transform(selection.begin(), selection.end(), selection.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    setArgumentLoggingSelection(selection);
  }
}

}  // namespace

bool LibraryInit() {
  if (g_libraryInitialized) {
    return true;
  }
  g_libraryInitialized = true;
  g_unloading = false;
  g_globalVars = new GlobalVars();
  if (!PlatformInit()) {
    delete g_globalVars;
    g_globalVars = nullptr;
    return false;
  }
  installConsoleLogger();
  readArgumentLoggingSelection();
  bindProcessCertStore(g_globalVars->certStore);
  Crypto::initialize(certStoreLoadCertificatePemIntoString, certStoreLoadPrivateKeyPemIntoString);
  g_callbacksUsable = true;
  g_notificationsEnabled = true;
  G711::initializeTables();
  return true;
}

void OnUnload() {
  if (!g_libraryInitialized) {
    return;
  }
  g_unloading = true;
  HalvexApi::stopAndShutdownForUnload();
  g_libraryInitialized = false;
  g_globalVars->certStore->clear();
  bindProcessCertStore(nullptr);
  Crypto::deinitialize();
  AsyncAddressResolver::waitForAllReleased(kResolverDrainMs);
  uninstallConsoleLogger();
  PlatformDeinit();
  HalvexApi::discardQueuedLogMessages();
  setArgumentLoggingSelection("");
  delete g_globalVars;
  g_globalVars = nullptr;
  // The subscribers were made at load and outlive static destruction (which
  // runs before this routine); nothing can report to them any more.
  delete &g_en;
  delete &g_gn;
  delete &g_bn;
  delete &g_npn;
}
