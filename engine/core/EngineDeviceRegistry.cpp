// The registries of audio and network devices: platform devices merged with
// the policy's named devices, the application's own devices registered and
// unregistered from its threads, and the choice of a device and of a group's
// direct datagram connection.
#include "engine/core/EngineDeviceRegistry.h"

#include <strings.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/AppTransport.h"
#include "shared/log/Logger.h"
#include "shared/net/UdpSocketConnection.h"
#include "shared/runtime/Platform.h"

namespace {

// The lines are the engine's.
constexpr const char* kLogTag = "Engine";

using ConfigurationObjects::AudioDeviceDescriptor;
using ConfigurationObjects::NamedAudioDevice;
using DeviceInfo = AudioUtils::_AudioDeviceInfo_t;

// The seven texts by which a merged device is recognised, exactly.
struct DeviceTexts_t {
  // These are references, not copies, so a value of this type is good only while the device it was
  // taken from lives and stays put. It is meant to be made for one call to merge and dropped
  // afterwards.
  const std::string& name;
  const std::string& manufacturer;
  const std::string& model;
  const std::string& hardwareId;
  const std::string& serialNumber;
  const std::string& type;
  const std::string& extra;
};

DeviceTexts_t textsOf(const DeviceInfo& device) {
  return {device.name,         device.manufacturer, device.model, device.hardwareId,
          device.serialNumber, device.type,         device.extra};
}

// A named device has no hardwareId; its id takes that place. A policy entry therefore matches a
// platform device only when its id equals the platform's hardwareId and the other six texts agree
// too.
DeviceTexts_t textsOf(const NamedAudioDevice& device) {
  return {device.name, device.manufacturer, device.model, device.id, device.serialNumber, device.type, device.extra};
}

// One differing text, even only in letter case, makes a different device. Direction is not
// compared here, so the caller has to check it.
bool matches(const AudioDeviceDescriptor& entry, const DeviceTexts_t& texts) {
  return entry.name == texts.name && entry.manufacturer == texts.manufacturer && entry.model == texts.model &&
         entry.hardwareId == texts.hardwareId && entry.serialNumber == texts.serialNumber &&
         entry.type == texts.type && entry.extra == texts.extra;
}

// Must be asked before an int is narrowed to the map's key type: 65537 would otherwise become 1
// and find an unrelated device.
bool isDeviceId(int value) { return value >= INT16_MIN && value <= INT16_MAX; }

}  // namespace

EngineDeviceRegistry::EngineDeviceRegistry(const ConfigurationObjects::EnginePolicy& policy, const void* logId)
    : m_policy(policy), m_logId(logId) {}

// Ids count upwards from the last one given, so a freed id is not handed out again. With last at 4
// and id 5 in the map, the result is 6 and last becomes 6. Zero is never given, which leaves it
// free to mean "no particular device" in chooseAudioDevice. The caller holds m_lock, as both the
// counter and the map are shared.
template <typename Entry>
bool EngineDeviceRegistry::allocateDeviceId(int32_t& last, const std::map<int16_t, Entry>& devices, int16_t* id) {
  int32_t candidate = last < 0 ? 1 : last + 1;
  while (candidate <= kLastDeviceId && devices.count(static_cast<int16_t>(candidate)) != 0) {
    ++candidate;
  }
  // Numbering does not wrap round. On failure neither last nor *id has been changed.
  if (candidate > kLastDeviceId) {
    return false;
  }
  last = candidate;
  *id = static_cast<int16_t>(candidate);
  return true;
}

// ---- building and merging ----------------------------------------------------

void EngineDeviceRegistry::build(bool clear) {
  // This comes before the clearing, so with audio or its hardware switched off even build(true)
  // leaves the registry as it was.
  if (!m_policy.audio.enabled || !m_policy.audio.hardwareEnabled) {
    return;
  }
  // Enumeration can be slow; it needs no lock.
  std::vector<DeviceInfo> inputs;
  std::vector<DeviceInfo> outputs;
  AudioUtils::getAudioDeviceList(AudioUtils::adtInput, inputs);
  AudioUtils::getAudioDeviceList(AudioUtils::adtOutput, outputs);

  // Declared before the lock so that it is destroyed after it: the old handles are let go once
  // m_lock is free again.
  std::map<int16_t, ReferenceHandle<AudioDevice>> released;
  MutexLock lock(m_lock);
  if (clear) {
    // Takes out the application's devices as well as the platform's. The id counter is not reset,
    // so the rebuilt entries get new ids.
    released.swap(m_audioDevices);
  }
  merge(inputs, outputs);
}

