/*
 * Stands in for an audio engine so that a test can run groups against it: it hands out packets,
 * buffers, devices, timers and connections, and records what groups ask for or report. Groups made
 * here do their work on one task queue, while the test thread drives timers and ticks by hand and
 * then reads counts and copied lists. One plain mutex guards the device maps, timers, connections
 * and call lists, and calls into groups, devices or receivers that may come back into the engine
 * are mostly made after it is unlocked. The core timer receivers have no lock and belong to the
 * queue instead. Teardown stops the queue first, then gives up references.
 */
#include "FakeGroupEngine.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "AudioFakes.h"
#include "engine/core/Engine.h"
#include "engine/groups/Group.h"
#include "shared/net/UdpSocketConnection.h"
#include "shared/runtime/HighResTimer.h"
#include "shared/timeline/Timeline.h"

// --- GroupEventRecorder ---------------------------------------------------------

void GroupEventRecorder::keep(const char* name, const char* id, const char* detail, const char* text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Null id, detail and text become empty strings, so a reader can't tell null from empty. The
  // name has no such check and must not be null. The strings are copied, so the caller's buffers
  // may go once this returns.
  m_events.push_back(Event{name, id ? id : "", detail ? detail : "", text ? text : ""});
  m_changed.notify_all();
}

std::vector<GroupEventRecorder::Event> GroupEventRecorder::events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<std::string> GroupEventRecorder::names() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> result;
  for (const Event& event : m_events) {
    result.push_back(event.name);
  }
  return result;
}

size_t GroupEventRecorder::count(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<size_t>(
      std::count_if(m_events.begin(), m_events.end(), [&](const Event& event) { return event.name == name; }));
}

GroupEventRecorder::Event GroupEventRecorder::last(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Searches from the newest event backwards, so the first match is the latest one.
  for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
    if (it->name == name) {
      return *it;
    }
  }
  return Event{};
}

// The condition is tested before the first wait, so events that arrived earlier count too, and
// more than the wanted number also satisfies it. After clear() only new events count. The result
// is false if the deadline passes first. The counting is written out here because count() would
// lock the same non-recursive mutex again.
bool GroupEventRecorder::waitFor(const std::string& name, size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, deadline, [&] {
    return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(),
                                             [&](const Event& event) { return event.name == name; })) >= count;
  });
}

void GroupEventRecorder::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.clear();
}

// --- FakeGroupEngine ------------------------------------------------------------

namespace {

// Devices that tell the engine when they are gone, so a test sees every
// reference given back.
class CountedInput : public AudioFakes::TestInput {
 public:
  // The counter is shared, not borrowed from the engine, so a device that someone still holds
  // after the engine has gone can count itself down in its destructor.
  explicit CountedInput(std::shared_ptr<std::atomic<int>> live) : m_live(std::move(live)) { ++*m_live; }
  ~CountedInput() override { --*m_live; }

 private:
  std::shared_ptr<std::atomic<int>> m_live;
};

class CountedOutput : public AudioFakes::TestOutput {
 public:
  explicit CountedOutput(std::shared_ptr<std::atomic<int>> live) : m_live(std::move(live)) { ++*m_live; }
  ~CountedOutput() override { --*m_live; }

 private:
  std::shared_ptr<std::atomic<int>> m_live;
};

}  // namespace

// The policy is built from the fixture's document, which works because the header declares fixture
// before policy and members are initialised in that order. Keep it so when moving members.
FakeGroupEngine::FakeGroupEngine() : policy(fixture.document()), m_queue(std::make_unique<TaskExecutor>()) {
  identity.nodeId = "{3c0e8b5e-7d1a-4c2b-9f3e-1a2b3c4d5e6f}";
  identity.displayName = "Test Node";
  identity.userId = "tester@example.test";
  identity.avatar = "avatar-text";
  Utils::nodeIdFromString(identity.nodeId.c_str(), &nodeId);
  m_queue->name = "engineMainQ";
  m_queue->start();
}

