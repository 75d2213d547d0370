// The application's side of its audio devices for engine tests: a control
// callback that records every operation and answers as the test sets, and
// descriptor texts to register devices with. The callback is a plain
// function, so the double is one per process: install it with its scope.
//
//   AppAudioDeviceDouble::Scope device;            // clears and installs
//   device->nextInstance = 7;                      // create answers 7
//   engine.audioDeviceRegister(AppAudioDeviceDouble::descriptor(1, 16000, 2).c_str(),
//                              &AppAudioDeviceDouble::control);
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "halvex/Halvex.h"

class AppAudioDeviceDouble {
 public:
  struct Call {
    int16_t deviceId;
    int16_t instanceId;
    HalvexAudioDeviceCtlOp_t op;
    uintptr_t param;
  };

  // A descriptor of the application's device; direction 1 input, 2 output.
  static std::string descriptor(int direction, int rate, int channels, const std::string& name = "app device",
                                bool isDefault = false) {
    return "{\"direction\":" + std::to_string(direction) + ",\"samplingRate\":" + std::to_string(rate) +
           ",\"channels\":" + std::to_string(channels) + ",\"name\":\"" + name + "\",\"isDefault\":" +
           (isDefault ? "true" : "false") + "}";
  }

  static int32_t control(int16_t deviceId, int16_t instanceId, HalvexAudioDeviceCtlOp_t op, uintptr_t param) {
    AppAudioDeviceDouble& self = instance();
    std::function<void(const Call&)> hook;
    int32_t result = 0;
    {
      std::lock_guard<std::mutex> lock(self.m_mutex);
      self.m_calls.push_back(Call{deviceId, instanceId, op, param});
      hook = self.onCall;
      if (op == HALVEX_AUDIO_DEVICE_CTL_CREATE) {
        result = self.nextInstance;
        if (self.countInstances && result > 0) {
          ++self.nextInstance;
        }
      } else if (op == HALVEX_AUDIO_DEVICE_CTL_START) {
        result = self.startResult;
      }
    }
    if (hook) {
      hook(Call{deviceId, instanceId, op, param});
    }
    return result;
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // How many calls of that operation (for that device id, when given).
  size_t count(HalvexAudioDeviceCtlOp_t op, int deviceId = -1) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_calls.begin(), m_calls.end(), [&](const Call& call) {
      return call.op == op && (deviceId < 0 || call.deviceId == deviceId);
    }));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    nextInstance = 1;
    countInstances = true;
    startResult = 0;
    onCall = nullptr;
  }

  // Set before the engine calls; read under the double's lock.
  int32_t nextInstance = 1;    // what create answers (then one more, when counting)
  bool countInstances = true;  // each create a new instance
  int32_t startResult = 0;     // what start answers
  // Runs on the calling thread after the call is recorded, without the lock.
  std::function<void(const Call&)> onCall;

  static AppAudioDeviceDouble& instance() {
    static AppAudioDeviceDouble device;
    return device;
  }

  // Clears the double for a test and again after it.
  class Scope {
   public:
    Scope() { instance().clear(); }
    ~Scope() { instance().clear(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    AppAudioDeviceDouble* operator->() const { return &instance(); }
  };

 private:
  std::mutex m_mutex;
  std::vector<Call> m_calls;
};
