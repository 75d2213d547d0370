// The engine's shared microphones and speakers: built once from the device
// registry with the policy's processing, shared by use count, started by
// their first user, closed (at once or after a delay) by their last, fed and
// drained by the application for its own devices, and stopped at shutdown.
#include "engine/core/EngineAudioDevices.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/ApplicationDevices.h"
#include "engine/audio/AudioInput.h"
#include "engine/audio/AudioOutput.h"
#include "engine/audio/FileMicrophone.h"
#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/IAudioEngine.h"
#include "engine/audio/PlatformMicrophone.h"
#include "engine/audio/PlatformSpeaker.h"
#include "engine/audio/Vad.h"
#include "engine/core/EngineDeviceRegistry.h"
#include "engine/core/IEngineQueue.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/Clock.h"

namespace {

using ConfigurationObjects::AudioDeviceDescriptor;

// The lines are the engine's.
constexpr const char* kLogTag = "Engine";

// Matched without regard to case and cut off by fileNameOfAudioUri; a URI without it is taken as a
// plain file name.
constexpr const char* kFileScheme = "file://";

}  // namespace

// logId is only ever printed with %p by the methods below, so casting its const away lets nothing
// be changed through it.
EngineAudioDevices::EngineAudioDevices(IEngineQueue& queue, const IClock& clock,
                                       const ConfigurationObjects::EnginePolicy& policy, EngineDeviceRegistry& registry,
                                       IAudioEngine& audioEngine, IFileAudioServices& fileServices, const void* logId)
    : m_queue(queue),
      m_clock(&clock),
      m_policy(policy),
      m_registry(registry),
      m_audioEngine(audioEngine),
      m_fileServices(fileServices),
      m_logId(const_cast<void*>(logId)),
      m_delayedCloses(clock, policy) {}

EngineAudioDevices::~EngineAudioDevices() = default;

// ---- choosing and building --------------------------------------------------------

int32_t EngineAudioDevices::createApplicationInstance(const ChosenAudioDevice_t& chosen, int requestedId) {
  // 0 counts as a failure for the callers, which accept only instance ids of 1 and up; a
  // descriptor marked isAdad but without a control function therefore makes no device.
  if (chosen.control == nullptr) {
    return 0;
  }
  return chosen.control(static_cast<int16_t>(requestedId), 0, HALVEX_AUDIO_DEVICE_CTL_CREATE, 0);
}

// The device keeps the id that was asked for, not the descriptor's, because createInput and
// createOutput look for an existing device by the requested id. If a request for 0 were answered
// by descriptor 5, the device would still be 0, and the next request for 0 would share it.
void EngineAudioDevices::configureDevice(AudioEntity& device, const ChosenAudioDevice_t& chosen, int requestedId,
                                         bool denoise) {
  const AudioDeviceDescriptor& descriptor = chosen.descriptor;
  device.setDeviceId(requestedId);
  // The pipeline runs at the policy's internal format, while the sampling rate and channels set
  // below are the hardware's; the two may differ.
  device.setPipelineFormat(m_policy.audio.internalRate, m_policy.audio.internalChannels);
  device.setHardwareId(descriptor.hardwareId.c_str());
  device.setSamplingRate(descriptor.samplingRate);
  device.setChannels(descriptor.channels);
  device.setBoostPercentage(descriptor.boostPercentage);
  // 0 picks each device's own defaults.
  device.setBufferCount(0);
  device.setMsPerBuffer(0);
  device.setDenoise(denoise);
}

