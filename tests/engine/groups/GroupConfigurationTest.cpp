// Group configuration and reconfiguration against the fake engine: statuses,
// the document's fix-ups, the devices taken and given back, the rules and
// the packet captures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/audio/AudioGate.h"
#include "engine/groups/Group.h"
#include "engine/groups/TxRtpStream.h"
#include "shared/crypto/Transformer.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"

namespace {

using ConfigurationObjects::GroupCreationDetail;
using ConfigurationObjects::GroupReconfigurationDetail;
using Doc = ConfigurationObjects::Group;

// Tests write this key into the document themselves; a key of 0 is used below for a group without
// an encoder.
constexpr uint32_t kOpusKey = 21;  // what the engine resolves the fixtures' encoder to

// Runs every group operation through engine.run and keeps the groups that still have to be
// released. Each test ends with a balance check of device uses, so a reference that leaks fails
// the test that took it, even when the test itself checks something else.
class GroupConfigurationTest : public ::testing::Test {
 protected:
  // The counts come last because a group that is still held keeps its devices in use: first each
  // group is released, then the queue is drained, and only then are the uses expected to be zero.
  void TearDown() override {
    // Calls the engine directly and not release(), which erases from m_groups and would invalidate
    // the iterators of this loop.
    for (Group* group : m_groups) {
      engine.releaseGroup(group);
    }
    m_groups.clear();
    engine.drain();
    EXPECT_EQ(engine.inputUses(), 0);
    EXPECT_EQ(engine.outputUses(), 0);
    EXPECT_EQ(engine.liveDevices(), 0);
  }

  // Every id gets the same address and port, so groups of one test differ only in what the test
  // changes.
  static Doc audioDocument(const std::string& id = "G1") {
    Doc doc = GroupFixtures::read(GroupFixtures::audioGroup(id, "239.1.2.3", 5000));
    doc.txAudio.encoderKey = kOpusKey;
    return doc;
  }
  // Any kind other than presence and raw falls to the audio document, the only one of the three
  // that gets an encoder key here.
  static Doc documentOfKind(Doc::Type_t kind, const std::string& id = "G1") {
    switch (kind) {
      case Doc::gtPresence:
        return GroupFixtures::read(GroupFixtures::presenceGroup(id, "239.1.2.3", 5000));
      case Doc::gtRaw:
        return GroupFixtures::read(GroupFixtures::rawGroup(id, "239.1.2.3", 5000));
      default:
        return audioDocument(id);
    }
  }

  // A group configured from the document on the engine queue; kept until
  // the test ends unless released first.
  Group* configure(const Doc& doc, bool* result = nullptr, Group::CreationStatus_t* status = nullptr) {
    // The group is recorded before configure runs, so one whose configure fails is still released
    // at the end of the test.
    Group* group = engine.makeGroup(doc.id);
    m_groups.push_back(group);
    bool ok = false;
    // Starts at csUndefined, which is also what the successful cases expect. Success is therefore
    // told by the bool result, not by the status.
    Group::CreationStatus_t written = GroupCreationDetail::csUndefined;
    // The lambda writes to locals by reference and they are read on the next lines, so this relies
    // on engine.run returning only after the work is done.
    engine.run([&] { ok = group->configure(&doc, &written); });
    if (result != nullptr) *result = ok;
    if (status != nullptr) *status = written;
    return group;
  }
  // What the engine does with a group whose configure failed, or that it deletes.
  void release(Group* group) {
    // Taken off the list first, so that TearDown does not release the same group again. After this
    // call the pointer may be used only while something else holds a reference to the group.
    m_groups.erase(std::remove(m_groups.begin(), m_groups.end(), group), m_groups.end());
    engine.releaseGroup(group);
  }

