// The audio and network device registries: on a real engine, ids from the
// virtual platform pair and the policy's named devices, the refresh and its
// report, the device list and platform change notices; on the registry alone,
// ids stable across rebuilds, the application's registrations and their
// checks, ids never reused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/EngineDeviceRegistry.h"
#include "platform/linux/PlatformAudio.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "support/AppAudioDeviceDouble.h"
#include "support/CapturingLogger.h"
#include "support/TestPolicy.h"

namespace {

using ConfigurationObjects::AudioDeviceDescriptor;
using ConfigurationObjects::EnginePolicy;
using ConfigurationObjects::NamedAudioDevice;

// An upper limit, not a delay: the waits return as soon as their condition holds, so the full ten
// seconds pass only when a test is about to fail.
constexpr std::chrono::milliseconds kGenerous{10000};

// Keeps the device lists the engine reports as refreshed.
class RefreshSubscriber : public IEngineNotifications {
 public:
  void onEngineStarted(const char*) override {}
  void onEngineStopped(const char*) override {}
  // Copies the text, so the report outlives the call. The lock is needed because the engine may
  // report from another thread than the one that waits.
  void onEngineAudioDevicesRefreshed(const char* detailJson) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back(detailJson);
    m_changed.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before waiting, so a report that came in before the call counts too
    // and is not missed.
    return m_changed.wait_for(lock, kGenerous, [&] { return m_reports.size() >= count; });
  }
  // Returns a copy made under the lock; empty text means that no report has come yet.
  std::string last() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.empty() ? std::string() : m_reports.back();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_reports;
};

NamedAudioDevice named(const std::string& name, const std::string& id, bool isDefault = false) {
  NamedAudioDevice device;
  device.name = name;
  device.id = id;
  device.isDefault = isDefault;
  return device;
}

// Text that is not JSON, or that has no "list", throws, which GoogleTest reports as a failure of
// the calling test.
std::vector<AudioDeviceDescriptor> parseList(const std::string& json) {
  std::vector<AudioDeviceDescriptor> devices;
  const nlohmann::json document = nlohmann::json::parse(json);
  for (const nlohmann::json& entry : document.at("list")) {
    devices.push_back(entry.get<AudioDeviceDescriptor>());
  }
  return devices;
}

class EngineDeviceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual audio backend is state of the whole process, so it is chosen and reset before
    // the engine first looks for devices; otherwise devices could carry over from an earlier test.
    paSetBackend(paBackendVirtual);
    PaVirtual::reset();
    ASSERT_TRUE(engine.performInitialization());
  }
  // Does not stop the engine, so a test that starts it has to stop it itself.
  void TearDown() override { engine.performCleanup(); }

  void applyPolicy(const EnginePolicy& policy) { ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str())); }

  std::string devicesJson() {
    std::string json;
    engine.getAudioDevicesJson(&json);
    return json;
  }
  std::vector<AudioDeviceDescriptor> devices() { return parseList(devicesJson()); }

  int16_t registerAudio(int direction, int rate = 16000, int channels = 2) {
    return engine.audioDeviceRegister(AppAudioDeviceDouble::descriptor(direction, rate, channels).c_str(),
                                      &AppAudioDeviceDouble::control);
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  AppAudioDeviceDouble::Scope device;
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
};

// The registry alone, built from a policy the test changes as it goes.
class EngineDeviceRegistryServiceTest : public ::testing::Test {
 protected:
  // Builds no list yet: each test sets up the policy first and then calls registry.build itself.
  void SetUp() override {
    paSetBackend(paBackendVirtual);
    PaVirtual::reset();
  }

