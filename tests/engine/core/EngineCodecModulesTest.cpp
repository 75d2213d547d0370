// The engine's external codec modules, with the test codec module in its
// variants: how loading fails (on the modules alone, with a payload manager of
// their own), and on a real engine what each start loads from the policy and
// what each stop takes away again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/codecs/ExternalCodec.h"
#include "engine/codecs/LoadableModule.h"
#include "engine/codecs/OpusCodec.h"
#include "engine/core/Engine.h"
#include "engine/core/EngineCodecModules.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "support/CapturingLogger.h"
#include "support/CodecModuleControl.h"
#include "support/FakeAudioEngine.h"
#include "support/TestPolicy.h"

namespace {

using CodecModuleControl::isMapped;
using CodecModuleControl::path;
using ConfigurationObjects::ExternalModule;

// Leaving out the configuration makes it a JSON null, and the module is then handed null and not
// an empty object; the first configuration test relies on that difference.
ExternalModule entry(const char* name, const std::string& file, nlohmann::json configuration = nullptr) {
  ExternalModule module;
  module.name = name;
  module.file = file;
  module.configuration = std::move(configuration);
  return module;
}

// Runs a real engine that SetUp initialises but does not start; each test calls startWith with its
// own module list. The logger is declared before the engine, so it is destroyed after it and still
// captures what the engine logs while it goes.
class EngineCodecModulesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.performInitialization()); }
  // Runs also after tests that have already stopped the engine themselves, so these tests count on
  // a second stop being harmless.
  void TearDown() override {
    engine.stop();
    engine.performCleanup();
  }

  // Sends the policy through its JSON text, as an application would, and can be called again after
  // a stop to restart with another module list. The function is void because the ASSERT macros
  // return from it; a failure here ends the helper, not the calling test.
  void startWith(const std::vector<ExternalModule>& modules) {
    ConfigurationObjects::EnginePolicy policy = fixture.document();
    policy.audio.internalRate = 16000;
    policy.audio.internalChannels = 1;
    policy.internals.watchdog.enabled = false;
    policy.externalCodecs = modules;
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    ASSERT_TRUE(engine.start());
  }

  // Dereferences without a check, so it needs the initialised engine that SetUp provides.
  RtpPayloadManager& manager() { return *engine.getRtpPayloadManager(); }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
};

