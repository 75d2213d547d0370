// What a group's transmitter needs of its group beyond the send path: the
// state admission reads (join, path, received talkers), the devices and the
// input gate, the time line, the sender connection and the transmit-begin
// notifications of data out. Group implements it; transmitter tests use a
// double.
//
// Called on "engineMainQ" only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/groups/IGroupSendPathOwner.h"
#include "shared/memory/ReferenceHandle.h"

class AudioInput;
class IAudioCapturedNotification;
class IAudioEntityNotification;
class IGroupNotifications;
class Timeline;
class TimelineEvent;
class TxAdmission;

namespace AudioUtils {
class AudioGate;
}
namespace Crypto {
class Transformer;
}

class IGroupTransmitterOwner : public IGroupSendPathOwner {
 public:
  // ---- what admission reads
  virtual bool isJoined() const = 0;
  // 1 direct, 2 relay.
  virtual int getActivePath() const = 0;
  virtual bool isConnected() const = 0;
  // The talkers received; made on first use.
  virtual TxAdmission& txAdmission() = 0;
  // The transmission id last heard is forgotten once it is older than ms.
  virtual void forgetRememberedTxIdOlderThan(uint64_t ms, uint64_t now) = 0;

  // ---- what a transmission uses
  // Null when there is none (a group without "txAudio", no password, no
  // gate, no time line, nobody listening).
  virtual AudioInput* getInput() const = 0;
  virtual AudioUtils::AudioGate* getInputGate() const = 0;
  virtual Crypto::Transformer* getEncryptor() const = 0;
  virtual Timeline* getTimeline() const = 0;
  virtual IGroupNotifications* notifications() const = 0;
  virtual ReferenceHandle<TimelineEvent> allocateAudioEvent(int32_t direction) = 0;
  // What an input's captured audio and entity reports reach: the group.
  virtual IAudioCapturedNotification* captureTarget() = 0;
  virtual IAudioEntityNotification* entityTarget() = 0;
  // The priority-translation connection for a non-zero priority when there
  // is one, else the main connection; true when that changed the sender.
  virtual bool chooseSender(bool priority) = 0;
  // A main connection or a relay link to send to.
  virtual bool hasSendTarget() const = 0;
  virtual void sendTxBeginNotifications(const uint8_t* header, size_t headerSize, uint32_t ssrc,
                                        uint16_t payloadType) = 0;
};