// Call after configureDevice, since the log lines read the device id from the input. VAD and AGC
// are both set up for the internal rate, the pipeline's format, not for the descriptor's sampling
// rate.
void EngineAudioDevices::setUpInputProcessing(AudioInput& input) {
  void* const self = m_logId;
  const ConfigurationObjects::EnginePolicyAudio& audio = m_policy.audio;
  const int deviceId = input.getDeviceId();
  if (audio.vad.enabled) {
    g_logger->d(kLogTag, "{%p} createAudioInput using VAD for device id %d mode=%d", self, deviceId,
                static_cast<int>(audio.vad.mode));
    // The local handle lets go at the end of this block, so from then on the VAD lives by the
    // reference the input holds; destroyInput clears it with setVad(nullptr).
    ReferenceHandle<AudioUtils::Vad> vad(new AudioUtils::Vad(*m_clock));
    vad->initialize(audio.internalRate, audio.vad.mode);
    input.setVad(vad.get());
  } else {
    g_logger->d(kLogTag, "{%p} createAudioInput not using VAD for device id %d", self, deviceId);
  }
  const ConfigurationObjects::Agc& agc = audio.inputAgc;
  if (agc.enabled) {
    g_logger->d(kLogTag, "{%p} createAudioInput using AGC for device id %d", self, deviceId);
    input.createAgc(audio.internalRate, audio.internalChannels, AudioUtils::Agc::amAdaptiveDigital, agc.minLevel,
                    agc.maxLevel, agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
  } else {
    g_logger->d(kLogTag, "{%p} createAudioInput not using AGC for device id %d", self, deviceId);
  }
}

void EngineAudioDevices::setUpOutputProcessing(AudioOutput& output) {
  void* const self = m_logId;
  const ConfigurationObjects::EnginePolicyAudio& audio = m_policy.audio;
  const ConfigurationObjects::Agc& agc = audio.outputAgc;
  if (agc.enabled) {
    g_logger->d(kLogTag, "{%p} createAudioOutput using AGC for device id %d", self, output.getDeviceId());
    output.createAgc(audio.internalRate, audio.internalChannels, AudioUtils::Agc::amAdaptiveDigital, agc.minLevel,
                     agc.maxLevel, agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
  } else {
    g_logger->d(kLogTag, "{%p} createAudioOutput not using AGC for device id %d", self, output.getDeviceId());
  }
}

// Returns a pointer that m_microphones keeps alive, with one usage counted for the caller, so two
// creates of the same id need two calls of destroyInput. Null means audio is disabled, no device
// was chosen, the application made no instance, or the key was taken. Unlike the speakers,
// m_microphones is used without a lock, so calls that touch it must not overlap.
AudioInput* EngineAudioDevices::createInput(int deviceId) {
  if (!m_policy.audio.enabled) {
    return nullptr;
  }
  void* const self = m_logId;
  // File microphones (a base id of their own) are never shared this way.
  for (const auto& entry : m_microphones) {
    AudioInput* const existing = entry.second.get();
    if (existing->getBaseId() == 0 && existing->getDeviceId() == deviceId) {
      existing->addUsage();
      g_logger->d(kLogTag, "{%p} using already-created microphone for device id %d", self, deviceId);
      return existing;
    }
  }
  ChosenAudioDevice_t chosen;
  if (!m_registry.chooseAudioDevice(deviceId, AudioDeviceDescriptor::dirInput, "createAudioInput", &chosen)) {
    return nullptr;
  }
  const AudioDeviceDescriptor& descriptor = chosen.descriptor;
  g_logger->d(kLogTag, "{%p} createAudioInput using device id %d, h/w=\"%s\"", self, descriptor.deviceId,
              descriptor.hardwareId.c_str());
  ReferenceHandle<AudioInput> input;
  if (descriptor.isAdad) {
    const int32_t instance = createApplicationInstance(chosen, deviceId);
    // Both 0 (no control function) and negative results end here, before any object is built.
    if (instance < 1) {
      g_logger->e(kLogTag, "{%p} createAudioInput using device id %d could not create an instance", self,
                  descriptor.deviceId);
      return nullptr;
    }
    auto* const microphone = new ApplicationMicrophone();
    input = ReferenceHandle<AudioInput>(microphone);
    // The control function and the instance id are set before getDeviceKey is called below: the
    // lookups build their key from base id, device id and instance id, so a later change would
    // leave the entry under the wrong key.
    microphone->setDeviceCtlFunc(chosen.control);
    microphone->setInstanceId(instance);
  } else {
    input = ReferenceHandle<AudioInput>(new PlatformMicrophone());
  }
  input->setEngine(&m_audioEngine);
  configureDevice(*input, chosen, deviceId, m_policy.audio.denoiseInput);
  setUpInputProcessing(*input);
  input->addUsage();
  const uint64_t key = input->getDeviceKey();
  // emplace leaves an existing entry alone. On a clash the new input is held only by the local
  // handle and goes away with it on return, while the older device stays usable.
  if (!m_microphones.emplace(key, input).second) {
    g_logger->e(kLogTag, "{%p} createAudioInput found key %llx of device id %d taken", self,
                static_cast<unsigned long long>(key), descriptor.deviceId);
    return nullptr;
  }
  // Only application microphones take samples from writeBuffer, so a platform microphone is not
  // entered here. destroyInput removes the entry by the same key.
  if (auto* const application = dynamic_cast<ApplicationMicrophone*>(input.get())) {
    m_microphoneWrites.add(key, application);
  }
  return input.get();
}

// Follows the same path as createInput, but searches a snapshot of the speakers and takes
// m_speakersLock again only to insert. The application's create callback therefore runs with the
// lock free.
AudioOutput* EngineAudioDevices::createOutput(int deviceId) {
  if (!m_policy.audio.enabled) {
    return nullptr;
  }
  void* const self = m_logId;
  std::vector<ReferenceHandle<AudioOutput>> speakers;
  speakersInKeyOrder(speakers);
  for (const ReferenceHandle<AudioOutput>& existing : speakers) {
    if (existing->getBaseId() == 0 && existing->getDeviceId() == deviceId) {
      existing->addUsage();
      g_logger->d(kLogTag, "{%p} using already-created speaker for device id %d", self, deviceId);
      return existing.get();
    }
  }
  ChosenAudioDevice_t chosen;
  if (!m_registry.chooseAudioDevice(deviceId, AudioDeviceDescriptor::dirOutput, "createAudioOutput", &chosen)) {
    return nullptr;
  }
  const AudioDeviceDescriptor& descriptor = chosen.descriptor;
  g_logger->d(kLogTag, "{%p} createAudioOutput using device id %d, h/w=\"%s\"", self, descriptor.deviceId,
              descriptor.hardwareId.c_str());
  ReferenceHandle<AudioOutput> output;
  if (descriptor.isAdad) {
    const int32_t instance = createApplicationInstance(chosen, deviceId);
    if (instance < 1) {
      g_logger->e(kLogTag, "{%p} createAudioOutput registered device id %d could not create an instance", self,
                  descriptor.deviceId);
      return nullptr;
    }
    auto* const speaker = new ApplicationSpeaker();
    output = ReferenceHandle<AudioOutput>(speaker);
    speaker->setDeviceCtlFunc(chosen.control);
    speaker->setInstanceId(instance);
  } else {
    output = ReferenceHandle<AudioOutput>(new PlatformSpeaker());
  }
  output->setEngine(&m_audioEngine);
  configureDevice(*output, chosen, deviceId, m_policy.audio.denoiseOutput);
  setUpOutputProcessing(*output);
  output->addUsage();
  const uint64_t key = output->getDeviceKey();
  // Held to the end of the method, because host threads may look up speakers at the same time.
  MutexLock lock(m_speakersLock);
  if (!m_speakers.emplace(key, output).second) {
    g_logger->e(kLogTag, "{%p} createAudioOutput found key %llx of device id %d taken", self,
                static_cast<unsigned long long>(key), descriptor.deviceId);
    return nullptr;
  }
  return output.get();
}

std::string EngineAudioDevices::fileNameOfAudioUri(const char* uri) {
  if (uri == nullptr) {
    return std::string();
  }
  const size_t schemeLength = std::strlen(kFileScheme);
  if (strncasecmp(uri, kFileScheme, schemeLength) == 0) {
    return std::string(uri + schemeLength);
  }
  return std::string(uri);
}

// ---- destroying --------------------------------------------------------------------

void EngineAudioDevices::destroyInput(AudioInput* input) {
  if (input == nullptr) {
    return;
  }
  // The key is read from the input itself, so the pointer must still be alive. Comparing the
  // stored pointer as well rejects a different object that merely has the same key.
  const auto found = m_microphones.find(input->getDeviceKey());
  if (found == m_microphones.end() || found->second.get() != input) {
    g_logger->e(kLogTag, "{%p} destroyAudioInput was given a microphone it did not make", m_logId);
    return;
  }
  input->removeUsage();
  // Other users remain, so the microphone keeps running and stays in the map.
  if (input->getUsageCount() > 0) {
    return;
  }
  // Stopped and stripped of its AEC and VAD before the map lets go, because a pending delayed
  // close may keep the object alive after this call.
  input->stop();
  input->setAec(nullptr);
  input->setVad(nullptr);
  // A delayed close keeps its own reference until it lets the input go.
  const ReferenceHandle<AudioInput> released = std::move(found->second);
  // Must come before the erase, which makes found invalid. The released handle keeps the input
  // alive until the method returns.
  m_microphoneWrites.remove(found->first);
  m_microphones.erase(found);
}

void EngineAudioDevices::destroyOutput(AudioOutput* output) {
  if (output == nullptr) {
    return;
  }
  // Declared outside the locked block so that the stop, and the release of what may be the last
  // reference, happen after m_speakersLock is free.
  ReferenceHandle<AudioOutput> released;
  {
    MutexLock lock(m_speakersLock);
    const auto found = m_speakers.find(output->getDeviceKey());
    if (found == m_speakers.end() || found->second.get() != output) {
      g_logger->e(kLogTag, "{%p} destroyAudioOutput was given a speaker it did not make", m_logId);
      return;
    }
    output->removeUsage();
    if (output->getUsageCount() > 0) {
      return;
    }
    released = std::move(found->second);
    m_speakers.erase(found);
  }
  // Out of the map first, so no host read finds it stopping; a reader that
  // holds it meanwhile is woken by the stop.
  released->stop();
  released->setAec(nullptr);
}

// ---- subscription and delayed closing ---------------------------------------------------

bool EngineAudioDevices::subscribe(AudioInput* input, IAudioCapturedNotification* target) {
  if (input == nullptr || target == nullptr) {
    return false;
  }
  // An encoder key of 0 marks a target that cannot be served; it is refused before anything is
  // registered.
  if (target->onAudioCaptureQueryEncoderKey() == 0) {
    g_logger->e(kLogTag, "subscribeToAudioInput: encoder type for target is invalid");
    return false;
  }
  bool added = false;
  bool failed = false;
  const size_t count = input->registerNotificationTarget(target, &added, &failed);
  if (failed) {
    g_logger->e(kLogTag, "registerNotificationTarget failed - input subscription abandoned");
    return false;
  }
  // Only the first target starts the microphone. The first gives added with a count of 1 and goes
  // on to start; a second gives a count of 2 and returns here; registering the same target again
  // gives added as false and also counts as success.
  if (!added || count > 1) {
    return true;
  }
  // Cancelled before the start, or a close left by the last unsubscribe would stop the microphone
  // under its new subscriber. Within that delay the microphone was never stopped, so start() may
  // be called on one that is still running.
  m_delayedCloses.remove(input);
  if (input->start()) {
    return true;
  }
  // A target left registered on a stopped microphone would make the next
  // subscriber's success a false one.
  bool removed = false;
  input->unregisterNotificationTarget(target, &removed);
  // The pending close was cancelled above, so after a failed start it is scheduled again;
  // otherwise a microphone still open from an earlier subscription would have nothing left to
  // close it.
  if (m_policy.internals.delayedMicrophoneClosureSecs > 0) {
    m_delayedCloses.add("subscribeToAudioInput", input);
  }
  return false;
}

void EngineAudioDevices::unsubscribe(AudioInput* input, IAudioCapturedNotification* target) {
  if (input == nullptr || target == nullptr) {
    return;
  }
  bool removed = false;
  // The number of targets left decides, not the removed flag: as long as another target listens,
  // the microphone runs on.
  if (input->unregisterNotificationTarget(target, &removed) > 0) {
    return;
  }
  // A delay of 0 or less closes at once. With a longer one the microphone stays open for now, and
  // a subscribe in the meantime cancels the close.
  if (m_policy.internals.delayedMicrophoneClosureSecs < 1) {
    g_logger->d(kLogTag, "unsubscribeFromAudioInput closing microphone");
    input->stop();
  } else {
    m_delayedCloses.add("unsubscribeFromAudioInput", input);
  }
}

// ---- lookups and the application's samples ------------------------------------------------

AudioInput* EngineAudioDevices::microphone(int16_t deviceId, int16_t instanceId) const {
  // Tries the exact key first, with base id 0, which file microphones do not have. If that misses,
  // a nonzero device id is enough: microphone(5, 0) still finds device 5 when its instance id is
  // 3. The result adds no usage.
  const auto found = m_microphones.find(AudioEntity::makeDeviceKey(0, deviceId, instanceId));
  if (found != m_microphones.end()) {
    return found->second.get();
  }
  // Device id 0 has to match exactly and gets no search by id alone.
  if (deviceId == 0) {
    return nullptr;
  }
  for (const auto& entry : m_microphones) {
    if (entry.second->getDeviceId() == deviceId) {
      return entry.second.get();
    }
  }
  return nullptr;
}

// Needs the exact device and instance pair; there is no fallback by device id as in microphone().
// The lock covers only the lookup and the plain pointer carries no reference, whereas
// findApplicationSpeaker returns a handle.
AudioOutput* EngineAudioDevices::speaker(int16_t deviceId, int16_t instanceId) {
  MutexLock lock(m_speakersLock);
  const auto found = m_speakers.find(AudioEntity::makeDeviceKey(0, deviceId, instanceId));
  return found != m_speakers.end() ? found->second.get() : nullptr;
}

// Copies the handles under the lock, so callers can search or stop speakers with the lock free,
// and a speaker destroyed meanwhile stays alive until the copy is dropped.
void EngineAudioDevices::speakersInKeyOrder(std::vector<ReferenceHandle<AudioOutput>>& speakers) {
  speakers.clear();
  MutexLock lock(m_speakersLock);
  speakers.reserve(m_speakers.size());
  for (const auto& entry : m_speakers) {
    speakers.push_back(entry.second);
  }
}

ReferenceHandle<AudioOutput> EngineAudioDevices::findApplicationSpeaker(int16_t deviceId, int16_t instanceId) {
  MutexLock lock(m_speakersLock);
  const auto found = m_speakers.find(AudioEntity::makeDeviceKey(0, deviceId, instanceId));
  // Platform speakers are refused as if absent; the static_cast in readBuffer relies on this test.
  if (found == m_speakers.end() || dynamic_cast<ApplicationSpeaker*>(found->second.get()) == nullptr) {
    return nullptr;
  }
  return found->second;
}

// Goes through m_microphoneWrites rather than m_microphones, so it reaches only the application
// microphones that createInput entered and destroyInput has not yet removed.
int EngineAudioDevices::writeBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count) {
  return m_microphoneWrites.write(deviceId, instanceId, samples, count);
}

int EngineAudioDevices::readBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count) {
  // The speaker's starts and stops, and their control callbacks, run on the
  // engine queue; a read from there is refused, as it always was.
  const TaskExecutor* const queue = m_audioEngine.getTaskExecutor();
  // A read may wait until a stop wakes it, and stops run on this queue, so waiting here could
  // block the very task that would end the wait. Without a queue the check is skipped.
  if (queue != nullptr && queue->isCurrentThread()) {
    g_logger->e(kLogTag, "audioDeviceReadBuffer for device %d cannot wait on the engine queue", deviceId);
    return kReadOnEngineQueue;
  }
  // The handle keeps the speaker alive through the read, even if destroyOutput takes it out of the
  // map meanwhile.
  const ReferenceHandle<AudioOutput> speaker = findApplicationSpeaker(deviceId, instanceId);
  if (!speaker) {
    return kNoSuchSpeaker;
  }
  const size_t read = static_cast<ApplicationSpeaker*>(speaker.get())->readInto(buffer, count);
  // Capped at INT_MAX so that a very large count does not turn negative in the cast.
  return static_cast<int>(std::min<size_t>(read, INT_MAX));
}

