#pragma once

// The packet of one outbound audio frame, for the send steps of the
// transmitter and the bridging ("engineMainQ"). A pool that has none is
// logged here, once per frame that goes unsent, so the callers only return.

class IGroupEngine;
class RtpPacket;

// Holds one reference for the caller; null when the pool had none.
RtpPacket* allocateOutboundRtpPacket(IGroupEngine& engine);
