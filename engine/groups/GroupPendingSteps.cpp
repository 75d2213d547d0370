// Steps of the life cycle whose state belongs to later parts of the group:
// the receive side (inbound processors, cached decoders and outputs,
// zombies, the inbound-check timer, RTCP presence), presence (node trackers,
// announcements) and the transmit path. Each part replaces its steps here
// with its own file.
#include "engine/groups/Group.h"
#include "shared/memory/ReferencedBuffer.h"

void Group::deleteBridgingEncoder() {}

// Audio of a bridged group in a forwarding mode (bridging's).
void Group::decodeAndForwardToBridges(uint64_t, const uint8_t*, size_t) {}
