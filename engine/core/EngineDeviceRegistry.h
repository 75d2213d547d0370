// The engine's registries of audio and network devices: platform devices
// merged with the policy's named devices, the application's own devices
// registered and unregistered from its threads, the choice of a device for
// a microphone or speaker, and of a group's direct datagram connection.
//
// Any thread: one lock guards both registries and their id counters.
// Nothing is called out of the registry while it is held, so a control
// callback may register and unregister devices without waiting on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/audio/AudioDeviceList.h"
#include "halvex/Halvex.h"
#include "shared/config/AudioDevices.h"
#include "shared/config/EnginePolicy.h"
#include "shared/config/NetworkDevices.h"
#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/runtime/ThreadAnnotations.h"

class IPacketReceiver;

// A registry entry as a device is built from it: copied under the lock.
struct ChosenAudioDevice_t {
  ConfigurationObjects::AudioDeviceDescriptor descriptor;
  HalvexAudioDeviceCtlFn control = nullptr;
};

class EngineDeviceRegistry final {
 public:
  // An entry of the audio registry: a platform device, a device the policy
  // names, or (with its control callback) one of the application's own.
  class AudioDevice : public ReferenceCountedObject {
   public:
    ConfigurationObjects::AudioDeviceDescriptor descriptor;
    HalvexAudioDeviceCtlFn control = nullptr;  // null unless the application's
    int useCount = 0;                          // nothing in the engine raises it
  };
  // An entry of the network registry: a device of the application's own.
  class NetworkDevice : public ReferenceCountedObject {
   public:
    ConfigurationObjects::NetworkDeviceDescriptor descriptor;
    HalvexNetworkDeviceCtlFn control = nullptr;
    int useCount = 0;
  };
  // What register answers for a descriptor it refuses.
  static constexpr int16_t kDeviceRefused = -2;
  // Ids are never reused: once the 16-bit ids are spent, registration fails.
  static constexpr int32_t kLastDeviceId = 32767;

  // The policy is the engine's: its audio switches, pipeline format and
  // named devices are read at each build.
  // logId is the pointer the lines of a choice name (the engine's).
  EngineDeviceRegistry(const ConfigurationObjects::EnginePolicy& policy, const void* logId);
  EngineDeviceRegistry(const EngineDeviceRegistry&) = delete;
  EngineDeviceRegistry& operator=(const EngineDeviceRegistry&) = delete;

  // Only while audio and hardware are enabled by the policy: the platform's
  // devices enumerated (without the lock), then merged. Entries matched by
  // their texts are marked present, the others added with new ids; nothing
  // is removed unless clear, so ids stay stable.
  void build(bool clear) HALVEX_EXCLUDES(m_lock);
  // Releases every entry of the audio registry; the id counter keeps its value.
  void clearAudioDevices() HALVEX_EXCLUDES(m_lock);
  // Both registries released.
  void releaseAll() HALVEX_EXCLUDES(m_lock);
  // The audio registry as a compact ListOfAudioDeviceDescriptor in id order.
  std::string audioDevicesJson() HALVEX_EXCLUDES(m_lock);

  // The new device id, or kDeviceRefused with the reason logged.
  int16_t registerAudioDevice(const char* descriptorJson, HalvexAudioDeviceCtlFn control) HALVEX_EXCLUDES(m_lock);
  // An unknown id does nothing; always 0.
  int16_t unregisterAudioDevice(int16_t deviceId) HALVEX_EXCLUDES(m_lock);
  int16_t registerNetworkDevice(const char* descriptorJson, HalvexNetworkDeviceCtlFn control) HALVEX_EXCLUDES(m_lock);
  int16_t unregisterNetworkDevice(int16_t deviceId) HALVEX_EXCLUDES(m_lock);
  size_t networkDeviceCount() HALVEX_EXCLUDES(m_lock);
  // Whether a registered network device has this name, in any case.
  bool isRegisteredTransportId(const char* transportId) HALVEX_EXCLUDES(m_lock);

  // The entry for a requested id, or the default of the direction, with the
  // lines of createAudioInput or createAudioOutput (operation names which).
  bool chooseAudioDevice(int deviceId, ConfigurationObjects::AudioDeviceDescriptor::Direction_t direction,
                         const char* operation, ChosenAudioDevice_t* chosen) HALVEX_EXCLUDES(m_lock);
  // A UDP connection for an empty transport id, an application transport
  // for the name of a registered network device (in any case), else null.
  // Not started; the caller owns it.
  IDatagramSocketConnection* createDirectConnection(const char* transportId, const char* name,
                                                    IDatagramSocketConnection::PacketType_t type,
                                                    IPacketReceiver* receiver, uint64_t ctx) HALVEX_EXCLUDES(m_lock);

  // Each text of a JSON array to the platform's change hook, in order; the
  // first that is not a text ends it, with an error line.
  static void forwardPlatformNotices(const std::string& json);

 private:
  // The next free id after last, which becomes it; false once ids are spent.
  template <typename Entry>
  static bool allocateDeviceId(int32_t& last, const std::map<int16_t, Entry>& devices, int16_t* id);
  void merge(const std::vector<AudioUtils::_AudioDeviceInfo_t>& inputs,
             const std::vector<AudioUtils::_AudioDeviceInfo_t>& outputs) HALVEX_REQUIRES(m_lock);
  std::string audioDevicesJsonLocked() HALVEX_REQUIRES(m_lock);

  const ConfigurationObjects::EnginePolicy& m_policy;
  const void* const m_logId;
  Mutex m_lock;
  std::map<int16_t, ReferenceHandle<AudioDevice>> m_audioDevices HALVEX_GUARDED_BY(m_lock);
  int32_t m_lastAudioDeviceId HALVEX_GUARDED_BY(m_lock) = 0;
  std::map<int16_t, ReferenceHandle<NetworkDevice>> m_networkDevices HALVEX_GUARDED_BY(m_lock);
  int32_t m_lastNetworkDeviceId HALVEX_GUARDED_BY(m_lock) = 0;
};