  std::string devicesJson() { return registry.audioDevicesJson(); }
  std::vector<AudioDeviceDescriptor> devices() { return parseList(devicesJson()); }
  int16_t registerAudio(int direction, int rate = 16000, int channels = 2) {
    return registry.registerAudioDevice(AppAudioDeviceDouble::descriptor(direction, rate, channels).c_str(),
                                        &AppAudioDeviceDouble::control);
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  AppAudioDeviceDouble::Scope device;
  TestPolicy::MinimalPolicy fixture;
  EnginePolicy policy = fixture.document();
  // Reads the policy member above whenever it builds, so a test changes the policy and builds
  // again without handing it over. The policy must be declared first for that.
  EngineDeviceRegistry registry{policy, this};
};

TEST_F(EngineDeviceRegistryTest, IdsStayStableAcrossRefreshesAndANewPolicyStartsTheListAgain) {
  EnginePolicy policy = fixture.document();
  policy.namedAudioDevices.inputs = {named("Desk microphone", "desk-1")};
  policy.namedAudioDevices.outputs = {named("Headset", "headset-1", true)};
  applyPolicy(policy);

  struct Expected {
    int id;
    int direction;
    const char* hardwareId;
    bool isDefault;
  };
  // Ids are given inputs first and then outputs, and within each direction the platform device
  // comes before the named one: 1 and 2 are inputs, 3 and 4 outputs. Two outputs are marked as
  // default, the platform's and the named one, so the flag does not single out one device per
  // direction.
  const std::vector<Expected> expected = {{1, 1, PaVirtual::kInputUid, true},
                                          {2, 1, "desk-1", false},
                                          {3, 2, PaVirtual::kOutputUid, true},
                                          {4, 2, "headset-1", true}};
  std::vector<AudioDeviceDescriptor> listed = devices();
  // An ASSERT, because the loop below indexes the list by the expected size.
  ASSERT_EQ(listed.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].deviceId, expected[i].id) << "platform devices first, then named ones, inputs then outputs";
    EXPECT_EQ(listed[i].direction, expected[i].direction);
    EXPECT_EQ(listed[i].hardwareId, expected[i].hardwareId);
    EXPECT_EQ(listed[i].isDefault, expected[i].isDefault);
    EXPECT_TRUE(listed[i].present);
    EXPECT_FALSE(listed[i].isAdad);
    EXPECT_EQ(listed[i].samplingRate, 16000) << "the pipeline format";
    EXPECT_EQ(listed[i].channels, 2);
  }

  RefreshSubscriber subscriber;
  engine.setEngineNotificationSubscriber(&subscriber);
  engine.refreshAudioDevices();
  // The refresh is reported through the subscriber, possibly later, so the list is compared only
  // once a report is there.
  ASSERT_TRUE(subscriber.waitFor(1));
  EXPECT_TRUE(log.contains(ILogger::debug, Engine::kLogTag, "refreshAudioDevices"));
  EXPECT_EQ(subscriber.last(), devicesJson()) << "the refresh reports the list";
  EXPECT_EQ(parseList(subscriber.last()).size(), 4u) << "the same devices keep their ids";

  // A new policy clears the registry; the ids go on from where they were.
  applyPolicy(policy);
  listed = devices();
  ASSERT_EQ(listed.size(), 4u);
  // The first list used the ids 1 to 4, so the same four devices now get 5 to 8. An id an
  // application still holds from the old list therefore cannot point at a different device.
  EXPECT_EQ(listed.front().deviceId, 5);
  EXPECT_EQ(listed.back().deviceId, 8);
}

TEST_F(EngineDeviceRegistryServiceTest, ARebuildKeepsAbsentDevicesListedAndGivesNewOnesNewIds) {
  policy.namedAudioDevices.inputs = {named("Desk microphone", "desk-1")};
  policy.namedAudioDevices.outputs = {named("Headset", "headset-1", true)};
  // Gives the ids 1 to 4, with the desk microphone as 2.
  registry.build(true);
  ASSERT_EQ(devices().size(), 4u);

  // The desk microphone goes away and another comes: the first stays listed, absent.
  policy.namedAudioDevices.inputs = {named("Conference microphone", "conf-1")};
  // Without clearing, known devices keep their place and id. The desk microphone stays at index 1
  // but is marked absent, and the new microphone is added at the end with id 5.
  registry.build(false);
  std::vector<AudioDeviceDescriptor> listed = devices();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[1].hardwareId, "desk-1");
  EXPECT_FALSE(listed[1].present);
  EXPECT_EQ(listed[4].deviceId, 5);
  EXPECT_EQ(listed[4].hardwareId, "conf-1");
  EXPECT_TRUE(listed[4].present);

  // A cleared build starts the list again; the ids go on from where they were.
  registry.build(true);
  listed = devices();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.front().deviceId, 6);
  EXPECT_EQ(listed.back().deviceId, 9);
}

