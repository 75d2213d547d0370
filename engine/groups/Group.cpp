/*
 * Builds the parts of a group, takes them down in a fixed order and gives its audio devices back
 * to the engine. The small accessors here reach the engine's services for the other parts and have
 * an answer for a group without an engine: no notifications, the system clock, audio disabled.
 */
#include "engine/groups/Group.h"

#include <algorithm>

#include "engine/audio/AudioGate.h"
#include "engine/audio/AudioInput.h"
#include "engine/audio/AudioOutput.h"
#include "engine/groups/GroupBridging.h"
#include "engine/groups/GroupConnections.h"
#include "engine/groups/GroupDataOut.h"
#include "engine/groups/GroupEncryption.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/GroupReceiver.h"
#include "engine/groups/GroupTransmitter.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/TalkerSet.h"
#include "shared/log/Logger.h"
#include "shared/net/PacketCapturer.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineEvent.h"

// Members are built in the order of their declaration, so m_dataOut and m_connections come before
// m_config; their constructors must not read the document through the group.
Group::Group()
    : m_dataOut(std::make_unique<GroupDataOut>(*this)),
      m_connections(std::make_unique<GroupConnections>(*this)),
      m_encryption(std::make_unique<GroupEncryption>(this)),
      m_transmitter(std::make_unique<GroupTransmitter>(*this)),
      m_receiver(std::make_unique<GroupReceiver>(*this, this)),
      m_talkers(std::make_unique<TalkerSet>(*this, this)),
      m_bridging(std::make_unique<GroupBridging>(*this)) {}

// The order matters: no timer may fire into a group that is going, leaving
// needs the connections and devices, and the time-line event is committed
// while its time line is still held.
Group::~Group() {
  cancelInboundCheckTimer();
  leave(false);
  releaseAudioDevices();
  clearEncryption();
  m_connections->relays().clear();
  commitTxTimelineEvent();
  m_timeline.reset();
  deleteReceiveContainers();
  closeCappers();
  m_gate.reset();
}

void Group::refreshPlaybackSettings() {
  // The mix gets a snapshot, passed by position; the order must match the fields of the settings
  // type.
  const ConfigurationObjects::Audio& audio = m_config.audio;
  m_talkers->levels().setPlaybackSettings({audio.outputMuted, audio.outputLevelLeft, audio.outputLevelRight,
                                           audio.outputGain, isTransmitting(), m_config.txAudio.fdx});
}

IGroupNotifications* Group::notifications() const {
  // Null without an engine, so callers have to check before they raise an event.
  return m_engine != nullptr ? m_engine->getGroupNotifications() : nullptr;
}

uint64_t Group::nowMs() const {
  const IClock& clock = m_engine != nullptr ? m_engine->getClock() : SystemClock::instance();
  return static_cast<uint64_t>(clock.nowMs());
}

bool Group::isAudioEnabledByEngine() const { return m_engine != nullptr && m_engine->getPolicy().audio.enabled; }

_HalvexAlias_t Group::aliasFromString(const std::string& alias) { return RxLevels::aliasFromString(alias); }

// The engine destroys each device (its use) before the group lets its own
// reference go.
void Group::releaseAudioDevices() {
  // The handle taken from the transmitter lives to the end of this block, so the input still
  // exists while the engine destroys its use of it.
  if (const ReferenceHandle<AudioInput> uriInput = m_transmitter->takeUriInput()) {
    if (m_engine != nullptr) {
      m_engine->destroyAudioInput(uriInput.get());
    }
  }
  if (m_micInput) {
    if (m_engine != nullptr) {
      m_engine->destroyAudioInput(m_micInput.get());
    }
    // Only after the engine's call, which needs the device alive; without an engine this reference
    // is all there is to give back.
    m_micInput.reset();
  }
  if (m_output) {
    if (m_engine != nullptr) {
      m_engine->destroyAudioOutput(m_output.get());
    }
    m_output.reset();
  }
}
