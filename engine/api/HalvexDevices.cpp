// The application's own audio and network devices, called through to the
// engine's registries on the caller's thread, and the registration of the
// application's high-resolution timer function, posted to "apiCallQ".
#include "engine/api/HalvexDevices.h"
#include "engine/api/ApplicationHighResTimerNotification.h"

#include "engine/api/EngineUse.h"
#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexRequests.h"
#include "engine/core/Engine.h"
#include "shared/log/Logger.h"
#include "shared/runtime/HighResTimer.h"

namespace {

// One reference on the application's timer registration, carried by a posted
// task: released when the task is destroyed, whether it ran or was discarded.
class TimerReference {
 public:
  // Takes a reference of its own.
  explicit TimerReference(ApplicationHighResTimerNotification* timer) : m_timer(timer) {
    m_timer->onAddHighResTimerReference();
  }
  // Takes over a reference the caller holds.
  static TimerReference adopt(ApplicationHighResTimerNotification* timer) { return TimerReference(timer, true); }
  TimerReference(const TimerReference& other) : TimerReference(other.m_timer) {}
  TimerReference(TimerReference&& other) noexcept : m_timer(other.m_timer) { other.m_timer = nullptr; }
  TimerReference& operator=(const TimerReference&) = delete;
  TimerReference& operator=(TimerReference&&) = delete;
  ~TimerReference() {
    if (m_timer != nullptr) {
      m_timer->onReleaseHighResTimerReference();
    }
  }
  ApplicationHighResTimerNotification* get() const { return m_timer; }

 private:
  TimerReference(ApplicationHighResTimerNotification* timer, bool) : m_timer(timer) {}
  ApplicationHighResTimerNotification* m_timer;
};

// The most samples one write hands over: a second of the largest format a
// device may have (16 kHz stereo). The engine converts a write in one task
// on its queue, which must stay far inside the watchdog's time.
constexpr size_t kMaxWriteSamples = 32000;

int32_t unregisterTimer() {
  const int32_t guard = HalvexApi::startedGuard("halvexUnregisterFromHighResolutionTimerNative");
  if (guard != HALVEX_RESULT_OK) {
    return guard;
  }
  g_logger->d(kApiTag, "halvexUnregisterFromHighResolutionTimerNative()");
  ApplicationHighResTimerNotification* const timer = g_globalVars->applicationTimer.exchange(nullptr);
  if (timer == nullptr) {
    return HALVEX_RESULT_OK;
  }
  // The task drops the slot's reference after the engine has been told.
  HalvexApi::postRequest("halvexUnregisterFromHighResolutionTimerNative", [slot = TimerReference::adopt(timer)] {
    if (Engine* engine = g_engine.load()) {
      engine->unregisterFromHigResTimer(slot.get(), slot.get()->intervalNs);
    }
  });
  return HALVEX_RESULT_OK;
}

}  // namespace

namespace HalvexApi {

void onHighResolutionTimerTick(uint32_t phase, uint64_t, uint64_t tickCount) {
  if (g_globalVars == nullptr) {
    return;
  }
  // What the slot holds is alive: it leaves the slot before the slot's
  // reference is dropped, and the engine keeps its own references until its
  // queue (this thread) has taken the registration out.
  ApplicationHighResTimerNotification* const current = g_globalVars->applicationTimer.load();
  if (current != nullptr && current->applicationFunction != nullptr) {
    reinterpret_cast<HalvexHighResTimerFn>(current->applicationFunction)(phase, tickCount);
  }
}

}  // namespace HalvexApi

extern "C" {

HALVEX_API int32_t halvexAudioDeviceRegister(const char* audioDeviceDescriptorJson, HalvexAudioDeviceCtlFn control) {
  return HalvexApi::guarded("halvexAudioDeviceRegister", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    // The device calls run on the application's thread, so they never wait
    // on an API queue; the hold keeps a shutdown from deleting the engine
    // under them.
    const EngineUse engine("halvexAudioDeviceRegister");
    if (!engine) {
      return engine.refusal();
    }
    g_logger->d(kApiTag, "halvexAudioDeviceRegister(%s)", HalvexApi::orEmpty(audioDeviceDescriptorJson));
    return engine->audioDeviceRegister(audioDeviceDescriptorJson, control);
  });
}

HALVEX_API int32_t halvexAudioDeviceUnregister(int16_t deviceId) {
  return HalvexApi::guarded("halvexAudioDeviceUnregister", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    const EngineUse engine("halvexAudioDeviceUnregister");
    if (!engine) {
      return engine.refusal();
    }
    g_logger->d(kApiTag, "halvexAudioDeviceUnregister(%d)", deviceId);
    return engine->audioDeviceUnregister(deviceId);
  });
}

