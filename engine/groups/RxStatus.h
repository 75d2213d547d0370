// What became of one received datagram: the statuses of a group's receive
// task. A talker's inbound processor reports its results in the same
// numbers; each failure has a health counter of its own (RxHealth).
#pragma once

#include <cstdint>

namespace GroupRx {

enum Status_t : uint32_t {
  rxOk = 0,
  rxNotRtp = 1,
  rxDecryptionFailed = 3,
  rxSubchannelTagMismatch = 4,
  rxHeaderOnly = 5,
  rxNoDecoder = 6,
  rxDecodeFailed = 7,
  rxNoPacket = 8,
  rxLoadFailed = 9,
  rxDecoderStartFailed = 10,
  rxLatePacket = 11,
  rxInsertionFailed = 12,
  rxPresenceUnreadable = 13,
  rxGeneralError = 14,
  rxGeneralError2 = 15,
  rxIgnoredSource = 16,
};

}  // namespace GroupRx
