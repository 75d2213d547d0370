/*
 * Carries captured audio through voice detection, gain control and encoding, and keeps the list of
 * targets that receive the frames. A device calls notifyTargets with a block, which becomes a task
 * on the engine queue, or passes samples straight to _internal_processSamples when it is already
 * there. Both paths offer the block to the targets first and encode it only when at least one
 * wants it. Targets sit in groups that share one encoder, and registration creates or joins a
 * group. Since callbacks may change the targets during the walk, the dispatching flag makes
 * removals wait until the block is finished.
 */
#include "engine/audio/AudioInput.h"

#include <algorithm>
#include <cassert>

#include "engine/audio/IAcousticEchoCanceller.h"
#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/Vad.h"
#include "engine/codecs/IEncoder.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"

AudioInput::AudioInput() {
  setChannels(1);
  setDirection(ConfigurationObjects::AudioDeviceDescriptor::dirInput);
}

// The last reference may go on any thread, so no queue check here.
AudioInput::~AudioInput() { removeAllTargets(); }

const ConfigurationObjects::EnginePolicyAudio* AudioInput::getEngineAudioPolicy() const {
  return m_engine != nullptr ? &m_engine->getAudioPolicy() : nullptr;
}

bool AudioInput::start() {
  const std::string description = getDescriptor().toString();
  g_logger->d(kLogTag, "starting: %s", description.c_str());
  if (getDenoise()) {
    g_logger->w(kLogTag, "denoising is not available for: %s", description.c_str());
  }
  // The converter runs from the device format to the pipeline format, so a 48000 Hz mono device on
  // a 16000 Hz mono pipeline gets one, while a device already at 16000 Hz mono gets none.
  if (getSamplingRate() != getPipelineSamplingRate() || getChannels() != getPipelineChannels()) {
    createResampler(getSamplingRate(), getChannels(), getPipelineSamplingRate(), getPipelineChannels());
  }
  if (m_aec) {
    m_aec->setInputActive(true);
  }
  return true;
}

bool AudioInput::stop() {
  if (m_aec) {
    m_aec->setInputActive(false);
  }
  return true;
}

void AudioInput::setAec(AudioUtils::IAcousticEchoCanceller* aec) {
  m_aec = ReferenceHandle<AudioUtils::IAcousticEchoCanceller>(aec);
  if (m_aec) {
    m_aec->setInputDevice(this);
  }
}

// Passes when there is no engine or no executor yet, so an input can be set up before it is
// attached.
void AudioInput::assertOnEngineQueue() const {
  assert((m_engine == nullptr || m_engine->getTaskExecutor() == nullptr ||
          m_engine->getTaskExecutor()->isCurrentThread()) &&
         "capture targets change on the engine queue only");
}

// Writes the index only on a hit. Entries cleared during a dispatch no longer match their old
// target, so it can register again before they are dropped. A null target would match such a
// cleared entry, which is why the callers rule out null first.
AudioInput::EncoderGroup_t* AudioInput::findGroupOf(const IAudioCapturedNotification* target, size_t* index) {
  for (const auto& group : m_encoderGroups) {
    for (size_t i = 0; i < group->targets.size(); ++i) {
      if (group->targets[i].target == target) {
        *index = i;
        return group.get();
      }
    }
  }
  return nullptr;
}

// The DTX choice is not part of the match: a target that joins an existing group shares the
// encoder as it was made for the group's first target.
AudioInput::EncoderGroup_t* AudioInput::findGroup(uint32_t codecKey, uint32_t framingMs, int32_t blockCount) {
  for (const auto& group : m_encoderGroups) {
    if (group->codecKey == codecKey && group->framingMs == framingMs && group->blockCount == blockCount) {
      return group.get();
    }
  }
  return nullptr;
}