// The queue goes first: its discarded tasks may still hold groups, packets
// and buffers of the pools below.
FakeGroupEngine::~FakeGroupEngine() {
  m_queue->stop();
  std::vector<std::pair<IHighResTimerNotification*, uint64_t>> receivers;
  // Swapping leaves the member list empty, so a nested unregister finds nothing and can neither
  // release a second time nor disturb the loop below.
  receivers.swap(m_coreTimerReceivers);  // a group that goes here unregisters again
  for (const auto& registration : receivers) {
    registration.first->onReleaseHighResTimerReference();
  }
  // These locals take the devices out under the lock but are destroyed only at the end of the
  // body. The devices' references therefore go after the queue is reset, with the mutex free and
  // the pools, which are members, still in place.
  std::map<int, Device<AudioInput>> inputs;
  std::map<int, Device<AudioOutput>> outputs;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    inputs.swap(m_inputs);
    outputs.swap(m_outputs);
  }
  m_queue.reset();
}

void FakeGroupEngine::run(const std::function<void()>& work) { m_queue->submitAndWait("test", work); }

Group* FakeGroupEngine::makeGroup(const std::string& id) {
  Group* group = new Group();
  // This reference is the caller's and is given back by releaseGroup. The map below keeps only a
  // bare pointer, and a second group with the same id replaces the first there, so ids should
  // differ among live groups.
  group->__add_a_reference();
  group->setEngine(this);
  group->setTaskExecutor(m_queue.get());
  group->setId(id);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_groupsById[id] = group;
  }
  return group;
}

void FakeGroupEngine::releaseGroup(Group* group) {
  run([this, group] {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The entry goes before the reference does, so a later drained report can't find a destroyed
      // group. The release itself is outside the lock because a group being destroyed may call
      // engine methods that take it.
      m_groupsById.erase(group->getId());
    }
    group->__release_a_reference();
  });
}

IPooledPacket* FakeGroupEngine::allocatePooledPacket(IPooledPacket::PooledPacketType_t type) {
  switch (type) {
    case IPooledPacket::pptRtp:
      return allocateRtpPacket();
    case IPooledPacket::pptBlob:
      return allocateBlobPacket();
  }
  // Reached only for a type outside the two cases. The cases above can also give null, when
  // noPackets is set.
  return nullptr;
}

ReferencedBuffer* FakeGroupEngine::allocateInboundReferencedBuffer(const uint8_t* bytes, size_t length) {
  return m_inboundBuffers.allocateCounted(bytes, length);
}

ReferencedBuffer* FakeGroupEngine::allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) {
  // The pool takes a length in bytes: 160 samples make 320 bytes. This pool is not a counting one,
  // so these buffers don't show in inboundBuffersOutstanding().
  return m_audioBuffers.allocate(reinterpret_cast<const unsigned char*>(samples), count * sizeof(int16_t));
}

AudioInput* FakeGroupEngine::createAudioInput(int deviceId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (missingInputs.count(deviceId) != 0) {
    return nullptr;
  }
  // All users of a device id share one device. Two calls with id 3 return the same pointer,
  // leaving uses at 2 and inputsMade up by 1. The map's handle holds the device, so each call
  // needs a matching destroyAudioInput.
  Device<AudioInput>& entry = m_inputs[deviceId];
  if (!entry.device) {
    auto* input = new CountedInput(m_liveDevices);
    input->setEngine(this);
    input->setDeviceId(deviceId);
    entry.device = ReferenceHandle<AudioInput>(input);
    ++inputsMade;
  }
  ++entry.uses;
  return entry.device.get();
}

AudioOutput* FakeGroupEngine::createAudioOutput(int deviceId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (missingOutputs.count(deviceId) != 0) {
    return nullptr;
  }
  Device<AudioOutput>& entry = m_outputs[deviceId];
  if (!entry.device) {
    auto* output = new CountedOutput(m_liveDevices);
    output->setEngine(this);
    output->setDeviceId(deviceId);
    entry.device = ReferenceHandle<AudioOutput>(output);
    ++outputsMade;
  }
  ++entry.uses;
  return entry.device.get();
}

