// Steps of the life cycle whose state belongs to later parts of the group:
// the receive side (inbound processors, cached decoders and outputs,
// zombies, the inbound-check timer, RTCP presence), presence (node trackers,
// announcements) and the transmit path. Each part replaces its steps here
// with its own file.
#include "engine/groups/Group.h"
#include "shared/memory/ReferencedBuffer.h"

void Group::endTx(int) {}
void Group::deleteBridgingEncoder() {}

bool Group::onAudioCapturePreEncode(const int16_t*, size_t, AudioUtils::Vad::VadResult_t) { return false; }
void Group::onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) {}

// What arbitration reads of the transmission under way (the transmit path's).
uint8_t Group::txPriorityForArbitration() const { return 0; }
uint32_t Group::txIdForArbitration() const { return 0; }
