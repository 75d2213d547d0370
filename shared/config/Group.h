// The configuration of one group, and the talk-group assets discovery makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/GroupMedia.h"
#include "shared/config/GroupTransport.h"
#include "shared/config/NetworkValues.h"
#include "shared/config/Nexpost.h"
#include "shared/config/RtpProfile.h"
#include "shared/config/TxAudio.h"

namespace ConfigurationObjects {

// "cryptoPassword" and the relay entries' "certificateKey" are secrets that
// serialize() writes back: never log a group's text.
class Group : public ConfigurationObjectBase {
 public:
  enum Type_t : uint32_t { gtUnknown = 0, gtAudio = 1, gtPresence = 2, gtRaw = 3 };
  // Values are stored as read; the receive path and bridging give them meaning.
  enum BridgingOpMode_t : uint32_t { bomDefault = 0 };
  enum InboundAliasGenerationPolicy_t : uint32_t { iagpDefault = 0 };

  static constexpr uint16_t DEFAULT_BLOB_RTP_PAYLOAD_TYPE = 66;

  Type_t type = gtUnknown;  // required
  BridgingOpMode_t bom = bomDefault;
  std::string id;  // required
  std::string name;
  std::string spokenName;
  std::string interfaceName;
  NetworkAddress rx;
  NetworkAddress tx;
  NetworkTxOptions txOptions;
  TxAudio txAudio;
  Presence presence;
  std::string cryptoPassword;
  bool lbCrypto = false;
  std::vector<Nexpost> nexposts;
  NexpostCluster nexpostCluster;
  Audio audio;
  GroupTimeline timeline;
  std::string alias;
  bool blockAdvertising = false;
  std::string source;
  int32_t maxRxSecs = 0;
  bool enableMulticastFailover = false;
  int32_t multicastFailoverSecs = 10;
  NetworkAddress rtcpPresenceRx;
  std::vector<std::string> presenceGroupAffinities;
  bool disablePacketEvents = false;
  int32_t rfc4733RtpPayloadId = 0;
  std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
  GroupPriorityTranslation priorityTranslation;
  int32_t stickyTidHangSecs = 10;
  std::string anonymousAlias;
  GroupAppTransport appTransport;
  bool allowLoopback = false;
  RtpProfile rtpProfile;
  RangerPackets rangerPackets;
  // True only when the text carried "rtpProfile" and it read; never written.
  bool rtpProfileWasRead = false;
  TransportImpairment txImpairment;
  TransportImpairment rxImpairment;
  std::vector<uint16_t> specializerAffinities;
  uint32_t securityLevel = 0;
  std::vector<Source> ignoreSources;
  std::string languageCode;
  std::string synVoice;
  PacketCapturer rxCapture;
  PacketCapturer txCapture;
  uint16_t blobRtpPayloadType = DEFAULT_BLOB_RTP_PAYLOAD_TYPE;
  InboundAliasGenerationPolicy_t inboundAliasGenerationPolicy = iagpDefault;
  AudioGate gateIn;
  bool ignoreAudioTraffic = false;

  // Every field back to its default; the attached value and the documenting
  // flag stay.
  void clear();
  // False for bad text, a missing or non-numeric "type", or a missing or
  // non-string "id".
  bool deserialize(const char* text);
  std::string serialize(int indent = -1) const;
};

void to_json(nlohmann::json& j, const Group& p);
void from_json(const nlohmann::json& j, Group& p);

// A group document that discovery produced, with the id it tracks it under.
class TalkgroupAsset : public ConfigurationObjectBase {
 public:
  std::string id;
  Group group;
};

}  // namespace ConfigurationObjects