// The cases share one module set and one payload manager, so whatever a case left behind would
// show up in the next. That is why each pass ends with an unload and a check that nothing remains.
TEST(EngineCodecModulesServiceTest, EachFailureStopsTheLoadingWithItsFatalLine) {
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  FakeAudioEngine audio;
  audio.audioPolicy.internalRate = 16000;
  audio.audioPolicy.internalChannels = 1;
  RtpPayloadManager manager(&audio);
  // The built-in codecs go in first, so the modules are registered into a filled map, not an empty
  // one.
  manager.updateMap(Engine::builtInRtpMap());
  EngineCodecModules modules;
  const std::string missing = "/nonexistent/libhalvex_missing.so";
  struct Case {
    const char* name;
    std::vector<ExternalModule> modules;
    bool result;
    std::string fatal;               // empty: none
    std::vector<std::string> loaded;  // files still mapped while started
  };
  // The second case shows that loading stops at the first failure but keeps what came before: the
  // first module stays loaded (count 1), the missing file fails, and the third module is not
  // tried. In the later cases the only module fails, at a later step each time, and the count is
  // 0.
  const Case cases[] = {
      {"empty list", {}, true, "", {}},
      {"working, missing, working",
       {entry("testCodec", path("ok")), entry("gone", missing), entry("third", path("nomultiplier"))},
       false,
       "cannot load module '" + missing + "'",
       {path("ok")}},
      {"initialise fails", {entry("testCodec", path("initfails"))}, false,
       "initializeModule() failed for module '" + path("initfails") + "'", {}},
      {"descriptor not JSON", {entry("testCodec", path("notjson"))}, false,
       "getModuleDescriptor() failed for module '" + path("notjson") + "'", {}},
      {"payload type 200", {entry("testCodec", path("badpayloadtype"))}, false,
       "failed to register external codec module '" + path("badpayloadtype") + "'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // A false result does not mean that nothing is loaded, which is why the count is checked
    // separately.
    EXPECT_EQ(modules.load(c.modules, &manager), c.result);
    EXPECT_EQ(modules.count(), c.loaded.size());
    if (c.fatal.empty()) {
      // The empty search text stands for a fatal line of whatever wording.
      EXPECT_FALSE(log.contains(ILogger::fatal, ""));
    } else {
      EXPECT_EQ(log.count(ILogger::fatal, Engine::kLogTag, c.fatal), 1u);
    }
    // All variants are checked in every case, not just those the case names. A library that was
    // opened and then failed in its initialise call, its descriptor or its registration must be
    // closed again by the time load returns.
    for (const char* variant : {"ok", "nomultiplier", "initfails", "notjson", "badpayloadtype"}) {
      const bool expected = std::find(c.loaded.begin(), c.loaded.end(), path(variant)) != c.loaded.end();
      EXPECT_EQ(isMapped(path(variant)), expected) << variant;
    }
    // Key 0 means that the name is unknown. The failing cases use the name testCodec too, so this
    // also catches a half-registered entry left by a module that failed late.
    EXPECT_EQ(manager.keyOfName("testCodec") != 0, !c.loaded.empty());
    EXPECT_EQ(manager.keyOfName("third"), 0u) << "never tried";
    // RTP payload types have seven bits, 0 to 127, so 200 must not get into the map through the
    // bad descriptor.
    EXPECT_EQ(manager.isSupportedPayloadType(200), false);
    // Needed after a failed load as well: in the second case this is what closes the first module.
    // It takes the manager because the modules' entries have to leave it with them.
    modules.unload(&manager);
    EXPECT_EQ(modules.count(), 0u);
    EXPECT_FALSE(isMapped(path("ok")));
  }
}

TEST_F(EngineCodecModulesTest, TheModuleGetsItsConfigurationAndAMissingMultiplierReadsAsMinusOne) {
  startWith({entry("testCodec", path("ok")), entry("other", path("nomultiplier"), {{"rate", 1}})});
  EXPECT_TRUE(log.contains(ILogger::info, Engine::kLogTag, "loaded module '" + path("ok") + "'"));
  // Each control object reads the record that the module keeps of the calls made to it, so the
  // text shows both the arguments and the order: initialise first, then descriptor.
  CodecModuleControl::Module first(path("ok"));
  CodecModuleControl::Module second(path("nomultiplier"));
  EXPECT_EQ(first.log(), "init(null);descriptor;") << "no configuration is a JSON null";
  EXPECT_EQ(second.log(), "init({\"rate\":1});descriptor;");

  const uint32_t key = manager().keyOfName("other");
  ASSERT_NE(key, 0u);
  // findEntry is dereferenced directly, which the check for a non-zero key just above makes
  // possible.
  const LoadableModule* module = manager().findEntry(key)->module;
  ASSERT_NE(module, nullptr);
  // The descriptor keeps -1 for the missing value, so the gap stays visible there; the replacement
  // value 8 appears in the encoder at the end of this test.
  EXPECT_EQ(module->codecDescriptor.rtpTsMultiplier, -1);
  EXPECT_EQ(module->codecDescriptor.samplingRate, 16000);
  EXPECT_EQ(log.count(ILogger::warning, Engine::kLogTag,
                      "module '" + path("nomultiplier") + "' gives no rtpTsMultiplier - its encoder uses 8"),
            1u);
  // Searches for the start of the same warning, to show that a module which does give its
  // multiplier is not warned about.
  EXPECT_EQ(log.count(ILogger::warning, Engine::kLogTag, "module '" + path("ok") + "' gives no"), 0u);
  std::unique_ptr<IEncoder> encoder = manager().getEncoderByKey(key, false);
  encoder->setFramingMs(20);
  ASSERT_TRUE(encoder->start());
  EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
}

// The two labels tell the modules apart in the shared log, so the order of the shutdowns can be
// read from it.
TEST_F(EngineCodecModulesTest, StopShutsEachModuleDownOnceInLoadOrderAndClosesItsLibrary) {
  startWith({entry("testCodec", path("ok"), {{"label", "first"}}),
             entry("other", path("nomultiplier"), {{"label", "second"}})});
  ASSERT_NE(manager().keyOfName("testCodec"), 0u);
  ASSERT_NE(manager().keyOfName("other"), 0u);
  // Taken before the stop on purpose: the call record is read after the engine has closed the
  // libraries, and without a hold on them it would be gone by then.
  CodecModuleControl::Module first(path("ok"));
  CodecModuleControl::Module second(path("nomultiplier"));
  engine.stop();

  std::vector<std::string> shutdowns;
  for (const CapturingLogger::Line& line : log.lines()) {
    // rfind with position 0 compares only at the start of the text, so it works as a test for a
    // prefix.
    if (line.tag == "TestCodecModule" && line.message.rfind("shutdown of ", 0) == 0) {
      shutdowns.push_back(line.message);
    }
  }
  EXPECT_EQ(shutdowns, (std::vector<std::string>{"shutdown of {\"label\":\"first\"}",
                                                 "shutdown of {\"label\":\"second\"}"}));
  // The whole record is compared, so a second shutdown call would fail here.
  EXPECT_EQ(first.log(), "init({\"label\":\"first\"});descriptor;shutdown;");
  EXPECT_EQ(manager().keyOfName("testCodec"), 0u) << "an entry the module added goes with it";
  // These holds must go before the mapping is checked, because they would keep the libraries
  // mapped whatever the engine did.
  first.release();
  second.release();
  EXPECT_FALSE(isMapped(path("ok")));
  EXPECT_FALSE(isMapped(path("nomultiplier")));
}

TEST_F(EngineCodecModulesTest, AModuleTakesOverABuiltInCodecAndHandsItBack) {
  // The entry carries the name of a built-in codec, so the module replaces the implementation
  // behind the existing key 15 and adds no key of its own.
  startWith({entry("ctOpus8000", path("ok"))});
  const RtpPayloadManager::Entry_t* taken = manager().findEntry(15);
  ASSERT_NE(taken, nullptr);
  EXPECT_NE(taken->module, nullptr);
  // The encoder is a temporary that dies at the end of this statement, so no codec of the module
  // is in use when the engine stops.
  EXPECT_NE(dynamic_cast<ExternalEncoder*>(engine.createEncoderForKey(15, false).get()), nullptr);

  engine.stop();
  // Looked up again after the stop, since the pointer from before need not be the entry that is in
  // the map now.
  taken = manager().findEntry(15);
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(taken->builtIn);
  EXPECT_EQ(taken->module, nullptr);
  EXPECT_NE(dynamic_cast<OpusCodecEncoder*>(engine.createEncoderForKey(15, false).get()), nullptr);
}

TEST_F(EngineCodecModulesTest, ARestartWithoutTheModulesFileRefusesItsCodec) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("halvex-codec-module-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::filesystem::path copy = directory / "libacme.so";
  // Works on a copy, so that the file can be deleted between the two starts without harming the
  // module the other tests load.
  std::filesystem::copy_file(path("ok"), copy, std::filesystem::copy_options::overwrite_existing);

  startWith({entry("acmeCodec", copy.string())});
  ASSERT_NE(manager().getEncoderByName("acmeCodec", false), nullptr);
  engine.stop();
  std::filesystem::remove_all(directory);

  // Cleared so that the fatal line can only come from the second start.
  log.clear();
  // startWith asserts that start succeeds, so this also shows that a module which cannot be loaded
  // does not keep the engine from starting.
  startWith({entry("acmeCodec", copy.string())});
  EXPECT_TRUE(log.contains(ILogger::fatal, Engine::kLogTag, "cannot load module '" + copy.string() + "'"));
  EXPECT_EQ(manager().keyOfName("acmeCodec"), 0u);
  EXPECT_EQ(manager().getEncoderByName("acmeCodec", false), nullptr) << "what a group naming it is refused with";
  EXPECT_EQ(manager().getDecoderByPayloadType(101), nullptr);
}

TEST_F(EngineCodecModulesTest, ALibraryStaysOpenWhileOneOfItsCodecsLives) {
  startWith({entry("testCodec", path("ok"))});
  // Held across the stop, unlike the temporary encoders of the other tests; this is the one codec
  // that the error line counts.
  std::unique_ptr<IEncoder> encoder = manager().getEncoderByName("testCodec", false);
  ASSERT_NE(encoder, nullptr);
  encoder->setFramingMs(20);
  ASSERT_TRUE(encoder->start());
  engine.stop();
  EXPECT_TRUE(log.contains(ILogger::error, Engine::kLogTag,
                           "module '" + path("ok") + "' still has 1 codec(s) in use - its library stays open"));
  EXPECT_TRUE(isMapped(path("ok")));
  EXPECT_EQ(manager().keyOfName("testCodec"), 0u) << "no new codec of it is made";

  encoder.reset();  // calls the module, still mapped
  // The new policy lists no modules, so the library closed by the following stop can only be the
  // one left over from the first run.
  startWith({});
  engine.stop();
  EXPECT_FALSE(isMapped(path("ok"))) << "the next stop closes it";
}

}  // namespace