  // Unlike in configure, result must not be null here: the lambda writes through it without a
  // check. The status starts at rsUndefined, so an rsOk that a test sees was written by the group.
  Group::ReconfigurationStatus_t reconfigure(Group* group, const Doc& doc, bool* result) {
    Group::ReconfigurationStatus_t status = GroupReconfigurationDetail::rsUndefined;
    engine.run([&] { *result = group->reconfigure(&doc, &status); });
    return status;
  }

  // A new engine comes with each test, but within one test its policy, its missing devices and its
  // counters carry over. Loops over cases have to reset the first two and compare the counters
  // with earlier values.
  FakeGroupEngine engine;

 private:
  // Plain pointers to groups not yet released; each one must be released exactly once, by
  // release() or by TearDown.
  std::vector<Group*> m_groups;
};

// --- configure ---------------------------------------------------------------------

TEST_F(GroupConfigurationTest, ConfigureOutcomesPerKind) {
  struct Case {
    const char* name;
    Doc::Type_t kind;
    // Runs after the loop has reset the engine and before configure, and may change the document,
    // the engine or both.
    std::function<void(Doc&, FakeGroupEngine&)> prepare;
    bool result;
    Group::CreationStatus_t status;
    bool hasInput;
    bool hasOutput;
  };
  const auto badAppTransport = [](Doc& doc, FakeGroupEngine&) {
    doc.appTransport.enabled = true;
    doc.appTransport.id = "";
    doc.cryptoPassword = "00112233";  // would make a cipher: -11 must come first
  };
  const auto badPassword = [](Doc& doc, FakeGroupEngine&) { doc.cryptoPassword = "not-hexadecimal"; };
  // The fixture's audio document uses device 0 for both directions, so taking 0 away is what makes
  // the device step fail.
  const auto noInput = [](Doc&, FakeGroupEngine& e) { e.missingInputs.insert(0); };
  const auto noOutput = [](Doc&, FakeGroupEngine& e) { e.missingOutputs.insert(0); };
  const auto plain = [](Doc&, FakeGroupEngine&) {};
  const auto audioOffInGroup = [](Doc& doc, FakeGroupEngine&) { doc.audio.enabled = false; };
  const auto audioOffInEngine = [](Doc&, FakeGroupEngine& e) { e.policy.audio.enabled = false; };
  const auto noEncoder = [](Doc& doc, FakeGroupEngine&) { doc.txAudio.encoderKey = 0; };

  // The two device failures are not alike. Without an input, configure still succeeds with
  // csInputDeviceFailure and the group keeps its output; without an output it fails, and the input
  // already made stays with the group until release. Audio switched off, in the group or in the
  // engine, is a success with no devices, and a missing encoder costs only the input.
  const std::vector<Case> cases = {
      {"audio ok", Doc::gtAudio, plain, true, GroupCreationDetail::csUndefined, true, true},
      {"audio bad app transport", Doc::gtAudio, badAppTransport, false, GroupCreationDetail::csInvalidAppTransport,
       false, false},
      {"audio bad password", Doc::gtAudio, badPassword, false, GroupCreationDetail::csCryptoFailure, false, false},
      {"audio no input", Doc::gtAudio, noInput, true, GroupCreationDetail::csInputDeviceFailure, false, true},
      {"audio no output", Doc::gtAudio, noOutput, false, GroupCreationDetail::csOutputDeviceFailure, true, false},
      {"audio off in the group", Doc::gtAudio, audioOffInGroup, true, GroupCreationDetail::csUndefined, false, false},
      {"audio off in the engine", Doc::gtAudio, audioOffInEngine, true, GroupCreationDetail::csUndefined, false,
       false},
      {"audio without an encoder", Doc::gtAudio, noEncoder, true, GroupCreationDetail::csUndefined, false, true},
      {"presence ok", Doc::gtPresence, plain, true, GroupCreationDetail::csUndefined, false, false},
      {"presence bad app transport", Doc::gtPresence, badAppTransport, false,
       GroupCreationDetail::csInvalidAppTransport, false, false},
      {"presence bad password", Doc::gtPresence, badPassword, false, GroupCreationDetail::csCryptoFailure, false,
       false},
      {"presence ignores devices", Doc::gtPresence, noOutput, true, GroupCreationDetail::csUndefined, false, false},
      {"raw ok", Doc::gtRaw, plain, true, GroupCreationDetail::csUndefined, false, false},
      {"raw bad app transport", Doc::gtRaw, badAppTransport, false, GroupCreationDetail::csInvalidAppTransport, false,
       false},
      {"raw bad password", Doc::gtRaw, badPassword, false, GroupCreationDetail::csCryptoFailure, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case prepared. Without this, device 0 taken away for "audio no
    // input" would still be missing in the cases that follow.
    engine.missingInputs.clear();
    engine.missingOutputs.clear();
    engine.policy.audio.enabled = true;
    // These counters only grow over the test, so a case is judged by the difference from the value
    // taken here.
    const int inputsBefore = engine.inputsMade;
    const int outputsBefore = engine.outputsMade;
    Doc doc = documentOfKind(c.kind);
    c.prepare(doc, engine);

    // Both start at values this case does not expect, so an outcome that was never written would
    // fail the checks below.
    bool result = !c.result;
    Group::CreationStatus_t status = GroupCreationDetail::csOk;
    Group* group = configure(doc, &result, &status);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(status, c.status);
    // Checked for failed groups too: a refusal does not by itself strip the group, as "audio no
    // output" shows with its input still present.
    EXPECT_EQ(group->getInput() != nullptr, c.hasInput);
    EXPECT_EQ(group->getOutput() != nullptr, c.hasOutput);
    // The null getters above cannot tell a device never made from one made and given back; the
    // counters can.
    if (c.status == GroupCreationDetail::csInvalidAppTransport) {
      // Refused before any device or cipher is made.
      EXPECT_EQ(engine.inputsMade, inputsBefore);
      EXPECT_EQ(engine.outputsMade, outputsBefore);
      EXPECT_EQ(group->getEncryptor(), nullptr);
    }
    // Released inside the loop so that an unbalanced device is reported under the name of its own
    // case, and so that the id can be used again by the next one.
    release(group);
    engine.drain();
    EXPECT_EQ(engine.inputUses(), 0);
    EXPECT_EQ(engine.outputUses(), 0);
    EXPECT_EQ(engine.liveDevices(), 0);
  }
}

TEST_F(GroupConfigurationTest, ConfigureLogsTheReasonOfEachRefusal) {
  // Declared before the ScopedLogger that points at it, so it is destroyed after it. The other
  // tests that capture log lines keep the same order.
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  Doc doc = audioDocument();
  doc.appTransport.enabled = true;
  configure(doc);
  EXPECT_TRUE(logger.contains(ILogger::error, "Group", "configure: app transport id '' is not valid"));

  // Both devices are missing at once, and both lines are expected: a missing input does not end
  // configure, which goes on to the output. Different ids, 7 and 8, show that each line names the
  // device of its own direction.
  engine.missingInputs = {7};
  engine.missingOutputs = {8};
  // A new id, because G1 was refused but is still held until TearDown.
  doc = audioDocument("G2");
  doc.audio.inputId = 7;
  doc.audio.outputId = 8;
  configure(doc);
  EXPECT_TRUE(logger.contains(ILogger::error, "Group", "configure: cannot create an input instance for device 7"));
  EXPECT_TRUE(logger.contains(ILogger::error, "Group", "configure: cannot create an output instance for device 8"));
}

TEST_F(GroupConfigurationTest, FramingIsFixedUpOnlyForAGroupWithAnEncoder) {
  struct Case {
    int32_t framingMs;
    uint32_t encoderKey;
    int32_t expected;
  };
  // A framing that is not accepted becomes 10, not the nearest accepted value: 15 does not go to
  // 20, and 65 goes to 10 and not to 60. 20 and 60 are kept. In the last case the key is 0, so the
  // same 5 that became 10 before is left as it is.
  for (const Case& c : {Case{0, kOpusKey, 10}, Case{5, kOpusKey, 10}, Case{15, kOpusKey, 10}, Case{65, kOpusKey, 10},
                        Case{20, kOpusKey, 20}, Case{60, kOpusKey, 60}, Case{5, 0, 5}}) {
    SCOPED_TRACE(std::to_string(c.framingMs) + " ms, key " + std::to_string(c.encoderKey));
    Doc doc = audioDocument();
    doc.txAudio.framingMs = c.framingMs;
    doc.txAudio.encoderKey = c.encoderKey;
    Group* group = configure(doc);
    // Read from the group's own copy, since configure takes the document as const and the fix-up
    // shows only there.
    EXPECT_EQ(group->getConfiguration().txAudio.framingMs, c.expected);
    release(group);
  }
}

TEST_F(GroupConfigurationTest, NoHeaderExtensionZeroesBothHeaderBursts) {
  Doc doc = audioDocument();
  doc.txAudio.initialHeaderBurst = 7;
  doc.txAudio.trailingHeaderBurst = 9;
  // The control: with header extensions allowed, the burst of 7 passes through unchanged.
  EXPECT_EQ(configure(doc)->getConfiguration().txAudio.initialHeaderBurst, 7);

  // The first group is still held, so the second needs another id. The document keeps its bursts
  // of 7 and 9, which is what makes the zeros below meaningful.
  doc.id = "G2";
  doc.txAudio.noHdrExt = true;
  const Group* group = configure(doc);
  EXPECT_EQ(group->getConfiguration().txAudio.initialHeaderBurst, 0);
  EXPECT_EQ(group->getConfiguration().txAudio.trailingHeaderBurst, 0);
}

TEST_F(GroupConfigurationTest, ConfigureTakesTheIdentityTheSourcesAndThePolicyFixUps) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // Set before configure, since the policy is applied to the group's copy of the document at that
  // moment.
  engine.policy.networking.preventMulticastFailover = true;
  Doc doc = audioDocument();
  doc.enableMulticastFailover = true;
  doc.gateIn.enabled = true;
  ConfigurationObjects::Source longAlias;
  // Twenty letters, four more than the 16-byte form holds.
  longAlias.alias = "ABCDEFGHIJKLMNOPQRST";
  longAlias.nodeId = "not a guid";
  ConfigurationObjects::Source shortAlias;
  shortAlias.alias = "abc";
  shortAlias.nodeId = "{11111111-2222-3333-4444-555555555555}";
  ConfigurationObjects::Source empty;
  empty.aliasBytes.text[0] = 'X';  // empty texts leave the 16-byte forms alone
  empty.nodeIdBytes.bytes[0] = 0x42;
  doc.ignoreSources = {longAlias, shortAlias, empty};

  const Group* group = configure(doc);
  const ConfigurationObjects::Group& copy = group->getConfiguration();
  // The document asked for failover, but the engine's policy wins, and the change is announced
  // with a warning.
  EXPECT_FALSE(copy.enableMulticastFailover);
  EXPECT_TRUE(logger.contains(ILogger::warning, "Group",
                              "configure: multicast failover disabled due to engine policy "
                              "preventMulticastFailover setting"));
  // Nothing in this test touches the timeline, so this warning comes from the fixture's document
  // and the fake engine as they are.
  EXPECT_TRUE(logger.contains(ILogger::warning, "Group", "configure: timeline recording enabled but no timeline"));
  EXPECT_NE(group->getInputGate(), nullptr);

  ASSERT_EQ(copy.ignoreSources.size(), 3u);
  // The 16-byte form has no terminator, so the length is passed explicitly. The long alias is cut
  // after P, and "abc" is filled up with 13 spaces.
  EXPECT_EQ(std::string(copy.ignoreSources[0].aliasBytes.text, 16), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(std::string(copy.ignoreSources[1].aliasBytes.text, 16), "abc             ");
  // A node id that cannot be parsed gives 16 zero bytes, and configure goes on with the remaining
  // sources.
  EXPECT_EQ(std::vector<uint8_t>(copy.ignoreSources[0].nodeIdBytes.bytes, copy.ignoreSources[0].nodeIdBytes.bytes + 16),
            std::vector<uint8_t>(16, 0));
  // The first and the last byte pin the direction: the text is read from the front, so 11 lands in
  // byte 0 and 55 in byte 15.
  EXPECT_EQ(copy.ignoreSources[1].nodeIdBytes.bytes[0], 0x11);
  EXPECT_EQ(copy.ignoreSources[1].nodeIdBytes.bytes[15], 0x55);
  EXPECT_EQ(copy.ignoreSources[2].aliasBytes.text[0], 'X');
  EXPECT_EQ(copy.ignoreSources[2].nodeIdBytes.bytes[0], 0x42);

  const ConfigurationObjects::Identity& identity = group->getOwnPresenceDescriptor().identity;
  EXPECT_EQ(identity.displayName, "Test Node");
  EXPECT_EQ(identity.userId, "tester@example.test");
  EXPECT_EQ(identity.avatar, "avatar-text");
  _HalvexNodeId_t copied;
  // The identity holds the node id as text. It is parsed back and compared as bytes, so the test
  // does not depend on how the text is written; ASSERT is needed because the bytes mean nothing if
  // parsing fails.
  ASSERT_TRUE(Utils::nodeIdFromString(identity.nodeId.c_str(), &copied));
  EXPECT_EQ(0, std::memcmp(copied.bytes, engine.nodeId.bytes, 16));
}

TEST_F(GroupConfigurationTest, EachRtpResetTakesAFreshSsrcAndSetsTheMarker) {
  Group* group = configure(audioDocument());
  std::set<uint32_t> ssrcs;
  for (int i = 0; i < 32; ++i) {
    engine.run([&] { group->rtpReset(); });
    const Group::RtpTxState_t& rtp = group->getRtpTxState();
    // Every reset must set the marker again and leave no reset pending, not just the first one.
    EXPECT_EQ(rtp.marker, 1);
    EXPECT_EQ(rtp.resetRequired, 0);
    ssrcs.insert(rtp.ssrc);
  }
  // The set drops repeats, so more than 30 out of 32 resets means at least 31 different values.
  // One chance repeat is tolerated.
  EXPECT_GT(ssrcs.size(), 30u);
}

// --- reconfigure -------------------------------------------------------------------

TEST_F(GroupConfigurationTest, ReconfigureMatrix) {
  struct Case {
    const char* name;
    Doc::Type_t kind;
    std::function<void(Doc& initial, FakeGroupEngine&)> prepare;
    // An id of -1, here and for the output, means that the device is not to be changed.
    int32_t inputId;
    int32_t outputId;
    bool result;
    Group::ReconfigurationStatus_t status;
    bool inputChanges;
    bool outputChanges;
  };
  const auto plain = [](Doc&, FakeGroupEngine&) {};
  // Switches audio off only in the document the group is configured with. The one passed to
  // reconfigure has it on, so the refusal comes from the group's own state.
  const auto audioOff = [](Doc& doc, FakeGroupEngine&) { doc.audio.enabled = false; };
  const auto engineAudioOff = [](Doc&, FakeGroupEngine& e) { e.policy.audio.enabled = false; };
  // Only device 5 is missing, so the first configure with device 0 still gets both devices and the
  // failure belongs to reconfigure.
  const auto noDevice5 = [](Doc&, FakeGroupEngine& e) {
    e.missingInputs.insert(5);
    e.missingOutputs.insert(5);
  };
  // In "new input, then no new output" device 2 can be had and device 5 cannot. The group must end
  // with both old devices and the use of device 2 given back, so a change is taken whole or not at
  // all. Asking for nothing is a success with rsOk.
  const std::vector<Case> cases = {
      {"presence output", Doc::gtPresence, plain, -1, 0, false, GroupReconfigurationDetail::rsNotAnAudioGroup, false,
       false},
      {"raw input", Doc::gtRaw, plain, 0, -1, false, GroupReconfigurationDetail::rsNotAnAudioGroup, false, false},
      {"audio off in the group", Doc::gtAudio, audioOff, 2, 3, false, GroupReconfigurationDetail::rsAudioDisabled,
       false, false},
      {"audio off in the engine", Doc::gtAudio, engineAudioOff, -1, 3, false,
       GroupReconfigurationDetail::rsAudioDisabled, false, false},
      {"no new output", Doc::gtAudio, noDevice5, -1, 5, false, GroupReconfigurationDetail::rsOutputDeviceFailure,
       false, false},
      {"no new input", Doc::gtAudio, noDevice5, 5, -1, false, GroupReconfigurationDetail::rsInputDeviceFailure, false,
       false},
      {"new input, then no new output", Doc::gtAudio, noDevice5, 2, 5, false,
       GroupReconfigurationDetail::rsOutputDeviceFailure, false, false},
      {"nothing asked", Doc::gtAudio, plain, -1, -1, true, GroupReconfigurationDetail::rsOk, false, false},
      {"both", Doc::gtAudio, plain, 2, 3, true, GroupReconfigurationDetail::rsOk, true, true},
      {"output only", Doc::gtAudio, plain, -1, 3, true, GroupReconfigurationDetail::rsOk, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As in the configure test, what one case prepared must not reach the next.
    engine.missingInputs.clear();
    engine.missingOutputs.clear();
    engine.policy.audio.enabled = true;
    Doc initial = documentOfKind(c.kind);
    c.prepare(initial, engine);
    Group* group = configure(initial);
    // Kept only to compare addresses afterwards; the old devices may be gone by then, so these
    // pointers must not be followed.
    AudioInput* const inputBefore = group->getInput();
    AudioOutput* const outputBefore = group->getOutput();
    // An audio group with both devices counts 2 here. After "both" the sum is 2 again: two new
    // uses taken and two old ones given back.
    const int usesBefore = engine.inputUses() + engine.outputUses();

    // Built anew from the fixture and not from the initial document, so that a case's prepare
    // affects only the first configure.
    Doc changed = documentOfKind(c.kind);
    changed.audio.inputId = c.inputId;
    changed.audio.outputId = c.outputId;
    changed.cryptoPassword = "0011";  // nothing else of the document is taken in
    bool result = !c.result;
    EXPECT_EQ(reconfigure(group, changed, &result), c.status);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(group->getInput() != inputBefore, c.inputChanges);
    EXPECT_EQ(group->getOutput() != outputBefore, c.outputChanges);
    // A cipher here would mean that the changed password had been taken in.
    EXPECT_EQ(group->getEncryptor(), nullptr);
    // A refusal gives back whatever it took; a change swaps one use for another.
    EXPECT_EQ(engine.inputUses() + engine.outputUses(), usesBefore);
    release(group);
    engine.drain();
    EXPECT_EQ(engine.inputUses() + engine.outputUses(), 0);
    EXPECT_EQ(engine.liveDevices(), 0);
  }
}

TEST_F(GroupConfigurationTest, ReconfigureLogsItsRefusals) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // Set before both groups are configured, which does no harm as neither is configured with device
  // 5.
  engine.missingInputs = {5};
  Group* presence = configure(documentOfKind(Doc::gtPresence));
  Doc changed = documentOfKind(Doc::gtPresence);
  changed.audio.outputId = 0;
  bool result = true;
  reconfigure(presence, changed, &result);
  EXPECT_TRUE(logger.contains(ILogger::error, "Group", "reconfigure: cannot change audio device for a non-audio group"));

  Group* audio = configure(audioDocument("G2"));
  changed = audioDocument("G2");
  changed.audio.inputId = 5;
  // With -1 for the output, the input is the only device that can fail.
  changed.audio.outputId = -1;
  reconfigure(audio, changed, &result);
  EXPECT_TRUE(logger.contains(ILogger::error, "Group", "reconfigure: cannot create an input instance for device 5"));
}

// --- rules -------------------------------------------------------------------------

TEST_F(GroupConfigurationTest, RulesReplaceTheLevelMaps) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  Group* group = configure(audioDocument());
  const std::string node = "{11111111-2222-3333-4444-555555555555}";
  _HalvexNodeId_t nodeBytes;
  ASSERT_TRUE(Utils::nodeIdFromString(node.c_str(), &nodeBytes));
  // Lookups take the fixed-size alias, so the texts are converted the way the group converts them.
  const _HalvexAlias_t alpha = Group::aliasFromString("ALPHA");
  const _HalvexAlias_t other = Group::aliasFromString("OTHER");

  // setRules is expected to return true for every text in this test, even for one that is not
  // JSON; only the maps and the log tell what was taken in.
  const auto setRules = [&](const std::string& text) {
    bool result = false;
    engine.run([&] { result = group->setRules(text.c_str()); });
    EXPECT_TRUE(result);
  };
  // Six entries, of which two are stored: the first under its alias with 40, the second under its
  // node id with 70. The bad node id is logged and skipped, and the blank entry, the one with only
  // a level and the bare number 5 add nothing; none of them stops the others.
  setRules(R"({"rxVolumePercs":[{"alias":"ALPHA","nodeId":")" + node + R"(","level":40},{"nodeId":")" + node +
           R"(","level":70},{"nodeId":"bad","level":20},{"alias":"","nodeId":"","level":10},{"level":30},5]})");
  EXPECT_EQ(group->getRxLevelsByAlias().size(), 1u);  // the alias beats the node id of the same entry
  EXPECT_EQ(group->getRxLevelsByNodeId().size(), 1u);
  // This sender matches both maps, and the alias is asked first: 40, not 70. With another alias
  // the node id decides, and when neither is known the level is 100.
  EXPECT_EQ(group->getRxLevelFor(alpha, nodeBytes), 40);
  EXPECT_EQ(group->getRxLevelFor(other, nodeBytes), 70);
  EXPECT_EQ(group->getRxLevelFor(other, _HalvexNodeId_t{}), 100);
  EXPECT_TRUE(logger.contains(ILogger::debug, "Group", "set rxVolumePerc of 40 for alias 'ALPHA'"));
  EXPECT_TRUE(logger.contains(ILogger::debug, "Group", "set rxVolumePerc of 70 for nodeId '" + node + "'"));
  EXPECT_TRUE(logger.contains(ILogger::error, "Group", "invalid node id 'bad' in rxVolumePercs"));

  // Without the member, or with text that is not JSON, nothing changes.
  for (const char* text : {"{}", R"({"rxVolumePercs":{}})", "not json", ""}) {
    // Each text meets the maps left by the first call, so a size of 1 means the entries were kept.
    setRules(text);
    EXPECT_EQ(group->getRxLevelsByAlias().size(), 1u) << text;
    EXPECT_EQ(group->getRxLevelsByNodeId().size(), 1u) << text;
  }
  // A level-100 entry empties both maps and adds nothing.
  setRules(R"({"rxVolumePercs":[{"alias":"A","level":100}]})");
  // 100 is also the level of a sender without an entry, so nothing has to be stored for it. The
  // earlier entries go because a valid array replaces the maps and is not merged into them.
  EXPECT_TRUE(group->getRxLevelsByAlias().empty());
  EXPECT_TRUE(group->getRxLevelsByNodeId().empty());
}

