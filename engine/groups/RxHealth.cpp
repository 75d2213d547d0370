/*
 * Maps a receive status to its counter in the health report and decides whether the failure may
 * also be logged now. count gets both the counter's address and the finished text from counterFor,
 * adds one, and then checks the time of the last report. The result tells the caller whether to
 * send a health report as well.
 */
#include "engine/groups/RxHealth.h"

#include <cstdio>

#include "engine/groups/RxStatus.h"
#include "shared/log/Logger.h"

namespace {
constexpr const char* kLogTag = "Group";
}  // namespace

using namespace GroupRx;

// Every failure is counted; its line and a health report go out together at
// most once per interval, and the report shows the new count but the
// previous error time.
RxHealth::Counted_t RxHealth::count(uint32_t status, uint64_t now, uint64_t detail, const void* self) {
  char message[96];
  // The text is formatted before the pacing check, so a held-back failure pays for it too;
  // snprintf cuts it to 95 characters.
  uint64_t* const counter = counterFor(status, detail, self, message, sizeof(message));
  if (counter == nullptr) {
    return notCounted;
  }
  ++*counter;
  // m_reportSent lets the first failure through whatever the clock reads. After a report at 40000,
  // a failure at 69999 is only counted and one at 70000 reports again. All statuses share this
  // interval, so one kind can hold back another's line.
  if (m_reportSent && now - m_lastReportMs < kHealthReportIntervalMs) {
    return counted;
  }
  g_logger->e(kLogTag, "%s", message);
  m_reportSent = true;
  m_lastReportMs = now;
  return countedReportDue;
}

// A null result leaves message unwritten, so the caller must test the pointer before reading the
// text.
uint64_t* RxHealth::counterFor(uint32_t status, uint64_t detail, const void* self, char* message, size_t size) {
  void* const object = const_cast<void*>(self);
  switch (status) {
    case rxNotRtp:
      std::snprintf(message, size, "{%p} not RTP", object);
      return &m_report.notRtpErrors;
    case rxDecryptionFailed:
      std::snprintf(message, size, "{%p} failed to decrypt inbound packet of %zu bytes", object,
                    static_cast<size_t>(detail));
      return &m_report.decryptionErrors;
    case rxNoDecoder:
      std::snprintf(message, size, "{%p} cannot locate decoder for payload type %u", object,
                    static_cast<unsigned>(detail));
      return &m_report.unsupportDecoderErrors;
    case rxDecodeFailed:
      std::snprintf(message, size, "{%p} cannot decode payload", object);
      return &m_report.decoderFailures;
    // RxArrival::accountShed adds shed datagrams to this same counter.
    case rxNoPacket:
      std::snprintf(message, size, "{%p} cannot allocate RTP packet", object);
      return &m_report.inboundRtpPacketAllocationFailures;
    case rxLoadFailed:
      std::snprintf(message, size, "{%p} cannot load RTP packet", object);
      return &m_report.inboundRtpPacketLoadFailures;
    case rxDecoderStartFailed:
      std::snprintf(message, size, "{%p} cannot start decoder", object);
      return &m_report.decoderStartFailures;
    case rxLatePacket:
      std::snprintf(message, size, "{%p} late packet discarded", object);
      return &m_report.latePacketsDiscarded;
    case rxInsertionFailed:
      std::snprintf(message, size, "{%p} jitter buffer insertion failure", object);
      return &m_report.jitterBufferInsertionFailures;
    case rxPresenceUnreadable:
      std::snprintf(message, size, "{%p} failed to deserialize presence data", object);
      return &m_report.presenceDeserializationFailures;
    case rxGeneralError:
    case rxGeneralError2:
      std::snprintf(message, size, "{%p} general error", object);
      return &m_report.generalErrors;
    // rxOk, rxSubchannelTagMismatch, rxHeaderOnly and rxIgnoredSource end here.
    default:
      return nullptr;
  }
}
