#include "engine/groups/GroupBridgingMix.h"

#include <algorithm>

#include "engine/audio/AudioGate.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/log/Logger.h"

size_t GroupBridgingMix::blockSamples(const IGroupEngine* engine) {
  if (engine == nullptr) {
    return 0;
  }
  const ConfigurationObjects::EnginePolicyAudio& audio = engine->getPolicy().audio;
  return static_cast<size_t>(std::max(0, audio.internalRate / 100) * std::max(0, audio.internalChannels));
}

// One block of every talker, in SSRC order, mixed with saturation. A tick in
// which no talker had anything to play bridges nothing, so the targets'
// hang time covers the gap rather than frames of nothing. The group plays
// its talkers whatever its gate says, as it would without the bridge.
void GroupBridgingMix::mixTalkersInto(const std::vector<IGroupBridgingOwner*>& targets) {
  const size_t block = blockSamples(m_owner.getEngine());
  if (block == 0) {
    return;
  }
  if (m_mix.capacity < block) {
    m_mix.reserve(block);
  }
  int16_t* const mix = m_mix.data;
  std::fill_n(mix, block, 0);
  if (m_owner.pollTalkersInto(mix, block) == 0) {
    return;
  }
  playLocally(mix, block);
  if (!passesGate(mix, block)) {
    return;
  }
  for (IGroupBridgingOwner* target : targets) {
    target->takeBridgedBlock(mix, block);
  }
}

// With the traits the output would give the group's talkers.
void GroupBridgingMix::playLocally(const int16_t* mix, size_t block) {
  AudioOutput* const output = m_owner.audioOutput();
  if (output == nullptr) {
    m_playout.detach();
    return;
  }
  const ConfigurationObjects::Group& config = m_owner.getConfiguration();
  GroupBridgingPlayout::Traits_t traits;
  traits.muted = config.audio.outputMuted || (m_owner.isTransmitting() && !config.txAudio.fdx);
  traits.leftPercent = config.audio.outputLevelLeft;
  traits.rightPercent = config.audio.outputLevelRight;
  traits.gainPercent = config.audio.outputGain;
  m_playout.attach(output);
  m_playout.push(mix, block, traits);
}

bool GroupBridgingMix::passesGate(const int16_t* mix, size_t block) {
  AudioUtils::AudioGate* const gate = m_owner.getInputGate();
  if (gate == nullptr) {
    return true;
  }
  const bool open = gate->process(mix, block);
  if (open != m_gateOpen) {
    m_gateOpen = open;
    g_logger->d(kLogTag, open ? "{%p} - audio detected, will bridge" : "{%p} - no audio, not bridging",
                m_owner.logIdentity());
  }
  return open;
}
