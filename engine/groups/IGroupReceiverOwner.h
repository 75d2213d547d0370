// What a group's receive path needs of its group, and nothing more, so that
// GroupReceiver can be driven without a group or an engine. Group
// implements it.
//
// Called on "engineMainQ" from the receive task, except holdGroup,
// releaseGroup and workQueue, which the arrival stage calls on the reading
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/rtp/RtpUtils.h"
#include "shared/config/Group.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/utils/Text.h"

namespace Crypto {
class Transformer;
}

class IGroupNotifications;
class RtpPayloadManager;
class TaskExecutor;

class IGroupReceiverOwner {
 public:
  virtual ~IGroupReceiverOwner() = default;

  // ---- the group
  virtual const std::string& getGroupId() const = 0;
  virtual const ConfigurationObjects::Group& getConfiguration() const = 0;
  // Joined, not leaving, and the active path connected.
  virtual bool isReceiving() const = 0;
  // The SSRC of the group's own transmissions.
  virtual uint32_t ownSsrc() const = 0;
  // The group's decryptor while it has a password, else null.
  virtual Crypto::Transformer* rxDecryptor() const = 0;
  virtual IGroupNotifications* notifications() const = 0;
  virtual uint64_t nowMs() const = 0;
  // A reference on the group, held by each receive task while it exists.
  virtual void holdGroup() = 0;
  virtual void releaseGroup() = 0;
  // "engineMainQ"; null when there is none.
  virtual TaskExecutor* workQueue() const = 0;

  // ---- the group's other parts
  virtual bool hasBridgingTargets() const = 0;
  virtual void forwardRawToBridges(const uint8_t* datagram, size_t length) = 0;
  // Audio of a bridged group in a mode that forwards: decoded once and
  // handed to every target.
  virtual void forwardAudioToBridges(uint64_t ctx, const uint8_t* datagram, size_t length) = 0;
  // The application registered handlers, and one for the payload type.
  virtual bool hasRtpHandlers() const = 0;
  virtual bool takesRtpPayloadType(uint16_t payloadType) const = 0;
  // False when the text does not read as a presence descriptor.
  virtual bool onPresenceDescriptorReceived(const uint8_t* datagram, size_t length) = 0;
  // A failure's health report is due.
  virtual void onHealthReportDue() = 0;
  // The last step of an audio datagram: its talker; the talker's status.
  virtual uint32_t passToTalker(uint64_t ctx, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t* datagram,
                                size_t length, uint64_t now) = 0;
  // The RTCP name of the SSRC's talker changed, or expired (null).
  virtual void onRtcpNameChanged(uint32_t ssrc, const char* alias) = 0;

  // ---- the engine
  virtual const _HalvexNodeId_t& getNodeId() const = 0;
  // A pooled packet with one reference for the caller; null when none.
  virtual IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) = 0;
  // Null outside the engine's initialisation .. de-initialisation.
  virtual const RtpPayloadManager* rtpPayloadManager() const = 0;
};