// Works by marking: each entry is first set absent, then those found again are set present. An
// entry that is not found stays in the map under its id with present false.
void EngineDeviceRegistry::merge(const std::vector<DeviceInfo>& inputs, const std::vector<DeviceInfo>& outputs) {
  for (auto& entry : m_audioDevices) {
    entry.second->descriptor.present = false;
  }
  const auto merge = [this](AudioDeviceDescriptor::Direction_t direction, const DeviceTexts_t& texts,
                            bool isDefault) HALVEX_REQUIRES(m_lock) {
    // A known device keeps its entry and its id, so an id given out earlier still leads to the
    // same device after a rebuild.
    for (auto& entry : m_audioDevices) {
      AudioDeviceDescriptor& known = entry.second->descriptor;
      if (known.direction == direction && matches(known, texts)) {
        known.present = true;
        return;
      }
    }
    int16_t id = 0;
    // Running out of ids skips just this device; the ones after it are still compared with the
    // known entries.
    if (!allocateDeviceId(m_lastAudioDeviceId, m_audioDevices, &id)) {
      g_logger->e(kLogTag, "no audio device id is left for '%s'", texts.name.c_str());
      return;
    }
    ReferenceHandle<AudioDevice> device(new AudioDevice());
    AudioDeviceDescriptor& descriptor = device->descriptor;
    descriptor.deviceId = id;
    descriptor.direction = direction;
    descriptor.name = texts.name;
    descriptor.manufacturer = texts.manufacturer;
    descriptor.model = texts.model;
    descriptor.hardwareId = texts.hardwareId;
    descriptor.serialNumber = texts.serialNumber;
    descriptor.type = texts.type;
    descriptor.extra = texts.extra;
    descriptor.isDefault = isDefault;
    descriptor.present = true;
    // Keeps unregisterAudioDevice from removing this entry, as that accepts only devices the
    // application registered.
    descriptor.isAdad = false;
    // The matched texts carry no audio format, so rate and channel count come from the policy.
    descriptor.samplingRate = m_policy.audio.internalRate;
    descriptor.channels = m_policy.audio.internalChannels;
    m_audioDevices.emplace(id, std::move(device));
  };
  const auto mergeDirection = [&](AudioDeviceDescriptor::Direction_t direction, const std::vector<DeviceInfo>& found,
                                  const std::vector<NamedAudioDevice>& named) HALVEX_REQUIRES(m_lock) {
    for (const DeviceInfo& device : found) {
      merge(direction, textsOf(device), device.isDefault);
    }
    // Named devices come after the platform's. One whose seven texts equal a device just found
    // adds no second entry, and the isDefault already stored stays in force.
    for (const NamedAudioDevice& device : named) {
      merge(direction, textsOf(device), device.isDefault);
    }
  };
  // Each direction is merged separately, so a headset listed with the same texts as input and
  // output gets two entries with two ids.
  mergeDirection(AudioDeviceDescriptor::dirInput, inputs, m_policy.namedAudioDevices.inputs);
  mergeDirection(AudioDeviceDescriptor::dirOutput, outputs, m_policy.namedAudioDevices.outputs);
}

void EngineDeviceRegistry::clearAudioDevices() {
  // Outlives the lock below, so the devices are released after m_lock is given up.
  std::map<int16_t, ReferenceHandle<AudioDevice>> released;
  MutexLock lock(m_lock);
  released.swap(m_audioDevices);
}

void EngineDeviceRegistry::releaseAll() {
  std::map<int16_t, ReferenceHandle<NetworkDevice>> releasedNetwork;
  {
    // The inner scope gives up m_lock before clearAudioDevices takes it again for itself.
    MutexLock lock(m_lock);
    releasedNetwork.swap(m_networkDevices);
  }
  clearAudioDevices();
}

// ---- listing ----------------------------------------------------------------------

std::string EngineDeviceRegistry::audioDevicesJsonLocked() {
  // The caller holds m_lock while the descriptors are copied. The map is ordered by key, so the
  // list comes out in ascending id order.
  ConfigurationObjects::ListOfAudioDeviceDescriptor list;
  for (const auto& entry : m_audioDevices) {
    list.list.push_back(entry.second->descriptor);
  }
  return list.serialize(-1);
}

std::string EngineDeviceRegistry::audioDevicesJson() {
  MutexLock lock(m_lock);
  return audioDevicesJsonLocked();
}

// ---- application audio devices -------------------------------------------------

