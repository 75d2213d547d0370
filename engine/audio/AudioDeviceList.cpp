/*
 * Translates the platform layer's device queries into the engine's own device records. Listing
 * asks for the default device first, then compares its UID with each device's to mark it.
 */
#include "engine/audio/AudioDeviceList.h"

#include "engine/audio/PlatformAudioSettings.h"
#include "platform/linux/PlatformAudio.h"

namespace AudioUtils {

namespace {
PaDirection_t directionOf(AudioDeviceType_t type) { return type == adtInput ? paDirInput : paDirOutput; }
}  // namespace

bool getDefaultAudioDeviceId(AudioDeviceType_t type, std::string& uid) {
  ensurePlatformAudioSettings();
  // A local result keeps the caller's uid untouched when the query fails.
  std::string found;
  if (!paGetDefaultDeviceUid(directionOf(type), &found)) {
    return false;
  }
  uid = found;
  return true;
}

bool getAudioDeviceList(AudioDeviceType_t type, std::vector<_AudioDeviceInfo_t>& list) {
  std::string defaultUid;
  if (!getDefaultAudioDeviceId(type, defaultUid)) {
    return false;
  }
  std::vector<PaDeviceInfo_t> devices;
  // Both queries finish before the first push_back, so a failure leaves the caller's list as it
  // was. Entries already in the list are kept.
  if (!paListDevices(directionOf(type), &devices)) {
    return false;
  }
  for (const PaDeviceInfo_t& device : devices) {
    _AudioDeviceInfo_t info;
    info.hardwareId = device.uid;
    info.name = device.name;
    info.manufacturer = device.manufacturer;
    info.model = device.model;
    info.serialNumber = device.serialNumber;
    info.isDefault = device.uid == defaultUid;
    list.push_back(info);
  }
  return true;
}

}  // namespace AudioUtils