// At the last use the device is stopped and the engine's reference goes
// (outside the lock: the last release may run the device's destructor).
void FakeGroupEngine::destroyAudioInput(AudioInput* input) {
  ReferenceHandle<AudioInput> gone;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_inputs.begin(); it != m_inputs.end(); ++it) {
      // The pointer is compared first, so only the matching entry loses a use. With 2 uses the
      // first call leaves 1 and keeps the device; the second reaches 0 and moves it out. An
      // unknown pointer changes nothing.
      if (it->second.device.get() == input && --it->second.uses == 0) {
        gone = std::move(it->second.device);
        m_inputs.erase(it);
        break;
      }
    }
  }
  if (gone) {
    gone->stop();
  }
}

void FakeGroupEngine::destroyAudioOutput(AudioOutput* output) {
  ReferenceHandle<AudioOutput> gone;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_outputs.begin(); it != m_outputs.end(); ++it) {
      // Counts down only on a pointer match, as for inputs, and leaves the loop after the erase
      // because the iterator is no longer valid.
      if (it->second.device.get() == output && --it->second.uses == 0) {
        gone = std::move(it->second.device);
        m_outputs.erase(it);
        break;
      }
    }
  }
  if (gone) {
    gone->stop();
  }
}

bool FakeGroupEngine::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
  bool added = false;
  bool failed = false;
  // Only registers the target: this method doesn't start the input for a first target, and the one
  // below doesn't stop it after the last. The input must not be null.
  input->registerNotificationTarget(target, &added, &failed);
  return !failed;
}

void FakeGroupEngine::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
  bool removed = false;
  input->unregisterNotificationTarget(target, &removed);
}

int FakeGroupEngine::inputUses() {
  std::lock_guard<std::mutex> lock(m_mutex);
  int uses = 0;
  for (const auto& entry : m_inputs) {
    // Inputs made from URIs are in the same map, so they count here too.
    uses += entry.second.uses;
  }
  return uses;
}

int FakeGroupEngine::outputUses() {
  std::lock_guard<std::mutex> lock(m_mutex);
  int uses = 0;
  for (const auto& entry : m_outputs) {
    uses += entry.second.uses;
  }
  return uses;
}

ReferenceHandle<Timeline> FakeGroupEngine::allocateTimeline(const std::string& groupId,
                                                            const std::string& groupName) {
  return timelineFactory ? timelineFactory(groupId, groupName) : ReferenceHandle<Timeline>();
}

uint64_t FakeGroupEngine::setTimer(TimerManager::Callback callback, const void* context, uint64_t, bool) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The interval and the recurring flag are ignored. Ids start at 1, and a timer stays armed, even
  // a one-shot one, until cancelTimer removes it.
  m_timers[++m_lastTimerId] = Timer{callback, context};
  return m_lastTimerId;
}

void FakeGroupEngine::cancelTimer(uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_timers.erase(id);
}

namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

void FakeGroupEngine::registerNetworkDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Stored in lower case, and the lookup lowers its name too, so "ETH0" registered here matches
  // "eth0" asked for later.
  m_networkDevices.insert(lowerCase(name));
}

IDatagramSocketConnection* FakeGroupEngine::createDirectDatagramSocketConnection(
    const char* deviceId, const char* name, IDatagramSocketConnection::PacketType_t packetType,
    IPacketReceiver* receiver, uint64_t context) {
  const std::string device = deviceId != nullptr ? deviceId : "";
  std::lock_guard<std::mutex> lock(m_mutex);
  IDatagramSocketConnection* connection = nullptr;
  if (device.empty()) {
    connection = new UdpSocketConnection(name, packetType, receiver, context);
  } else if (m_networkDevices.count(lowerCase(device)) != 0) {
    connection = new FakeDatagramConnection(device, name, packetType, receiver, context);
  } else {
    return nullptr;
  }
  // An unregistered name has already returned null, so it is in neither list. This record stays
  // after the connection is removed; the entry in the live list doesn't.
  m_connectionsMade.push_back(ConnectionRecord{device, name != nullptr ? name : "", context});
  m_liveConnections.push_back(connection);
  return connection;
}

// Stopped outside the lock: a UDP connection waits for its threads.
void FakeGroupEngine::removeDirectDatagramSocketConnection(IDatagramSocketConnection* connection) {
  if (connection == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken off the live list before it is stopped and deleted, so fakeConnection() can't hand out
    // a pointer to a connection that is going away. Pointers it gave earlier are dead after this
    // call.
    m_liveConnections.erase(std::remove(m_liveConnections.begin(), m_liveConnections.end(), connection),
                            m_liveConnections.end());
  }
  connection->stop();
  delete connection;
}