int16_t EngineDeviceRegistry::registerAudioDevice(const char* descriptorJson, HalvexAudioDeviceCtlFn control) {
  // The device is filled in and checked while nobody else can see it, so no lock is needed until
  // an id is allocated. Each refusal before that simply drops the handle.
  ReferenceHandle<AudioDevice> device(new AudioDevice());
  device->control = control;
  AudioDeviceDescriptor& descriptor = device->descriptor;
  descriptor.clear();
  if (descriptorJson == nullptr || !descriptor.deserialize(descriptorJson)) {
    g_logger->e(kLogTag, "cannot parse audio device descriptor JSON configuration");
    return kDeviceRefused;
  }
  // Only these two rates pass; 44100, for example, is refused rather than converted.
  if (descriptor.samplingRate != 8000 && descriptor.samplingRate != 16000) {
    g_logger->e(kLogTag, "audio device descriptor has an invalid sampling rate");
    return kDeviceRefused;
  }
  if (descriptor.channels != 1 && descriptor.channels != 2) {
    g_logger->e(kLogTag, "audio device descriptor has an invalid channel count");
    return kDeviceRefused;
  }
  if (descriptor.direction != AudioDeviceDescriptor::dirInput &&
      descriptor.direction != AudioDeviceDescriptor::dirOutput) {
    g_logger->e(kLogTag, "audio device descriptor has an invalid direction");
    return kDeviceRefused;
  }
  MutexLock lock(m_lock);
  int16_t id = 0;
  if (!allocateDeviceId(m_lastAudioDeviceId, m_audioDevices, &id)) {
    g_logger->e(kLogTag, "audioDeviceRegister has no device id left");
    return kDeviceRefused;
  }
  // Set after parsing, so a deviceId or isAdad given in the JSON is overwritten.
  descriptor.deviceId = id;
  descriptor.isAdad = true;
  g_logger->d(kLogTag, "audioDeviceRegister returning an id of %d", id);
  m_audioDevices.emplace(id, std::move(device));
  return id;
}

// The result is 0 in every case, also for an unknown id or a device that is not the application's;
// only the log tells these apart.
int16_t EngineDeviceRegistry::unregisterAudioDevice(int16_t deviceId) {
  // Holds the last handle taken from the map until m_lock is free, since locals are destroyed in
  // reverse order.
  ReferenceHandle<AudioDevice> released;
  MutexLock lock(m_lock);
  const auto found = m_audioDevices.find(deviceId);
  if (found == m_audioDevices.end()) {
    return 0;
  }
  if (!found->second->descriptor.isAdad) {
    g_logger->e(kLogTag, "audioDeviceUnregister attempted to unregister a non-adad device %d", deviceId);
    return 0;
  }
  // A device in use is reported but still removed.
  if (found->second->useCount > 0) {
    g_logger->f(kLogTag, "audioDeviceUnregister for device %d with a useCount > 0", deviceId);
  }
  // Devices already built from it keep their own copy of the callback.
  released = std::move(found->second);
  m_audioDevices.erase(found);
  return 0;
}

// ---- application network devices -----------------------------------------------

int16_t EngineDeviceRegistry::registerNetworkDevice(const char* descriptorJson, HalvexNetworkDeviceCtlFn control) {
  // Unlike an audio device, the descriptor only has to parse; no field is checked for its value.
  ReferenceHandle<NetworkDevice> device(new NetworkDevice());
  device->control = control;
  device->descriptor.clear();
  if (descriptorJson == nullptr || !device->descriptor.deserialize(descriptorJson)) {
    g_logger->e(kLogTag, "cannot parse network device descriptor JSON configuration");
    return kDeviceRefused;
  }
  MutexLock lock(m_lock);
  int16_t id = 0;
  if (!allocateDeviceId(m_lastNetworkDeviceId, m_networkDevices, &id)) {
    g_logger->e(kLogTag, "networkDeviceRegister has no device id left");
    return kDeviceRefused;
  }
  device->descriptor.deviceId = id;
  g_logger->d(kLogTag, "networkDeviceRegister returning an id of %d", id);
  m_networkDevices.emplace(id, std::move(device));
  return id;
}

int16_t EngineDeviceRegistry::unregisterNetworkDevice(int16_t deviceId) {
  // Declared ahead of the lock for the same reason as in unregisterAudioDevice: the handle is
  // dropped after unlocking.
  ReferenceHandle<NetworkDevice> released;
  MutexLock lock(m_lock);
  const auto found = m_networkDevices.find(deviceId);
  if (found == m_networkDevices.end()) {
    return 0;
  }
  if (found->second->useCount > 0) {
    g_logger->f(kLogTag, "networkDeviceUnregister for device %d with a useCount > 0", deviceId);
  }
  // Transports already made from it keep its callback and id.
  released = std::move(found->second);
  m_networkDevices.erase(found);
  return 0;
}

size_t EngineDeviceRegistry::networkDeviceCount() {
  MutexLock lock(m_lock);
  return m_networkDevices.size();
}

