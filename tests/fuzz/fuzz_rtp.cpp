// The RTP readers over outside bytes: acceptance, header length, the talker
// header, audio-group blobs and transmit-begin notifications.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtpUtils::isAcceptableRtp(data, size);
  RtpUtils::headerLength(data, size);
  FuzzSupport::readAsAudioGroup(data, size);
  // The notification reader also takes blob data of any shape.
  RtpPacket packet;
  BlobDatagrams::readTransmitBeginData(data, size, &packet);
  return 0;
}