// The group is listed only once its encoder has been created, started and accepted; on an earlier
// return the unique_ptr destroys the encoder and the list is unchanged. The returned pointer stays
// valid when the list grows, because the vector moves the owning pointers and not the groups.
AudioInput::EncoderGroup_t* AudioInput::addGroup(uint32_t codecKey, uint32_t framingMs, int32_t blockCount,
                                                 bool allowDtx) {
  std::unique_ptr<IEncoder> encoder = m_engine != nullptr ? m_engine->createEncoderForKey(codecKey, allowDtx) : nullptr;
  if (!encoder) {
    g_logger->e(kLogTag, "cannot create encoder %u / %d", codecKey, static_cast<int>(framingMs));
    return nullptr;
  }
  encoder->setFramingMs(static_cast<uint16_t>(framingMs));
  encoder->setBlockCount(static_cast<uint16_t>(blockCount));
  // An encoder that cannot start would take the audio and send nothing: the
  // subscription fails instead, and with it the transmission.
  if (!encoder->start()) {
    g_logger->e(kLogTag, "cannot start encoder %u / %d", codecKey, static_cast<int>(framingMs));
    return nullptr;
  }
  // Asked only after a successful start. Any text returned is the reason for refusal and fails the
  // registration just as a failed start does.
  const std::string refusal = encoder->pipelineRefusal();
  if (!refusal.empty()) {
    g_logger->e(kLogTag, "cannot start encoder %u / %d - %s", codecKey, static_cast<int>(framingMs), refusal.c_str());
    return nullptr;
  }
  g_logger->d(kLogTag, "added encoder %u / %d / %p", codecKey, static_cast<int>(framingMs),
              static_cast<void*>(encoder.get()));
  auto group = std::make_unique<EncoderGroup_t>();
  group->codecKey = codecKey;
  group->framingMs = framingMs;
  group->blockCount = blockCount;
  group->encoder = std::move(encoder);
  m_encoderGroups.push_back(std::move(group));
  return m_encoderGroups.back().get();
}

// Erasing moves the later groups down one place, so a caller that loops must either go from the
// back or stop after the deletion.
void AudioInput::deleteGroup(size_t index) {
  IEncoder* const encoder = m_encoderGroups[index]->encoder.get();
  g_logger->d(kLogTag, "deleting encoder %p", static_cast<void*>(encoder));
  encoder->stop();
  m_encoderGroups.erase(m_encoderGroups.begin() + static_cast<std::ptrdiff_t>(index));
}

// Brackets a change of targets by scope: the constructor hands over held blocks before the lists
// are touched, and the destructor reports the change on whichever return path is taken. Whether it
// acts is decided once, at construction, so the two calls come as a pair or not at all.
struct AudioInput::TargetsChange_t {
  explicit TargetsChange_t(AudioInput& input) : input(input), outside(!input.m_dispatching) {
    if (outside) {
      input._internal_takeHeldBlocks();
    }
  }
  ~TargetsChange_t() {
    if (outside) {
      input._internal_onTargetsChanged();
    }
  }
  TargetsChange_t(const TargetsChange_t&) = delete;
  TargetsChange_t& operator=(const TargetsChange_t&) = delete;

  AudioInput& input;
  const bool outside;
};

// Takes the smallest distance over the groups: encoders that need 960 and 320 more samples give
// 320. A single 0 ends the search, since no later group can lower it. Inside the loop, an until of
// 0 can therefore only mean that no group has been counted yet.
size_t AudioInput::pipelineSamplesUntilNextFrame() const {
  size_t until = 0;
  for (const auto& group : m_encoderGroups) {
    const size_t next = group->encoder->samplesUntilNextPacket();
    if (next == 0) {
      return 0;
    }
    until = until == 0 ? next : std::min(until, next);
  }
  return until;
}

