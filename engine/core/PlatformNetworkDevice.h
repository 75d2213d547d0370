// The four operations through which the application transport drives a
// network device of the application's own. Each calls the device's control
// callback once, with the text, the operation's arguments in p1 to p3 and 0
// in the rest, and returns its result unchanged; a null callback is not
// called and gives kNoControl. Called on the transport's threads: its reader
// "appTransRdr" for receive, the sending thread for send.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/Halvex.h"

namespace PlatformNetworkDevice {
constexpr int32_t kNoControl = -1;
}

// 0 means started.
int32_t PlatformAppNetworkDeviceStart(int16_t deviceId, const char* text, HalvexNetworkDeviceCtlFn control);
int32_t PlatformAppNetworkDeviceStop(int16_t deviceId, const char* text, HalvexNetworkDeviceCtlFn control);
// The argument travels sign-extended to pointer size.
int32_t PlatformAppNetworkDeviceSendHalvexDatagram(int16_t deviceId, const uint8_t* data, size_t length,
                                                   int32_t argument, const char* text,
                                                   HalvexNetworkDeviceCtlFn control);
// The bytes placed in the buffer; 0 or less when nothing arrived.
int32_t PlatformAppNetworkDeviceRecvHalvexDatagram(int16_t deviceId, uint8_t* buffer, size_t capacity,
                                                   int32_t waitMs, const char* text,
                                                   HalvexNetworkDeviceCtlFn control);