std::vector<FakeGroupEngine::ConnectionRecord> FakeGroupEngine::connectionsMade() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connectionsMade;
}

size_t FakeGroupEngine::liveConnections() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_liveConnections.size();
}

FakeDatagramConnection* FakeGroupEngine::fakeConnection(uint64_t context) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (IDatagramSocketConnection* connection : m_liveConnections) {
    // Real UDP connections fail the cast and are skipped. If several fakes share a context, the
    // one made first is returned.
    auto* fake = dynamic_cast<FakeDatagramConnection*>(connection);
    if (fake != nullptr && fake->context() == context) {
      return fake;
    }
  }
  return nullptr;
}

void FakeGroupEngine::connectLeaf(Leaf* leaf) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The leaf serves only as a map key and is not dereferenced. A new key starts at 0, so one
  // connect gives 1, and a disconnect without a connect would give -1.
  ++m_leafUses[leaf];
  m_calls.push_back("connectLeaf");
}

void FakeGroupEngine::disconnectLeaf(Leaf* leaf) {
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_leafUses[leaf];
  m_calls.push_back("disconnectLeaf");
}

int FakeGroupEngine::leafUses(Leaf* leaf) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_leafUses[leaf];
}

void FakeGroupEngine::advertiseGroup(const std::string&, uint32_t, const std::string&, int, const std::string&, int) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back("advertiseGroup");
}

void FakeGroupEngine::unadvertiseGroup(const std::string&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back("unadvertiseGroup");
}

void FakeGroupEngine::updatePresenceForGroup(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back("updatePresenceForGroup");
  m_presenceUpdates.push_back(id);
}

std::vector<std::string> FakeGroupEngine::takePresenceUpdates() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> updates;
  // The swap empties the member, so each update is returned by one take only.
  updates.swap(m_presenceUpdates);
  return updates;
}

size_t FakeGroupEngine::callsOf(const std::string& operation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the leaf, advertise and presence methods add to this list, under their own names. Any
  // other operation counts as 0.
  return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), operation));
}

size_t FakeGroupEngine::fireTimers() {
  std::vector<std::pair<uint64_t, Timer>> armed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The callbacks run from this copy with the mutex free, so they may set or cancel timers
    // without deadlocking. Such changes affect the next round, not this one. Nothing is disarmed
    // here, so a second call runs the same timers again.
    armed.assign(m_timers.begin(), m_timers.end());
  }
  for (const auto& entry : armed) {
    entry.second.callback(entry.first, entry.second.context);
  }
  return armed.size();
}

void FakeGroupEngine::useBuiltInRtpMap() {
  // Calling this again destroys the previous manager, and with it the pointers that
  // getRtpPayloadManager() gave out.
  payloadManager = std::make_unique<RtpPayloadManager>(this);
  payloadManager->updateMap(Engine::builtInRtpMap());
}

void FakeGroupEngine::onNotifyGroupInboundRtpProcessorDrained(const char* groupId, uint32_t ssrc) {
  // The id is copied into the task because the caller's text may be gone when it runs. It must not
  // be null, as std::string can't be built from a null pointer.
  m_queue->submit("onNotifyGroupInboundRtpProcessorDrained", [this, id = std::string(groupId), ssrc] {
    // Counted before the lookup, so a report for a group already released still shows.
    ++drainedReports;
    Group* group = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto found = m_groupsById.find(id);
      group = found != m_groupsById.end() ? found->second : nullptr;
    }
    // Used without the lock or a reference of its own. That relies on releaseGroup dropping the
    // test's reference in a task on this same queue, which can't fall between the lookup and this
    // call while tasks run one at a time.
    if (group != nullptr) {
      group->notifyInboundRtpProcessorDrained(ssrc);
    }
  });
}

size_t FakeGroupEngine::armedTimers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_timers.size();
}

// --- transmit path ---------------------------------------------------------------