TEST_F(EngineDeviceRegistryTest, WithoutAudioOrHardwareTheRegistryListsNoPlatformOrNamedDevice) {
  // Covers each switch by itself: first audio off with hardware on, then audio on with hardware
  // off. Either one is enough to empty the list, named devices included.
  for (const bool audioEnabled : {false, true}) {
    SCOPED_TRACE(audioEnabled);
    EnginePolicy policy = fixture.document();
    policy.audio.enabled = audioEnabled;
    policy.audio.hardwareEnabled = !audioEnabled;
    policy.namedAudioDevices.inputs = {named("Desk microphone", "desk-1")};
    applyPolicy(policy);
    EXPECT_EQ(devicesJson(), "{\"list\":[]}");
  }
}

TEST_F(EngineDeviceRegistryServiceTest, RegistrationRefusesWhatTheDeviceCannotBeWithItsLine) {
  registry.build(true);
  // Taken before the refusals, to show afterwards that none of them left a trace in the list.
  const std::string before = devicesJson();
  struct Case {
    const char* json;
    const char* line;
  };
  // Each of the first three descriptors has one bad value and is otherwise acceptable. Cut-off
  // JSON and a null pointer share a log line, since both fail at the parsing step.
  const Case cases[] = {
      {"{\"direction\":1,\"samplingRate\":44100,\"channels\":2}", "audio device descriptor has an invalid sampling rate"},
      {"{\"direction\":1,\"samplingRate\":16000,\"channels\":3}", "audio device descriptor has an invalid channel count"},
      {"{\"direction\":0,\"samplingRate\":8000,\"channels\":1}", "audio device descriptor has an invalid direction"},
      {"{\"direction\":1,", "cannot parse audio device descriptor JSON configuration"},
      {nullptr, "cannot parse audio device descriptor JSON configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared for each case so that the count of 1 belongs to this call; the last two cases expect
    // the same line.
    log.clear();
    EXPECT_EQ(registry.registerAudioDevice(c.json, &AppAudioDeviceDouble::control), EngineDeviceRegistry::kDeviceRefused);
    EXPECT_EQ(log.count(ILogger::error, Engine::kLogTag, c.line), 1u);
  }
  EXPECT_EQ(devicesJson(), before) << "nothing refused is registered";

  const int16_t id = registry.registerAudioDevice("{\"direction\":2,\"samplingRate\":8000,\"channels\":1}",
                                                &AppAudioDeviceDouble::control);
  // The virtual pair holds 1 and 2, so getting 3 shows that the five refusals used up no ids.
  EXPECT_EQ(id, 3);
  EXPECT_TRUE(log.contains(ILogger::debug, Engine::kLogTag, "audioDeviceRegister returning an id of 3"));
  const std::vector<AudioDeviceDescriptor> listed = devices();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.back().deviceId, 3);
  EXPECT_TRUE(listed.back().isAdad);
  EXPECT_EQ(listed.back().samplingRate, 8000);
}

TEST_F(EngineDeviceRegistryServiceTest, IdsAreConsecutiveNeverReusedAndSeparateForNetworkDevices) {
  registry.build(true);
  EXPECT_EQ(registerAudio(1), 3) << "above the virtual pair";
  EXPECT_EQ(registerAudio(2), 4);
  // Frees the highest id given so far, the one that a scheme of taking the highest id plus one
  // would hand out again.
  EXPECT_EQ(registry.unregisterAudioDevice(4), 0);
  EXPECT_EQ(registerAudio(2), 5) << "an id freed by unregistration is not given again";

  EXPECT_EQ(registry.registerNetworkDevice("{\"name\":\"radio\"}", nullptr), 1) << "a counter of their own";
  EXPECT_EQ(registry.registerNetworkDevice("{\"name\":\"serial\"}", nullptr), 2);
  // Refused without using an id: the next registration that succeeds gets 3, following on from 2.
  EXPECT_EQ(registry.registerNetworkDevice("not json", nullptr), EngineDeviceRegistry::kDeviceRefused);
  EXPECT_TRUE(log.contains(ILogger::error, "cannot parse network device descriptor JSON configuration"));
  EXPECT_EQ(registry.unregisterNetworkDevice(2), 0);
  EXPECT_EQ(registry.registerNetworkDevice("{\"name\":\"serial\"}", nullptr), 3);

  // The platform's devices are not the application's to remove.
  EXPECT_EQ(registry.unregisterAudioDevice(1), 0);
  EXPECT_TRUE(log.contains(ILogger::error, "audioDeviceUnregister attempted to unregister a non-adad device 1"));
  EXPECT_EQ(devices().front().deviceId, 1);
  // Unknown ids do nothing.
  const std::string before = devicesJson();
  EXPECT_EQ(registry.unregisterAudioDevice(99), 0);
  EXPECT_EQ(registry.unregisterNetworkDevice(99), 0);
  EXPECT_EQ(devicesJson(), before);
  // Three network devices were registered and the one with id 2 was removed, which leaves 1 and 3.
  EXPECT_EQ(registry.networkDeviceCount(), 2u);
}