// ---- shutdown ----------------------------------------------------------------------------

void EngineAudioDevices::shutdown() {
  // Stops the devices but leaves the maps and usage counts as they are; those who created devices
  // still hand them back through destroyInput and destroyOutput.
  if (!m_policy.audio.enabled) {
    return;
  }
  void* const self = m_logId;
  g_logger->d(kLogTag, "audioSystemShutdown starting");
  g_logger->d(kLogTag, "shutting down speakers ..........");
  std::vector<ReferenceHandle<AudioOutput>> speakers;
  // Works on a snapshot, so m_speakersLock is not held while each speaker stops.
  speakersInKeyOrder(speakers);
  for (const ReferenceHandle<AudioOutput>& each : speakers) {
    g_logger->d(kLogTag, "{%p} shutting down speaker device %d", self, each->getDeviceId());
    each->stop();
  }
  g_logger->d(kLogTag, "shutting down microphones ..........");
  for (const auto& entry : m_microphones) {
    g_logger->d(kLogTag, "{%p} shutting down microphone device %d", self, entry.second->getDeviceId());
    entry.second->stop();
  }
  g_logger->d(kLogTag, "audioSystemShutdown done");
}

// Only logs and closes nothing. Since shutdown empties neither map, a warning here means some
// device was not given back by all its users.
void EngineAudioDevices::warnIfActive() {
  bool speakers = false;
  {
    // Locked just long enough to copy the answer; the logging happens afterwards.
    MutexLock lock(m_speakersLock);
    speakers = !m_speakers.empty();
  }
  if (speakers) {
    g_logger->w(kLogTag, "speakers are still active during deinitialize");
  }
  if (!m_microphones.empty()) {
    g_logger->w(kLogTag, "microphones are still active during deinitialize");
  }
}