// Names are compared without regard to case. The answer holds only for the moment of the call, as
// another thread may unregister the device right after.
bool EngineDeviceRegistry::isRegisteredTransportId(const char* transportId) {
  if (transportId == nullptr) {
    return false;
  }
  MutexLock lock(m_lock);
  for (const auto& entry : m_networkDevices) {
    if (strcasecmp(entry.second->descriptor.name.c_str(), transportId) == 0) {
      return true;
    }
  }
  return false;
}

// A null or empty id selects plain UDP, a registered name the application's transport. An unknown
// name gives null without a log line, so the caller must check. The object is made with new and
// handed over to the caller.
IDatagramSocketConnection* EngineDeviceRegistry::createDirectConnection(const char* transportId, const char* name,
                                                                      IDatagramSocketConnection::PacketType_t type,
                                                                      IPacketReceiver* receiver, uint64_t ctx) {
  if (transportId == nullptr || transportId[0] == '\0') {
    return new UdpSocketConnection(name, type, receiver, ctx);
  }
  MutexLock lock(m_lock);
  for (const auto& entry : m_networkDevices) {
    const NetworkDevice& device = *entry.second;
    // The first match in id order wins: with the same name under ids 3 and 7, device 3 is used.
    if (strcasecmp(device.descriptor.name.c_str(), transportId) == 0) {
      return new AppTransport(name, type, receiver, ctx, device.control, entry.first);
    }
  }
  return nullptr;
}

// ---- choosing ---------------------------------------------------------------------

bool EngineDeviceRegistry::chooseAudioDevice(int deviceId, AudioDeviceDescriptor::Direction_t direction,
                                             const char* operation, ChosenAudioDevice_t* chosen) {
  const char* const kind = direction == AudioDeviceDescriptor::dirInput ? "an input" : "an output";
  void* const self = const_cast<void*>(m_logId);
  MutexLock lock(m_lock);
  const AudioDevice* entry = nullptr;
  // Zero asks for the default device straight away. Any other id that is unknown or out of range
  // falls through to the default search below.
  if (deviceId != 0) {
    const auto found = isDeviceId(deviceId) ? m_audioDevices.find(static_cast<int16_t>(deviceId)) : m_audioDevices.end();
    if (found == m_audioDevices.end()) {
      g_logger->e(kLogTag, "{%p} %s could not find device id of %d in the registry, trying default", self, operation,
                  deviceId);
    } else {
      g_logger->d(kLogTag, "{%p} %s using requested device id %d", self, operation, deviceId);
      // An input id passed for an output is not used; entry stays null and the default of the
      // wanted direction is tried.
      if (found->second->descriptor.direction != direction) {
        g_logger->e(kLogTag, "{%p} deviceId %d passed to %s is not %s device, trying default", self, deviceId,
                    operation, kind);
      } else {
        entry = found->second.get();
      }
    }
  }
  if (entry == nullptr) {
    // With several defaults in one direction, the lowest id is taken.
    for (const auto& candidate : m_audioDevices) {
      if (candidate.second->descriptor.direction == direction && candidate.second->descriptor.isDefault) {
        entry = candidate.second.get();
        g_logger->d(kLogTag, "{%p} %s defaulting to device id %d", self, operation, candidate.first);
        break;
      }
    }
  }
  // Reached when the direction has no default entry either; *chosen is left untouched.
  if (entry == nullptr) {
    g_logger->e(kLogTag, "{%p} %s could not find a device id of %d in the registry", self, operation, deviceId);
    return false;
  }
  // Copied while m_lock is held, because entry points into the map and may be gone as soon as
  // another thread unregisters the device.
  chosen->descriptor = entry->descriptor;
  chosen->control = entry->control;
  return true;
}

// ---- platform notices --------------------------------------------------------------

void EngineDeviceRegistry::forwardPlatformNotices(const std::string& text) {
  try {
    const nlohmann::json notices = nlohmann::json::parse(text);
    // Checked explicitly because a JSON object could also be iterated, and its values would then
    // be forwarded as notices.
    if (!notices.is_array()) {
      g_logger->e(kLogTag, "platformNotifyChanges was not passed an array '%s'", text.c_str());
      return;
    }
    for (const nlohmann::json& notice : notices) {
      // Throws when an element is not a string, which ends the loop: for ["a", 5, "b"], "a" has
      // been forwarded, the error is logged and "b" is not sent.
      const std::string value = notice.get<std::string>();
      g_logger->d(kLogTag, "platformNotifyChanges '%s'", value.c_str());
      PlatformOnPlatformChangeNotification(value.c_str());
    }
  } catch (const std::exception&) {
    // Malformed JSON ends here as well, so a parse or type error does not reach the caller.
    g_logger->e(kLogTag, "exception in platformNotifyChanges!");
  }
}
