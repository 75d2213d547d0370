// What a group's bridging needs of its group: the document, the engine's
// pools and payload manager, the talkers it mixes and the output it plays
// them on, a cached output per forwarded talker, and the group's own stream
// (numbering, send path, trailer) that the mixed transmission goes out on.
// A bridged group is also reached through it as the target of another
// group's bridging. Group implements it; bridging tests use doubles.
//
// Called on "engineMainQ" only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/groups/TalkerCodecCache.h"
#include "shared/config/Group.h"
#include "shared/memory/SmartBuffer.h"
#include "shared/utils/Text.h"

class AudioOutput;
class IGroupEngine;
class IPooledPacket;
class RtpPacket;
class TxRtpStream;

namespace AudioUtils {
class AudioGate;
}
namespace Crypto {
class Transformer;
}

// The stream a target group re-encodes one forwarded talker into: its own
// encoder and numbering under the talker's SSRC, and the talker header it
// passes on.
using BridgedTalkerOutput_t = TalkerCodecCache::_CachedOutput_t;

class IGroupBridgingOwner {
 public:
  virtual ~IGroupBridgingOwner() = default;

  // ---- the group
  virtual const std::string& getId() const = 0;
  virtual const ConfigurationObjects::Group& getConfiguration() const = 0;
  virtual bool isJoined() const = 0;
  // The pools and payload manager; null before the engine wires the group.
  virtual IGroupEngine* getEngine() const = 0;
  virtual uint64_t nowMs() const = 0;
  // The group's address, as its log lines show it.
  virtual const void* logIdentity() const = 0;
  // Null without a password, without a gate.
  virtual Crypto::Transformer* getEncryptor() const = 0;
  virtual AudioUtils::AudioGate* getInputGate() const = 0;
  // A reference on the group for as long as the core timer may tick into it.
  virtual void retainForTimer() = 0;
  virtual void releaseForTimer() = 0;

  // ---- the talkers it receives
  virtual bool hasTalkers() const = 0;
  // The group's output; null without one. A mixing group plays its talkers
  // there, muted while it transmits in half duplex.
  virtual AudioOutput* audioOutput() const = 0;
  virtual bool isTransmitting() const = 0;
  // One block of every talker mixed into mix (zeroed by the caller); the
  // most samples any talker gave, 0 when none had anything to play. The
  // caller is the one reader of the talkers' audio from then on.
  virtual size_t pollTalkersInto(int16_t* mix, size_t block) = 0;
  // The output of a forwarded talker, made on first use; null when no
  // encoder can be had.
  virtual BridgedTalkerOutput_t* bridgingOutputFor(uint32_t ssrc) = 0;

  // ---- the group's own stream
  virtual TxRtpStream& txRtp() = 0;
  virtual SmartBuffer<unsigned char>& txEncryptionScratch() = 0;
  virtual void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                          uint16_t blockCount, double smoothingTxMs) = 0;
  // The send path, through the smoothing queue when allowed; takes the
  // packet.
  virtual void sendToNetwork(IPooledPacket* packet, bool allowUdp, bool allowSmoothing, bool allowRangers) = 0;
  // The send path without smoothing; takes the packet.
  virtual void sendDatagram(IPooledPacket* packet, bool allowUdp, bool allowRangers) = 0;
  virtual void sendTrailer(int count, bool numberEach) = 0;
  // After a mixed transmission's trailer: the smoothing timer stopped, its
  // queue flushed, and the end time kept.
  virtual void closeBridgedTransmission() = 0;

  // ---- as a target of another group's bridging
  virtual void forwardRtpPacket(RtpPacket* packet, const _HalvexAlias_t* alias) = 0;
  virtual void takeBridgedBlock(const int16_t* mix, size_t count) = 0;
  virtual bool forwardRawBuffer(const uint8_t* data, size_t size) = 0;
};