TEST_F(EngineDeviceRegistryServiceTest, RepeatedRegistrationLeavesBothRegistriesAsTheyWere) {
  registry.build(true);
  const std::string before = devicesJson();
  for (int cycle = 0; cycle < 50; ++cycle) {
    // Switches between direction 1 and 2, so both kinds of audio device go through the cycle.
    const int16_t audio = registerAudio(cycle % 2 + 1);
    const int16_t network = registry.registerNetworkDevice("{\"name\":\"radio\"}", nullptr);
    ASSERT_GT(audio, 0);
    ASSERT_GT(network, 0);
    // The ids keep growing from cycle to cycle, but each device is removed before the next comes,
    // so the list must end exactly as it began.
    registry.unregisterAudioDevice(audio);
    registry.unregisterNetworkDevice(network);
  }
  EXPECT_EQ(devicesJson(), before);
  EXPECT_EQ(registry.networkDeviceCount(), 0u);
  EXPECT_FALSE(registry.isRegisteredTransportId("radio"));
}

TEST_F(EngineDeviceRegistryServiceTest, RegistrationIsRefusedOnceTheSixteenBitIdsAreSpent) {
  // With the hardware off, the build lists no devices and uses no audio ids, which is why the
  // audio registration at the end gets 1.
  policy.audio.hardwareEnabled = false;
  registry.build(true);
  int16_t last = 0;
  // Ends with the first refusal, which is a negative value. The comparison with the previous id is
  // done in int, so a 16-bit counter that wrapped round would fail it instead of matching.
  for (;;) {
    const int16_t id = registry.registerNetworkDevice("{}", nullptr);
    if (id < 0) {
      EXPECT_EQ(id, EngineDeviceRegistry::kDeviceRefused);
      break;
    }
    ASSERT_EQ(id, last + 1) << "never negative, never reused";
    last = id;
    // At most one device is registered at a time, so it is the ids that run out and not room in
    // the registry; removing devices does not bring ids back.
    registry.unregisterNetworkDevice(id);
  }
  EXPECT_EQ(last, EngineDeviceRegistry::kLastDeviceId);
  EXPECT_TRUE(log.contains(ILogger::error, "networkDeviceRegister has no device id left"));
  EXPECT_EQ(registerAudio(1), 1) << "the audio counter is untouched";
}

TEST_F(EngineDeviceRegistryTest, TheListIsMadeAlsoWhileTheEngineTakesNoWork) {
  applyPolicy(fixture.document());
  const std::string listed = devicesJson();
  ASSERT_TRUE(engine.start());
  // The list is compared after a complete start and stop, so it must neither vanish with the stop
  // nor be numbered anew by the start.
  engine.stop();
  EXPECT_EQ(devicesJson(), listed) << "a stopped engine still lists its devices";
}

TEST_F(EngineDeviceRegistryTest, PlatformNoticesMustBeAnArrayOfTexts) {
  engine.platformNotifyChanges("{}");
  // The notice is handled asynchronously, so the test waits for the log line instead of looking
  // for it straight away.
  ASSERT_TRUE(log.waitFor(ILogger::error, "platformNotifyChanges was not passed an array '{}'", kGenerous));

  // The entries are taken in order: the first text is logged, the number 1 throws because it is
  // not a text, and the third entry is not reached.
  engine.platformNotifyChanges("[\"headset plugged\", 1, \"never read\"]");
  ASSERT_TRUE(log.waitFor(ILogger::error, "exception in platformNotifyChanges!", kGenerous));
  EXPECT_TRUE(log.contains(ILogger::debug, "platformNotifyChanges 'headset plugged'"));
  // Checked after the exception line has appeared, when the handling of this array is over; an
  // earlier look could pass merely because the work was not done yet.
  EXPECT_FALSE(log.contains(ILogger::debug, "never read")) << "the rest is skipped";

  // The same exception line is already in the log from the array above, so without clearing it the
  // next wait would succeed at once and prove nothing.
  log.clear();
  engine.platformNotifyChanges("not json");
  EXPECT_TRUE(log.waitFor(ILogger::error, "exception in platformNotifyChanges!", kGenerous));
}

}  // namespace
