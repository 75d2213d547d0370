// The platform's audio devices, as the engine's device registry takes them:
// enumerated through our audio-queue layer (ALSA devices where a sound card
// exists, else the virtual pair). Any thread; the registry calls these on
// the engine queue.
#pragma once

#include <string>
#include <vector>

namespace AudioUtils {

enum AudioDeviceType_t : int { adtInput = 0, adtOutput = 1 };

struct _AudioDeviceInfo_t {
  std::string hardwareId;  // the device's UID
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string serialNumber;
  bool isDefault = false;  // the UID equals the default device's exactly
  std::string type;        // left empty by the enumeration
  std::string extra;
};

// The UID of the default device of that type; false, uid unchanged, when
// there is none.
bool getDefaultAudioDeviceId(AudioDeviceType_t type, std::string& uid);

// Appends the devices with at least one stream of that type, the default
// one marked; false, nothing appended, when there is no default device or
// the list cannot be had.
bool getAudioDeviceList(AudioDeviceType_t type, std::vector<_AudioDeviceInfo_t>& list);

}  // namespace AudioUtils
