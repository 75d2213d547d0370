/*
 * Turns each device operation into one call of the application's control callback, which tells
 * them apart by the operation code. The callback has a single signature, so buffers and lengths
 * travel as pointer-sized integers. Nothing is kept between calls: the device id and text are
 * passed each time.
 */
#include "engine/core/PlatformNetworkDevice.h"

namespace {

// Keeps a negative value negative at pointer size: -1 becomes all ones, and casting back gives -1
// again.
uintptr_t signExtended(int32_t value) { return static_cast<uintptr_t>(static_cast<intptr_t>(value)); }

}  // namespace

int32_t PlatformAppNetworkDeviceStart(int16_t deviceId, const char* text, HalvexNetworkDeviceCtlFn control) {
  if (control == nullptr) {
    return PlatformNetworkDevice::kNoControl;
  }
  return control(deviceId, HALVEX_NETWORK_DEVICE_CTL_START, text, 0, 0, 0, 0, 0);
}

int32_t PlatformAppNetworkDeviceStop(int16_t deviceId, const char* text, HalvexNetworkDeviceCtlFn control) {
  if (control == nullptr) {
    return PlatformNetworkDevice::kNoControl;
  }
  return control(deviceId, HALVEX_NETWORK_DEVICE_CTL_STOP, text, 0, 0, 0, 0, 0);
}

int32_t PlatformAppNetworkDeviceSendHalvexDatagram(int16_t deviceId, const uint8_t* data, size_t length,
                                                   int32_t argument, const char* text,
                                                   HalvexNetworkDeviceCtlFn control) {
  if (control == nullptr) {
    return PlatformNetworkDevice::kNoControl;
  }
  // The callback gets the address of the caller's bytes, not a copy, and must treat them as
  // read-only.
  return control(deviceId, HALVEX_NETWORK_DEVICE_CTL_SEND, text, reinterpret_cast<uintptr_t>(data),
                 static_cast<uintptr_t>(length), signExtended(argument), 0, 0);
}

int32_t PlatformAppNetworkDeviceRecvHalvexDatagram(int16_t deviceId, uint8_t* buffer, size_t capacity,
                                                   int32_t waitMs, const char* text,
                                                   HalvexNetworkDeviceCtlFn control) {
  if (control == nullptr) {
    return PlatformNetworkDevice::kNoControl;
  }
  // The same slots as for sending, but here the callback writes into the buffer, up to the
  // capacity in p2.
  return control(deviceId, HALVEX_NETWORK_DEVICE_CTL_RECEIVE, text, reinterpret_cast<uintptr_t>(buffer),
                 static_cast<uintptr_t>(capacity), signExtended(waitMs), 0, 0);
}
