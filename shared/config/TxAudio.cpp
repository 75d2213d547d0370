/*
 * Converts the voice encoding and sending settings of an audio group to and from JSON. The reader
 * clears the object and then fills each member from the document, or from a default that mostly
 * comes from a constructed TxAudio. The encoder is the exception, with a default of its own.
 */
#include "shared/config/TxAudio.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void TxAudio::clear() { resetToDefaults(*this); }

void to_json(json& j, const TxAudio& p) {
  // The encoder is written even when it is 0. Were it omitted, a constructed object would come
  // back from its own text with codec 21 in place of none.
  j = json{{"enabled", p.enabled},
           {"encoder", enumToJson(p.encoder)},
           {"encoderName", p.encoderName},
           {"framingMs", p.framingMs},
           {"blockCount", p.blockCount},
           {"fdx", p.fdx},
           {"noHdrExt", p.noHdrExt},
           {"maxTxSecs", p.maxTxSecs},
           {"extensionSendInterval", p.extensionSendInterval},
           {"initialHeaderBurst", p.initialHeaderBurst},
           {"trailingHeaderBurst", p.trailingHeaderBurst},
           {"startTxNotifications", p.startTxNotifications},
           {"customRtpPayloadType", p.customRtpPayloadType},
           {"resetRtpOnTx", p.resetRtpOnTx},
           {"enableSmoothing", p.enableSmoothing},
           {"dtx", p.dtx},
           {"smoothedHangTimeMs", p.smoothedHangTimeMs}};
}

void from_json(const json& j, TxAudio& p) {
  static const TxAudio d;
  // This is also what resets encoderKey, which no line below reads, so the engine has to resolve
  // the encoder again after a read.
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  // Do not replace this with d.encoder for uniformity: that is 0, and a "txAudio" without
  // "encoder" would then select no codec.
  getOptional("encoder", p.encoder, j, TxAudio::READER_ENCODER);
  getOptional("encoderName", p.encoderName, j, EMPTY_STRING);
  getOptional("framingMs", p.framingMs, j, d.framingMs);
  getOptional("blockCount", p.blockCount, j, d.blockCount);
  getOptional("fdx", p.fdx, j, d.fdx);
  getOptional("noHdrExt", p.noHdrExt, j, d.noHdrExt);
  getOptional("maxTxSecs", p.maxTxSecs, j, d.maxTxSecs);
  getOptional("extensionSendInterval", p.extensionSendInterval, j, d.extensionSendInterval);
  getOptional("initialHeaderBurst", p.initialHeaderBurst, j, d.initialHeaderBurst);
  getOptional("trailingHeaderBurst", p.trailingHeaderBurst, j, d.trailingHeaderBurst);
  getOptional("startTxNotifications", p.startTxNotifications, j, d.startTxNotifications);
  getOptional("customRtpPayloadType", p.customRtpPayloadType, j, d.customRtpPayloadType);
  getOptional("resetRtpOnTx", p.resetRtpOnTx, j, d.resetRtpOnTx);
  getOptional("enableSmoothing", p.enableSmoothing, j, d.enableSmoothing);
  getOptional("dtx", p.dtx, j, d.dtx);
  getOptional("smoothedHangTimeMs", p.smoothedHangTimeMs, j, d.smoothedHangTimeMs);
}

}  // namespace ConfigurationObjects