size_t AudioInput::registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* failed) {
  assertOnEngineQueue();
  // Must come before the lookup and any change to the groups, so that held blocks still go to the
  // old set of targets.
  const TargetsChange_t change(*this);
  bool addedHere = false;
  bool failedHere = false;
  size_t index = 0;
  if (target == nullptr) {
    failedHere = true;
  } else if (findGroupOf(target, &index) != nullptr) {
    // A repeated registration is neither added nor failed, and the count stays as it was.
    g_logger->f(kLogTag, "found %p already subscribed!", static_cast<void*>(target));
  } else {
    // Tells that the target was new, not that it got an encoder: if addGroup fails below, added
    // and failed are both true, so a caller has to look at failed as well.
    addedHere = true;
    const uint32_t codecKey = target->onAudioCaptureQueryEncoderKey();
    uint32_t framingMs = target->onAudioCaptureQueryEncoderFramingSize();
    // Every block count below 1 means framing by milliseconds.
    const int32_t blockCount = std::max(target->onAudioCaptureQueryEncoderBlockCount(), 0);
    const bool allowDtx = target->onAudioCaptureQueryEncoderAllowDtx();
    // With block framing the milliseconds are dropped from the key, so requests for 20 ms and 60
    // ms that both ask for 2 blocks become (0, 2) and share one encoder.
    if (blockCount >= 1) {
      framingMs = 0;
    }
    EncoderGroup_t* group = findGroup(codecKey, framingMs, blockCount);
    if (group == nullptr) {
      group = addGroup(codecKey, framingMs, blockCount, allowDtx);
    }
    if (group == nullptr) {
      failedHere = true;
    } else {
      group->targets.push_back(CaptureTarget_t{target, true});
      const IEncoder& encoder = *group->encoder;
      // The values are read back from the encoder rather than taken from the request, so the
      // target learns the setting it really shares. The call comes before the count below is
      // raised.
      target->onAudioCaptureProvidedInfo(encoder.getRtpPayloadType(), encoder.getRtpTsMultiplier(),
                                         encoder.getFramingMs(), encoder.getBlockCount(), encoder.getSmoothingTxMs());
      ++m_targetCount;
    }
  }
  if (added != nullptr) {
    *added = addedHere;
  }
  if (failed != nullptr) {
    *failed = failedHere;
  }
  return m_targetCount;
}

size_t AudioInput::unregisterNotificationTarget(IAudioCapturedNotification* target, bool* removed) {
  assertOnEngineQueue();
  const TargetsChange_t change(*this);
  size_t index = 0;
  EncoderGroup_t* const group = target != nullptr ? findGroupOf(target, &index) : nullptr;
  if (removed != nullptr) {
    *removed = group != nullptr;
  }
  if (group == nullptr) {
    return m_targetCount;
  }
  --m_targetCount;
  // _internal_offer or _internal_encode is walking these lists by index further up the stack.
  // Erasing here would shift entries under them or destroy an encoder in use, so the entry is only
  // cleared, and _internal_dropRemovedTargets erases it later.
  if (m_dispatching) {
    group->targets[index].target = nullptr;
    m_removedWhileDispatching = true;
    return m_targetCount;
  }
  group->targets.erase(group->targets.begin() + static_cast<std::ptrdiff_t>(index));
  if (group->targets.empty()) {
    for (size_t g = 0; g < m_encoderGroups.size(); ++g) {
      if (m_encoderGroups[g].get() == group) {
        deleteGroup(g);
        // Needed at once: the group that the pointer named is gone and the indices have shifted.
        break;
      }
    }
  }
  return m_targetCount;
}

void AudioInput::unregisterAllNotificationTargets() {
  assertOnEngineQueue();
  const TargetsChange_t change(*this);
  if (m_dispatching) {
    for (const auto& group : m_encoderGroups) {
      for (CaptureTarget_t& entry : group->targets) {
        entry.target = nullptr;
      }
    }
    // The count drops to 0 at once, although the groups and their encoders remain until the walk
    // ends.
    m_targetCount = 0;
    m_removedWhileDispatching = true;
    return;
  }
  removeAllTargets();
}

// Also run by the destructor, so it leaves out the queue check and the two virtual calls around a
// change. Working from the back means that no remaining group has to move.
void AudioInput::removeAllTargets() {
  while (!m_encoderGroups.empty()) {
    m_encoderGroups.back()->targets.clear();
    deleteGroup(m_encoderGroups.size() - 1);
  }
  m_targetCount = 0;
}

void AudioInput::notifyTargets(const int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0 || m_engine == nullptr) {
    return;
  }
  // The copy is made on the calling thread, so the device may reuse its own buffer as soon as this
  // returns.
  auto block = ReferenceHandle<ReferencedBuffer>::adopt(m_engine->allocateInputAudioReferencedBuffer(samples, count));
  if (!block) {
    return;
  }
  // Refused, the task dies unrun and takes the buffer and this input's
  // reference with it.
  submitTask("notifyTargets", [this, block = std::move(block)]() { _internal_processBlock(*block); });
}

// Without an engine or a queue this is false, whereas assertOnEngineQueue passes in that case.
bool AudioInput::isOnEngineQueue() const {
  const TaskExecutor* const queue = m_engine != nullptr ? m_engine->getTaskExecutor() : nullptr;
  return queue != nullptr && queue->isCurrentThread();
}