// ---- file microphones ----------------------------------------------------------------

AudioInput* EngineAudioDevices::createFileInput(const char* uri, int loopCount) {
  // No descriptor or registry is involved: the internal format serves as both pipeline and device
  // format, and no VAD, AGC or denoising is set up here. Each call makes a new microphone, even
  // for a URI already in use.
  const int rate = m_policy.audio.internalRate;
  const int channels = m_policy.audio.internalChannels;
  ReferenceHandle<FileMicrophone> microphone(new FileMicrophone(m_fileServices));
  microphone->setEngine(&m_audioEngine);
  // A base id of its own: its key never meets a device's, and a request for
  // a device id never finds it.
  microphone->setBaseId(++m_fileMicrophoneCount);
  microphone->setPipelineFormat(rate, channels);
  microphone->setSamplingRate(rate);
  microphone->setChannels(channels);
  microphone->setBufferCount(0);
  microphone->setMsPerBuffer(0);
  microphone->setFile(fileNameOfAudioUri(uri), loopCount);
  microphone->addUsage();
  // The map's handle keeps the microphone alive once the local one is gone, so the caller gives it
  // back through destroyInput like any other input.
  m_microphones.emplace(microphone->getDeviceKey(), ReferenceHandle<AudioInput>(microphone.get()));
  return microphone.get();
}
