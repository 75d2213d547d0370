/*
 * Draws one packet from the engine's pool and hands its reference, or the null, straight on.
 */
#include "engine/groups/OutboundRtpPacket.h"

#include "engine/groups/IGroupEngine.h"
#include "shared/log/Logger.h"

RtpPacket* allocateOutboundRtpPacket(IGroupEngine& engine) {
  RtpPacket* const packet = engine.allocateRtpPacket();
  if (packet == nullptr) {
    g_logger->f("Group", "cannot allocate outbound rtp packet");
  }
  return packet;
}
