// How an audio group encodes and sends its voice.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// The reader's "encoder" default (21, Opus 8000) differs from the
// constructor's (0, no codec): an audio group whose text has no "txAudio"
// resolves no encoder and is refused, while "txAudio": {} works.
class TxAudio : public ConfigurationObjectBase {
 public:
  enum TxCodec_t : int32_t {
    ctByName = -1,  // "encoderName" alone selects the encoder
    ctNone = 0,
    ctG711ulaw = 1,
    ctG711alaw = 2,
    ctGsm610 = 3,
    ctG729a = 4,
    ctPcm = 5,
    ctAmrNb4750 = 10,
    ctAmrNb5150 = 11,
    ctAmrNb5900 = 12,
    ctAmrNb6700 = 13,
    ctAmrNb7400 = 14,
    ctAmrNb7950 = 15,
    ctAmrNb10200 = 16,
    ctAmrNb12200 = 17,
    ctOpus6000 = 20,
    ctOpus8000 = 21,
    ctOpus10000 = 22,
    ctOpus12000 = 23,
    ctOpus14000 = 24,
    ctOpus16000 = 25,
    ctOpus18000 = 26,
    ctOpus20000 = 27,
    ctOpus22000 = 28,
    ctOpus24000 = 29,
    ctSpxNb2150 = 30,
    ctSpxNb3950 = 31,
    ctSpxNb5950 = 32,
    ctSpxNb8000 = 33,
    ctSpxNb11000 = 34,
    ctSpxNb15000 = 35,
    ctSpxNb18200 = 36,
    ctSpxNb24600 = 37,
    ctC2450 = 40,
    ctC2700 = 41,
    ctC21200 = 42,
    ctC21300 = 43,
    ctC21400 = 44,
    ctC21600 = 45,
    ctC22400 = 46,
    ctC23200 = 47,
  };

  static constexpr TxCodec_t READER_ENCODER = ctOpus8000;

  bool enabled = true;
  TxCodec_t encoder = ctNone;
  std::string encoderName;
  int32_t framingMs = 60;
  int32_t blockCount = 0;
  bool fdx = false;
  bool noHdrExt = false;
  int32_t maxTxSecs = 0;
  int32_t extensionSendInterval = 10;
  int32_t initialHeaderBurst = 5;
  int32_t trailingHeaderBurst = 5;
  int32_t startTxNotifications = 5;
  int32_t customRtpPayloadType = -1;
  // The resolved encoder's key in the RTP payload manager; filled by the
  // engine after reading, reset by every read, never written.
  uint32_t encoderKey = 0;
  bool resetRtpOnTx = true;
  bool enableSmoothing = true;
  bool dtx = false;
  int32_t smoothedHangTimeMs = 0;

  void clear();
};

void to_json(nlohmann::json& j, const TxAudio& p);
void from_json(const nlohmann::json& j, TxAudio& p);

}  // namespace ConfigurationObjects