// Each URI input is a device of its own under a key below every device id.
AudioInput* FakeGroupEngine::createAudioInput(const char* uri, int repeatCount) {
  const std::string text = uri != nullptr ? uri : "";
  std::lock_guard<std::mutex> lock(m_mutex);
  if (text.empty() || missingUris.count(text) != 0) {
    return nullptr;
  }
  uriInputsMade.emplace_back(text, repeatCount);
  auto* input = new CountedInput(m_liveDevices);
  input->setEngine(this);
  // The counter is raised first, so the keys run -1000001, -1000002 and so on. Each call makes a
  // new device with a single use, even for a repeated URI. destroyAudioInput finds it by pointer,
  // so it needs no key.
  Device<AudioInput>& entry = m_inputs[-1000000 - ++m_lastUriInput];
  entry.device = ReferenceHandle<AudioInput>(input);
  entry.uses = 1;
  ++inputsMade;
  return input;
}

// Called on "engineMainQ", like the engine's posted registration.
void FakeGroupEngine::registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  for (const auto& registration : m_coreTimerReceivers) {
    // A repeated pair is ignored and takes no second reference, so one unregister undoes it. The
    // same receiver with another interval is a separate registration with its own reference.
    if (registration.first == receiver && registration.second == intervalNs) {
      return;
    }
  }
  receiver->onAddHighResTimerReference();
  m_coreTimerReceivers.emplace_back(receiver, intervalNs);
}

void FakeGroupEngine::unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  for (auto it = m_coreTimerReceivers.begin(); it != m_coreTimerReceivers.end(); ++it) {
    if (it->first == receiver && it->second == intervalNs) {
      // Erased before the release, because that may destroy the receiver, whose cleanup may
      // unregister again and change this list. Returning at once avoids using the invalid
      // iterator.
      m_coreTimerReceivers.erase(it);
      receiver->onReleaseHighResTimerReference();
      return;
    }
  }
}

void FakeGroupEngine::tickCoreTimer(uint64_t intervalNs) {
  run([this, intervalNs] {
    // The receivers are picked once for all three passes, so one that registers during a tick
    // waits for the next. Each pass finishes before the next begins: with A and B the order is pre
    // A, pre B, tick A, tick B, post A, post B.
    std::vector<IHighResTimerNotification*> receivers;
    for (const auto& registration : m_coreTimerReceivers) {
      if (registration.second == intervalNs) {
        receivers.push_back(registration.first);
      }
    }
    for (IHighResTimerNotification* receiver : receivers) {
      receiver->onHighResTimerPreTick(intervalNs, 0);
    }
    for (IHighResTimerNotification* receiver : receivers) {
      receiver->onHighResTimerTick(intervalNs, 0);
    }
    for (IHighResTimerNotification* receiver : receivers) {
      receiver->onHighResTimerPostTick(intervalNs, 0);
    }
  });
}

void FakeGroupEngine::tickCoreTimerOnQueue(uint64_t intervalNs) {
  // Loops over three member function pointers to get the same pass order as tickCoreTimer without
  // building a list. It walks the live vector, so a registration or removal during a pass would
  // invalidate the iteration.
  for (void (IHighResTimerNotification::*pass)(uint64_t, uint64_t) :
       {&IHighResTimerNotification::onHighResTimerPreTick, &IHighResTimerNotification::onHighResTimerTick,
        &IHighResTimerNotification::onHighResTimerPostTick}) {
    for (const auto& registration : m_coreTimerReceivers) {
      if (registration.second == intervalNs) {
        (registration.first->*pass)(intervalNs, 0);
      }
    }
  }
}

size_t FakeGroupEngine::coreTimerReceivers(uint64_t intervalNs) {
  size_t count = 0;
  // The list is read on the queue that owns it, which is why no lock is needed. Capturing the
  // local by reference works because run() waits for the task.
  run([&] {
    for (const auto& registration : m_coreTimerReceivers) {
      count += registration.second == intervalNs ? 1 : 0;
    }
  });
  return count;
}

void FakeGroupEngine::endGroupTx(const char* id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only notes the request, with a null id as an empty string; no group is told to stop sending.
  // endTxRequests() returns a copy and leaves the list as it is, so requests add up over the
  // engine's life.
  m_endTxRequests.push_back(id != nullptr ? id : "");
}

std::vector<std::string> FakeGroupEngine::endTxRequests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_endTxRequests;
}
