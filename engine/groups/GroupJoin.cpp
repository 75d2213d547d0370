// Joining, leaving and the connection callbacks.
#include "engine/groups/Group.h"

bool Group::leave(bool) { return true; }

void Group::housekeepFailover(uint64_t) {}

bool Group::onPacketReceiverConnected(uint64_t) { return true; }
bool Group::onPacketReceiverConnectFailed(uint64_t) { return true; }
bool Group::onPacketReceiverDisconnected(uint64_t) { return true; }

void Group::onStreamConnected(Leaf*, uint16_t) {}
void Group::onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) {}
void Group::onStreamBlobReceived(Leaf*, uint16_t, const uint8_t*, size_t) {}

void Group::onAudioEntityNotification(AudioEntity*, NotificationEvent_t) {}
