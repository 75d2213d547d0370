// The lifecycle calls: initialise, start, stop, shut down, and the unload's
// share of them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine/core/Engine.h"
#include "engine/api/EngineUse.h"
#include "engine/api/HalvexDiscovery.h"
#include "engine/api/HalvexEvents.h"
#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexLibrary.h"
#include "engine/api/HalvexLogging.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/LoggerSetup.h"
#include "shared/ConfigurationObjects.h"
#include "shared/log/Logger.h"
#include "shared/runtime/Platform.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/Utils.h"
#include "shared/crypto/Crypto.h"

namespace {

constexpr const char* kBuildFlavour = "[RELEASE]";
constexpr const char* kPlatformName = "linux_x86_64";

// The dispatcher threads of the two API queues: shutting down from one of them
// would mean joining the calling thread.
std::atomic<std::thread::id> g_apiCallThread{};
std::atomic<std::thread::id> g_apiNotificationThread{};

bool onApiQueueThread() {
  const std::thread::id self = std::this_thread::get_id();
  return self == g_apiCallThread.load() || self == g_apiNotificationThread.load();
}

// Any thread on which the library calls the host: the API queues, the
// engine queue (timer functions, device control functions), the readers of
// network devices, the logger's queue. A shutdown there would wait for its
// own thread.
bool onCallbackThread() { return onApiQueueThread() || PlatformIsLibraryThread(); }

void logBanner(int major, int minor, int patch, const char* cwd) {
  g_logger->i(kApiTag,
              "Halvex Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, cpu=%d, mdf=%d, pid=%d, cwd='%s'",
              halvexGetVersion(), kBuildFlavour, kPlatformName, major, minor, patch, __DATE__, __TIME__,
              Utils::numberOfCpus(), static_cast<int>(Utils::getMaxOpenFds()), Utils::getProcessId(), cwd);
}

void logNic(ILogger::Level level, const char* prefix, const Utils::NetworkInterfaceInfo& nic) {
  const char* format =
      "%sname='%s' (%s), description=%s, family=%d, address='%s', available=%d, loopBack=%d, supportsMulticast=%d";
  if (level == ILogger::fatal) {
    g_logger->f(kApiTag, format, prefix, nic.name, nic.friendlyName, nic.description, nic.family, nic.address,
                nic.available ? 1 : 0, nic.loopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
  } else {
    g_logger->i(kApiTag, format, prefix, nic.name, nic.friendlyName, nic.description, nic.family, nic.address,
                nic.available ? 1 : 0, nic.loopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
  }
}

// Fills an empty default interface with the first usable IPv4 one; false
// (with the list of what exists) when there is none.
bool chooseDefaultNic(ConfigurationObjects::EnginePolicy& policy) {
  if (!policy.networking.defaultNic.empty()) {
    return true;
  }
  Utils::NetworkInterfaceInfo nic;
  if (Utils::getFirstViableNic(nic, AF_INET)) {
    logNic(ILogger::info, "nic: ", nic);
    policy.networking.defaultNic = nic.name;
    return true;
  }
  g_logger->f(kApiTag, "no viable nics found - following nics are present:");
  for (const Utils::NetworkInterfaceInfo& present : Utils::getNics()) {
    logNic(ILogger::fatal, "", present);
  }
  return false;
}

// Held by initialisation and by shutdown, so that one never runs into the
// other: neither can then install queues while the other releases them, or
// let a call queue of one life touch the engine of the next. Never taken on
// the API queues' threads, which a shutdown waits for.
Mutex g_lifecycleLock;

std::thread::id startQueue(TaskExecutor& queue, const char* name) {
  queue.name = name;
  queue.start();
  std::thread::id id;
  queue.submitAndWait("dispatcherThreadId", [&id] { id = std::this_thread::get_id(); });
  return id;
}

void createApiQueues() {
  auto calls = std::make_shared<TaskExecutor>();
  auto notifications = std::make_shared<TaskExecutor>();
  g_apiCallThread = startQueue(*calls, "apiCallQ");
  g_apiNotificationThread = startQueue(*notifications, "apiNotificationQ");
  TaskExecutor* const forwarding = notifications.get();
  HalvexApi::installQueues(std::move(calls), std::move(notifications));
  HalvexApi::attachLogForwarding(forwarding);
}

// Calls that hold the queue still may submit: it refuses them from now on,
// and the last of them destroys it.
void stopAndRelease(ApiQueue queue) {
  if (queue) {
    queue->stop();
  }
}

// Stops the engine if one exists, cleans it up and deletes it; on "apiCallQ".
void releaseEngine() {
  if (Engine* engine = EngineUse::closeAndTake()) {
    engine->stop();
    engine->performCleanup();
    delete engine;
  }
}

// Deletes the queues, forwarding of log lines first, so that no thread that
// logs meanwhile posts to a deleted queue. The callbacks already queued (the
// final stopped event among them) are delivered before the queue stops.
void releaseApiQueues() {
  HalvexApi::detachLogForwarding();
  stopAndRelease(HalvexApi::takeCallQueue());
  if (ApiQueue notifications = HalvexApi::notificationQueue()) {
    notifications->submitAndWait("halvexShutdown", [] {});
  }
  stopAndRelease(HalvexApi::takeNotificationQueue());
  g_apiCallThread = std::thread::id();
  g_apiNotificationThread = std::thread::id();
}

// The engine's report, on "engineMainQ", that a started engine has stopped:
// the stopped callback is queued before the run state reads stopped. A start
// queued behind the stop has made the state starting already; it is left so,
// or a second start could pass while the first one is under way.
void notifyInterfaceThatEngineHasStopped() {
  g_en.onEngineStopped(nullptr);
  if (!HalvexApi::changeRunState(rsStopping, rsStopped)) {
    HalvexApi::changeRunState(rsStarted, rsStopped);
  }
}

// On "apiCallQ". Creates and configures the engine; 0 or -4.
int32_t initializeEngine(const std::string& policy, const std::string& identity, const std::string& tempPath) {
  try {
    Engine* engine = new Engine();
    g_engine = engine;
    engine->setEngineStoppedHook(notifyInterfaceThatEngineHasStopped);
    engine->setDiscoveryState(&g_globalVars->discovery);
    engine->setPlatformServiceBrowser(&platformServiceBrowser());
    if (!engine->performInitialization()) {
      return HALVEX_RESULT_GENERAL_FAILURE;
    }
    engine->setCertStore(g_globalVars->certStore);
    engine->setEngineNotificationSubscriber(&g_en);
    engine->setGroupNotificationSubscriber(&g_gn);
    engine->setBridgeNotificationSubscriber(&g_bn);
    engine->setNexpostNotificationSubscriber(&g_npn);
    engine->setTempStoragePath(tempPath.c_str());
    engine->setUserIdentity(identity.c_str());
    return engine->setPolicy(policy.c_str()) ? HALVEX_RESULT_OK : HALVEX_RESULT_GENERAL_FAILURE;
  } catch (...) {
    return HALVEX_RESULT_GENERAL_FAILURE;
  }
}

// Ends the stopping state when it is destroyed, whether the stop task ran or
// was discarded unrun, so that no waiter waits for ever. A start queued
// behind the stop has moved the state on already and is left alone.
struct StoppedOnRelease {
  ~StoppedOnRelease() { HalvexApi::changeRunState(rsStopping, rsStopped); }
};

int32_t _internal_halvexStop(bool wait) {
  g_logger->d(kApiTag, "_internal_halvexStop");
  const ApiQueue calls = HalvexApi::callQueue();
  if (!HalvexApi::isInitialized() || !calls) {
    return HALVEX_RESULT_NOT_INITIALIZED;
  }
  const int32_t state = HalvexApi::getRunState();
  if (state == rsStopped || state == rsStopping) {
    return HALVEX_RESULT_NOT_STARTED;
  }
  HalvexApi::setRunState(rsStopping);
  auto stopped = std::make_shared<StoppedOnRelease>();
  const bool posted = calls->submit("_internal_halvexStop", [stopped] {
    if (Engine* engine = g_engine.load()) {
      engine->deleteAllGroups();
      engine->stop();
    }
    // Only from stopping: a start queued behind this task has begun already.
    HalvexApi::changeRunState(rsStopping, rsStopped);
  });
  stopped.reset();  // the task holds the only reference now, or none when refused
  if (!posted) {
    HalvexApi::setRunState(rsStopped);
  }
  if (wait) {
    g_logger->d(kApiTag, "_internal_halvexStop waiting for stopped state");
    HalvexApi::waitForRunState(rsStopped);
  }
  return HALVEX_RESULT_OK;
}

}  // namespace

namespace HalvexApi {

void stopAndShutdownForUnload() {
  if (onCallbackThread()) {
    return;  // the process exits from a callback: its queues cannot be joined from here
  }
  _internal_halvexStop(true);
  halvexShutdown();
}

}  // namespace HalvexApi

extern "C" {

HALVEX_API int32_t halvexInitialize(const char* enginePolicyJson, const char* identityJson,
                                    const char* tempStoragePath) {
  return HalvexApi::guarded("halvexInitialize", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    LibraryInit();
    g_logger->enable();
    g_logger->d(kApiTag, "halvexInitialize");
    int major = 0;
    int minor = 0;
    int patch = 0;
    Utils::getOsVersion(&major, &minor, &patch);
    if (!Crypto::isOk()) {
      g_logger->e(kApiTag, "crypto module initialization failed");
      return HALVEX_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED;
    }
    char cwd[1024];
    if (!getcwd(cwd, sizeof(cwd))) {
      std::strcpy(cwd, "./");
    }
    // A callback runs on a queue that exists; and a shutdown that holds the
    // lifecycle lock may be waiting for this very callback.
    if (onApiQueueThread()) {
      g_logger->e(kApiTag, "already initialized");
      return HALVEX_RESULT_ALREADY_INITIALIZED;
    }
    MutexLock lifecycle(g_lifecycleLock);
    if (HalvexApi::callQueue() || HalvexApi::notificationQueue()) {
      g_logger->e(kApiTag, "already initialized");
      return HALVEX_RESULT_ALREADY_INITIALIZED;
    }
    logBanner(major, minor, patch, cwd);

    const std::string policyText = HalvexApi::orEmpty(enginePolicyJson);
    const std::string identityText = HalvexApi::orEmpty(identityJson);
    const std::string tempPath = HalvexApi::orEmpty(tempStoragePath);
    ConfigurationObjects::EnginePolicy policy;
    if (!policy.deserialize(policyText.c_str())) {
      // The policy carries the engine's private key: its text is never logged.
      g_logger->e(kApiTag, "cannot deserialize engine policy '%s'", kMaskedConfiguration);
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    ConfigurationObjects::Identity identity;
    if (!identity.deserialize(identityText.c_str())) {
      g_logger->e(kApiTag, "cannot deserialize user identity '%s'", identityText.c_str());
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    if (!chooseDefaultNic(policy)) {
      return HALVEX_RESULT_GENERAL_FAILURE;
    }
    // The engine gets the documents as read, with the chosen interface and
    // every default written out.
    const std::string engineIdentity = identity.serialize(-1);
    const std::string enginePolicy = policy.serialize(-1);

    createApiQueues();
    const ApiQueue calls = HalvexApi::callQueue();
    int32_t result = HALVEX_RESULT_GENERAL_FAILURE;
    calls->submitAndWait("halvexInitialize",
                         [&] { result = initializeEngine(enginePolicy, engineIdentity, tempPath); });
    if (result != HALVEX_RESULT_OK) {
      // Nothing of a failed initialisation stays: a later one can succeed.
      calls->submitAndWait("halvexInitialize", releaseEngine);
      releaseApiQueues();
    }
    return result;
  });
}

HALVEX_API int32_t halvexStart(void) {
  return HalvexApi::guarded("halvexStart", HALVEX_RESULT_GENERAL_FAILURE, [] {
    const ApiQueue calls = HalvexApi::callQueue();
    if (!HalvexApi::checkInitialized("halvexStart") || !calls) {
      return HALVEX_RESULT_NOT_INITIALIZED;
    }
    const int32_t state = HalvexApi::getRunState();
    if (state == rsStarting || state == rsStarted) {
      g_logger->w(kApiTag, "already started or starting in %s", "halvexStart");
      return HALVEX_RESULT_ALREADY_STARTED;
    }
    HalvexApi::setRunState(rsStarting);
    g_logger->d(kApiTag, "halvexStart");
    const bool ran = calls->submitAndWait("halvexStart", [] {
      if (Engine* engine = g_engine.load()) {
        engine->start();
      }
    });
    if (!ran) {
      // A shutdown on another thread stopped the queue first: nothing started.
      HalvexApi::changeRunState(rsStarting, rsStopped);
      return HALVEX_RESULT_NOT_INITIALIZED;
    }
    HalvexApi::setRunState(rsStarted);
    g_en.onEngineStarted(nullptr);
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexStop(void) {
  return HalvexApi::guarded("halvexStop", HALVEX_RESULT_GENERAL_FAILURE, [] {
    if (!HalvexApi::checkInitialized("halvexStop")) {
      return HALVEX_RESULT_NOT_INITIALIZED;
    }
    g_logger->d(kApiTag, "halvexStop");
    const int32_t state = HalvexApi::getRunState();
    if (state == rsStopped || state == rsStopping) {
      g_logger->w(kApiTag, "already stopped or stopping in %s", "halvexStop");
      return HALVEX_RESULT_NOT_STARTED;
    }
    return _internal_halvexStop(false);
  });
}

HALVEX_API int32_t halvexShutdown(void) {
  return HalvexApi::guarded("halvexShutdown", HALVEX_RESULT_GENERAL_FAILURE, [] {
    if (!HalvexApi::isInitialized()) {
      return HALVEX_RESULT_NOT_INITIALIZED;
    }
    if (onCallbackThread()) {
      // Stopping the queue that runs this call would wait for itself.
      g_logger->e(kApiTag, "halvexShutdown cannot be called from a callback");
      return HALVEX_RESULT_GENERAL_FAILURE;
    }
    MutexLock lifecycle(g_lifecycleLock);
    if (!HalvexApi::isInitialized()) {
      return HALVEX_RESULT_NOT_INITIALIZED;  // another thread's shutdown came first
    }
    g_logger->d(kApiTag, "halvexShutdown");
    _internal_halvexStop(true);
    if (const ApiQueue calls = HalvexApi::callQueue()) {
      calls->submitAndWait("halvexShutdown", releaseEngine);
    }
    releaseApiQueues();
    // Disabling discards what the logger still holds: write the session's
    // last lines first.
    flushConsoleLogger();
    g_logger->disable();
    return HALVEX_RESULT_OK;
  });
}

}  // extern "C"