HALVEX_API int32_t halvexAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples,
                                                size_t count) {
  return HalvexApi::guarded("halvexAudioDeviceWriteBuffer", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    const EngineUse engine("halvexAudioDeviceWriteBuffer");
    if (!engine) {
      return engine.refusal();
    }
    if (count > kMaxWriteSamples) {
      g_logger->e(kApiTag, "halvexAudioDeviceWriteBuffer of %zu samples refused: at most %zu", count,
                  kMaxWriteSamples);
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    return engine->audioDeviceWriteBuffer(deviceId, instanceId, samples, count);
  });
}

HALVEX_API int32_t halvexAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count) {
  return HalvexApi::guarded("halvexAudioDeviceReadBuffer", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    const EngineUse engine("halvexAudioDeviceReadBuffer");
    if (!engine) {
      return engine.refusal();
    }
    // Samples would be written through the null pointer.
    if (buffer == nullptr && count > 0) {
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    return engine->audioDeviceReadBuffer(deviceId, instanceId, buffer, count);
  });
}

HALVEX_API int32_t halvexNetworkDeviceRegister(const char* networkDeviceDescriptorJson,
                                               HalvexNetworkDeviceCtlFn control) {
  return HalvexApi::guarded("halvexNetworkDeviceRegister", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    const EngineUse engine("halvexNetworkDeviceRegister");
    if (!engine) {
      return engine.refusal();
    }
    // Every use of the device goes through its control function: without one
    // a join through it would never be answered.
    if (control == nullptr) {
      g_logger->e(kApiTag, "halvexNetworkDeviceRegister refused: no control function");
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    g_logger->d(kApiTag, "halvexNetworkDeviceRegister(%s)", HalvexApi::orEmpty(networkDeviceDescriptorJson));
    return engine->networkDeviceRegister(networkDeviceDescriptorJson, control);
  });
}

HALVEX_API int32_t halvexNetworkDeviceUnregister(int16_t deviceId) {
  return HalvexApi::guarded("halvexNetworkDeviceUnregister", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    const EngineUse engine("halvexNetworkDeviceUnregister");
    if (!engine) {
      return engine.refusal();
    }
    g_logger->d(kApiTag, "halvexNetworkDeviceUnregister(%d)", deviceId);
    return engine->networkDeviceUnregister(deviceId);
  });
}

HALVEX_API int32_t halvexRegisterForHighResolutionTimerNative(uint32_t intervalMs, HalvexHighResTimerFn fn) {
  return HalvexApi::guarded("halvexRegisterForHighResolutionTimerNative", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexRegisterForHighResolutionTimerNative");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    g_logger->d(kApiTag, "halvexRegisterForHighResolutionTimerNative(%u)", intervalMs);
    if (intervalMs == 0 || fn == nullptr) {
      return unregisterTimer();
    }
    if (g_globalVars->applicationTimer.load() != nullptr) {
      return HALVEX_RESULT_ALREADY_REGISTERED;
    }
    auto* const timer = new ApplicationHighResTimerNotification();
    timer->intervalNs = HalvexApi::timerIntervalNs(intervalMs);
    timer->tickFunction = HalvexApi::onHighResolutionTimerTick;
    timer->applicationFunction = reinterpret_cast<void*>(fn);
    // Both references are taken before the slot is filled: from then on
    // another thread may unregister it and drop the slot's.
    TimerReference forTask(timer);
    timer->onAddHighResTimerReference();
    ApplicationHighResTimerNotification* expected = nullptr;
    if (!g_globalVars->applicationTimer.compare_exchange_strong(expected, timer)) {
      // Another thread registered first; this one goes with its references.
      timer->onReleaseHighResTimerReference();
      return HALVEX_RESULT_ALREADY_REGISTERED;
    }
    HalvexApi::postRequest("halvexRegisterForHighResolutionTimerNative", [held = std::move(forTask)] {
      if (Engine* engine = g_engine.load()) {
        engine->registerForCoreTimer(held.get(), held.get()->intervalNs);
      }
    });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexUnregisterFromHighResolutionTimerNative(void) {
  return HalvexApi::guarded("halvexUnregisterFromHighResolutionTimerNative", HALVEX_RESULT_GENERAL_FAILURE,
                            unregisterTimer);
}

}  // extern "C"
