// The decoders of one talker: the one for the payload type it sends now and
// the one it last switched away from. A talker that goes back and forth
// between two codecs takes the kept decoder back instead of having a decoder
// and its sample-rate converter made at every switch. The kept decoder's
// converter restarts when it is taken back, so nothing of the earlier
// stretch plays; its codec goes on from its state, as after a gap.
//
// One spare per talker bounds what is kept: a narrowband decoder's converter
// holds about 0.45 MB, so 64 talkers keep at most about 28 MB more, and only
// while they switch (the talker's processor drops its spare when the talker
// goes quiet).
//
// Threads: "engineMainQ", inside its processor's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/codecs/IDecoder.h"
#include "shared/log/LogInterval.h"

class InboundRtpProcessorDecoders {
 public:
  // Switch lines at most this often per talker, beyond the first.
  static constexpr uint64_t kSwitchLineIntervalMs = 5000;

  // Null before the first payload.
  IDecoder* current() const { return m_current.decoder.get(); }
  bool isCurrentFor(uint16_t payloadType) const {
    return m_current.decoder != nullptr && m_current.payloadType == payloadType;
  }

  // Leaves the current decoder for one of the payload type: when the spare
  // serves that type the two change places, the spare's converter restarted,
  // and the answer is true; otherwise the current decoder becomes the spare
  // (the spare before it goes) and there is no current one until use.
  bool switchTo(uint16_t payloadType);
  // A started decoder becomes the current one.
  void use(std::unique_ptr<IDecoder> decoder, uint16_t payloadType);
  void dropSpare() { m_spare = Entry_t{}; }
  void clear();

  // Whether the switch at nowMs gets its line: the first does, later ones
  // once per interval.
  bool isSwitchLineDue(uint64_t nowMs) { return m_switchLine.isDue(nowMs); }

 private:
  struct Entry_t {
    std::unique_ptr<IDecoder> decoder;
    uint16_t payloadType = 0;
  };

  Entry_t m_current;
  Entry_t m_spare;
  LogInterval m_switchLine{kSwitchLineIntervalMs};
};