// --- captures ----------------------------------------------------------------------

TEST_F(GroupConfigurationTest, CapturesOpenUnderTheGroupsCaptureDirectory) {
  Doc doc = audioDocument("{6f5a0000-0000-4000-8000-000000000001}");
  doc.rxCapture.enabled = true;
  doc.txCapture.enabled = true;
  Group* group = configure(doc);
  // Opening the captures is a step of its own after configure, and it runs on the engine queue
  // like all work on the group.
  engine.run([&] { group->openCappers(); });
  // The group id is used as it stands, braces included, as the name of the directory.
  const std::string directory = engine.policy.dataDirectory + "/capture/" + doc.id;
  EXPECT_TRUE(group->isCapturingRx());
  EXPECT_TRUE(group->isCapturingTx());
  EXPECT_TRUE(std::filesystem::is_regular_file(directory + "/rx.pcap"));
  EXPECT_TRUE(std::filesystem::is_regular_file(directory + "/tx.pcap"));
  engine.run([&] { group->closeCappers(); });
  EXPECT_FALSE(group->isCapturingRx());

  // Only what is enabled.
  doc.id = "only-rx";
  // The document is reused, so the receive capture is still enabled from above.
  doc.txCapture.enabled = false;
  group = configure(doc);
  engine.run([&] { group->openCappers(); });
  EXPECT_TRUE(group->isCapturingRx());
  EXPECT_FALSE(group->isCapturingTx());
}