// The buffer counts bytes, so 640 of them are passed on as 320 samples.
void AudioInput::_internal_processBlock(ReferencedBuffer& block) {
  // The pool's arrays come from new[], aligned for any sample type.
  _internal_processSamples(reinterpret_cast<int16_t*>(block.data.data), block.data.count / sizeof(int16_t));
}

void AudioInput::_internal_processSamples(int16_t* samples, size_t count) {
  if (count == 0) {
    return;
  }
  // Detection comes before gain control, so the detector judges the level as captured and not the
  // evened-out one.
  const AudioUtils::Vad::VadResult_t voice = m_vad ? m_vad->process(samples, count) : AudioUtils::Vad::vrNoDetector;
  if (AudioUtils::Agc* const agc = getAgc()) {
    agc->feed(samples, count);
    // Extraction overwrites the same buffer and may yield a different count. With 0 there is
    // nothing to offer for this block. Detector and gain control have both been fed by then, even
    // when no target is registered.
    count = agc->extract(samples, count);
  }
  if (count == 0 || m_encoderGroups.empty()) {
    return;
  }
  m_dispatching = true;
  // One yes is enough for everyone: after the answers no, yes, no, each group is encoded and the
  // frames go to the targets that refused as well.
  if (_internal_offer(samples, count, voice)) {
    _internal_encode(samples, count, voice);
  }
  m_dispatching = false;
  if (m_removedWhileDispatching) {
    _internal_dropRemovedTargets();
  }
}

// Indices rather than iterators throughout: a target may register or
// unregister from inside its callback.
bool AudioInput::_internal_offer(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice) {
  bool wanted = false;
  // Fixed before the walk, so a group added by a callback is not offered this block. It cannot
  // become too large, because groups are not deleted while dispatching.
  const size_t groups = m_encoderGroups.size();
  for (size_t g = 0; g < groups; ++g) {
    EncoderGroup_t& group = *m_encoderGroups[g];
    const size_t targets = group.targets.size();
    for (size_t t = 0; t < targets; ++t) {
      IAudioCapturedNotification* const target = group.targets[t].target;
      if (target == nullptr) {
        continue;
      }
      const bool answer = target->onAudioCapturePreEncode(samples, count, voice);
      // The entry is looked up again by index, since the callback may have registered a target and
      // made the vector reallocate. A reference kept from before the call could dangle.
      group.targets[t].lastAnswer = answer;
      wanted = wanted || answer;
    }
  }
  return wanted;
}

void AudioInput::_internal_encode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice) {
  const size_t groups = m_encoderGroups.size();
  for (size_t g = 0; g < groups; ++g) {
    EncoderGroup_t& group = *m_encoderGroups[g];
    group.encoder->feed(samples, count, voice);
    // One block may complete no frame, one or several, so frames are drawn until the encoder
    // returns 0. Each extraction overwrites the shared buffer, so a target must copy what it wants
    // to keep beyond its callback.
    for (;;) {
      size_t frameSamples = 0;
      const size_t size = group.encoder->extract(m_encodeBuffer.data(), m_encodeBuffer.size(), &frameSamples);
      if (size == 0) {
        break;
      }
      // Read anew for each frame: a target that joins this group during a callback receives frames
      // from the next one on.
      const size_t targets = group.targets.size();
      for (size_t t = 0; t < targets; ++t) {
        if (IAudioCapturedNotification* const target = group.targets[t].target) {
          target->onEncodedAudioCaptured(m_encodeBuffer.data(), size, frameSamples, voice);
        }
      }
    }
  }
}

void AudioInput::_internal_dropRemovedTargets() {
  m_removedWhileDispatching = false;
  // Runs from the last group to the first, so that a deletion shifts only groups already handled.
  // With 3 groups the body sees 2, 1, 0.
  for (size_t g = m_encoderGroups.size(); g-- > 0;) {
    auto& targets = m_encoderGroups[g]->targets;
    targets.erase(std::remove_if(targets.begin(), targets.end(),
                                 [](const CaptureTarget_t& entry) { return entry.target == nullptr; }),
                  targets.end());
    if (targets.empty()) {
      deleteGroup(g);
    }
  }
}