TEST_F(GroupConfigurationTest, AGroupIdThatWouldLeaveTheCaptureDirectoryOpensNothing) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // Joined to the capture directory, this id would name a directory x next to it, inside the data
  // directory.
  Doc doc = audioDocument("../x");
  doc.rxCapture.enabled = true;
  doc.txCapture.enabled = true;
  Group* group = configure(doc);
  engine.run([&] { group->openCappers(); });
  EXPECT_FALSE(group->isCapturingRx());
  EXPECT_FALSE(group->isCapturingTx());
  // The place is checked in both spellings. The second passes through the capture directory, so it
  // could be absent just because that directory is; the first does not depend on it.
  EXPECT_FALSE(std::filesystem::exists(engine.policy.dataDirectory + "/x"));
  EXPECT_FALSE(std::filesystem::exists(engine.policy.dataDirectory + "/capture/../x"));
  EXPECT_TRUE(logger.contains(ILogger::error, "refusing capture path for group id '../x'"));
}

// --- destruction -------------------------------------------------------------------

TEST_F(GroupConfigurationTest, TheGroupGoesWithItsLastReferenceAndTakesItsDevicesAlong) {
  Group* group = configure(audioDocument());
  ASSERT_NE(group->getInput(), nullptr);
  ASSERT_NE(group->getOutput(), nullptr);
  // A task of the group's own still holds it after the engine lets go.
  ReferenceHandle<Group> task(group);
  release(group);
  engine.drain();
  // The engine has let go and the queue is empty, yet the devices are still in use: they belong to
  // the group and last as long as any reference to it.
  EXPECT_EQ(engine.inputUses(), 1);
  EXPECT_EQ(engine.outputUses(), 1);
  // The last reference is dropped on the engine queue, so the end of the group runs there too. No
  // drain follows, which means the devices must be given back within this one call.
  engine.run([&] { task.reset(); });
  EXPECT_EQ(engine.inputUses(), 0);
  EXPECT_EQ(engine.outputUses(), 0);
  EXPECT_EQ(engine.liveDevices(), 0);
}

TEST_F(GroupConfigurationTest, HousekeepingOfAConfiguredGroupChangesNothing) {
  Group* group = configure(audioDocument());
  // A minute passes on the fake clock, so work that housekeeping would do after a shorter wait
  // would show as an event or a changed use.
  engine.clock.advanceMs(60000);
  engine.run([&] { group->performHousekeeping(); });
  EXPECT_TRUE(engine.recorder.events().empty());
  EXPECT_EQ(engine.inputUses(), 1);
}

}  // namespace
