// Event files and rows through a real manager: a file database, a temporary
// store and certificates made for the test. Signed .json files are checked
// with the openssl command, WAVE files with the trusted-certificate verifier,
// rows with a connection of the test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/riff/CertificateSinks.h"
#include "shared/riff/RiffUtils.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/utils/SqlUtils.h"
#include "shared/utils/Text.h"
#include "support/CapturingLogger.h"
#include "support/crypto/TestPki.h"
#include "support/timeline/TimelineFixtures.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string pathOf(const TimelineEvent& event) { return event.uri.substr(7); }

struct Row {
  bool found = false;
  int64_t type = 0, direction = 0, inProgress = 0, txId = 0;
  std::string fileUri, alias, nodeId, groupId, metadata;
};

Row rowOf(sqlite3* db, const std::string& id) {
  SqlUtils::Statement select(db,
                             "SELECT type, direction, in_progress, file_uri, alias, node_id, group_id, metadata, tx_id "
                             "FROM timeline_events WHERE event_id = ?1;");
  select.bindText(1, id);
  Row row;
  if (select.step() == SQLITE_ROW) {
    row = {true,
           select.columnInt64(0),
           select.columnInt64(1),
           select.columnInt64(2),
           select.columnInt64(8),
           select.columnText(3),
           select.columnText(4),
           select.columnText(5),
           select.columnText(6),
           select.columnText(7)};
  }
  return row;
}

std::vector<std::string> temporariesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename().string());
  }
  return names;
}

class EventFilesTest : public ::testing::Test {
 protected:
  EventFilesTest()
      : authority(TestPki::makeAuthority("timeline authority")), signer(TestPki::makeLeaf("timeline", &authority)) {
    policy.storageRoot = store.root();
    policy.security.certificate = signer.certificatePem();
    policy.security.key = signer.keyPem();
  }
  void SetUp() override { startManager(); }

  void startManager() {
    manager = std::make_unique<TimelineManager>(clock);
    manager->setThisNodeId("{NODE}");
    manager->setQueryDatabase(store.queries());
    manager->setTrustedCertificates({authority.certificatePem()});
    ASSERT_TRUE(manager->configure(&policy, store.db(), false));
    manager->start();
    timeline = manager->allocateTimeline("{G}", "Group \"G\"");
  }
  // Every queued "save" task has run.
  void flush() { ASSERT_TRUE(manager->getQueue()->submitAndWait("flush", [] {})); }

  ReferenceHandle<TimelineEvent> recordedAudio(size_t samples) {
    ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(1, TimelineEvent::atAudioRecording, 2);
    event->getRecordingBuffer()->setFormat(16000, 1);
    const std::vector<int16_t> block(320, 1234);
    for (size_t written = 0; written < samples; written += block.size()) {
      event->writeAudio(block.data(), std::min(block.size(), samples - written));
    }
    return event;
  }

  bool opensslVerifies(const std::string& data, const std::string& certificatePem, const std::string& hexSignature) {
    const std::string dir = scratch.path();
    writeAll(dir + "/data", data);
    writeAll(dir + "/cert.pem", certificatePem);
    std::vector<unsigned char> signature(hexSignature.size() / 2);
    Utils::hexStringToBytes(hexSignature.c_str(), signature.data(), signature.size());
    writeAll(dir + "/sig", std::string(signature.begin(), signature.end()));
    const std::string command = "openssl x509 -in '" + dir + "/cert.pem' -pubkey -noout > '" + dir +
                                "/pub.pem' && openssl dgst -sha256 -verify '" + dir + "/pub.pem' -signature '" + dir +
                                "/sig' '" + dir + "/data' > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  CapturingLogger logger;
  ScopedLogger scopedLogger{&logger};
  ManualClock clock;
  TestPki::Identity authority;
  TestPki::Identity signer;
  TestPki::TempDir scratch;
  TimelineStore store;
  ConfigurationObjects::EnginePolicyTimelines policy;
  std::unique_ptr<TimelineManager> manager;
  ReferenceHandle<Timeline> timeline;
};

TEST_F(EventFilesTest, ASignedApplicationEventVerifiesWithTheOpensslCommand) {
  ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(3, 6, 0);
  event->setAlias("it's \"me\"");
  event->commit();
  flush();

  const std::string text = readAll(pathOf(*event));
  const nlohmann::json file = nlohmann::json::parse(text);
  ASSERT_TRUE(file.contains("signature")) << text;
  const std::string eventText = file["halvexEvent"].dump();
  EXPECT_NE(text.find("{\"halvexEvent\":" + eventText + ","), std::string::npos) << "signed exactly as it stands";
  EXPECT_TRUE(opensslVerifies(eventText, file["signature"]["cert"], file["signature"]["sig"]));
  EXPECT_FALSE(opensslVerifies(eventText + " ", file["signature"]["cert"], file["signature"]["sig"]));
  EXPECT_FALSE(file["halvexEvent"].contains("inProgress"));

  const Row row = rowOf(store.db(), event->id);
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.metadata, text) << "the whole file, signature included";
  EXPECT_EQ(row.inProgress, 0);
  EXPECT_TRUE(temporariesIn(store.root() + "/{G}").empty());
}

TEST_F(EventFilesTest, WithoutSigningTheFileAndRowHoldTheWrappedText) {
  manager->unloadGroupTimeline("{G}");
  policy.disableSigningAndVerification = true;
  timeline.reset();
  manager.reset();
  startManager();
  ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(3, 6, 0);
  event->commit();
  flush();
  const std::string text = readAll(pathOf(*event));
  EXPECT_FALSE(nlohmann::json::parse(text).contains("signature"));
  EXPECT_EQ(text, event->toJsonString(true));
  EXPECT_EQ(rowOf(store.db(), event->id).metadata, text);
}

TEST_F(EventFilesTest, AnAudioEventIsARowWhileRecordingAndASignedWaveOnceCommitted) {
  ReferenceHandle<TimelineEvent> event = recordedAudio(16000);
  ASSERT_TRUE(timeline->save());
  flush();
  EXPECT_FALSE(std::filesystem::exists(pathOf(*event))) << "no file before the recording is finalized";
  EXPECT_EQ(rowOf(store.db(), event->id).inProgress, 1);

  event->commit();
  flush();
  EXPECT_TRUE(logger.contains(ILogger::debug, TimelineEvent::kLogTag, "offloaded i/o, signed, event " + event->id));
  const Row row = rowOf(store.db(), event->id);
  EXPECT_EQ(std::to_string(row.type) + "|" + std::to_string(row.direction) + "|" + std::to_string(row.inProgress) +
                "|" + row.fileUri,
            "1|2|0|file://" + pathOf(*event));
  EXPECT_NE(row.metadata.find("\"audio\":{\"ms\":1000.0,\"samples\":16000}"), std::string::npos) << row.metadata;

  TrustedCertificateVerifier verifier;
  ASSERT_TRUE(verifier.addTrustedCertificatePem(authority.certificatePem().c_str()));
  char* metadata = nullptr;
  int channels = 0, rate = 0;
  size_t count = 0;
  ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(pathOf(*event).c_str(), &channels, &rate, nullptr, &count, &metadata,
                                              &verifier, false, nullptr, nullptr));
  const std::unique_ptr<char[]> owned(metadata);
  EXPECT_EQ(count, 16000u);
  EXPECT_EQ(rate, 16000);
  const nlohmann::json chunk = nlohmann::json::parse(metadata)["halvexEvent"];
  EXPECT_TRUE(chunk.contains("ended"));
  EXPECT_FALSE(chunk.contains("inProgress"));
  EXPECT_EQ(chunk["audio"]["samples"], 16000);

  EXPECT_FALSE(event->getRecordingBuffer()->isLoaded()) << "written, so its memory went";
  EXPECT_EQ(manager->getUsedQuotaBytes(), 0u);
  EXPECT_EQ(event->toJson()["audio"]["samples"], 16000) << "described by its final count";
}

// Every time line of a manager signs with the one identity it parsed; a time
// line given only the texts signs from them. Each file verifies on its own.
TEST_F(EventFilesTest, EventsSignedWithTheSharedIdentityOrFromTheTextsAllVerify) {
  const TimelineSettings_t& settings = timeline->settings();
  ASSERT_TRUE(settings.signingIdentity);
  const ReferenceHandle<Timeline> other = manager->allocateTimeline("{H}", "H");
  EXPECT_EQ(other->settings().signingIdentity, settings.signingIdentity);
  TimelineSettings_t textsOnly = settings;
  textsOnly.signingIdentity.reset();
  textsOnly.storageDirectory = store.root() + "/{T}";
  const ReferenceHandle<Timeline> byHand(new Timeline("{T}", "T", textsOnly));

  for (Timeline* owner : {timeline.get(), timeline.get(), other.get(), byHand.get()}) {
    ReferenceHandle<TimelineEvent> event = owner->allocateEvent(3, 6, 0);
    event->commit();
    flush();
    const std::string text = readAll(pathOf(*event));
    const nlohmann::json file = nlohmann::json::parse(text);
    ASSERT_TRUE(file.contains("signature")) << owner->getGroupId() << ": " << text;
    EXPECT_EQ(file["signature"]["cert"], signer.certificatePem());
    EXPECT_TRUE(opensslVerifies(file["halvexEvent"].dump(), file["signature"]["cert"], file["signature"]["sig"]))
        << owner->getGroupId();
  }
  manager->unloadGroupTimeline("{H}");
}

// A key that does not load is reported once at configure, without its text;
// each event is then written unsigned with its own error line.
TEST_F(EventFilesTest, AKeyThatDoesNotLoadLeavesEventsUnsignedWithAnErrorLine) {
  manager->unloadGroupTimeline("{G}");
  timeline.reset();
  manager.reset();
  const std::string keyBody = "TUlJRXZRSUJBREFOQmdrcWhraUc5dzBCQVFFRkFBU0NCS2N3Z2dTakFnRUFBb0lC";
  policy.security.key = "-----BEGIN PRIVATE KEY-----\n" + keyBody + "\n-----END PRIVATE KEY-----\n";
  logger.clear();
  startManager();
  EXPECT_FALSE(timeline->settings().signingIdentity);
  EXPECT_EQ(logger.count(ILogger::error, TimelineManager::kLogTag, "cannot load the timeline signing certificate"), 1u);

  ReferenceHandle<TimelineEvent> application = timeline->allocateEvent(3, 6, 0);
  application->commit();
  ReferenceHandle<TimelineEvent> audio = recordedAudio(640);
  audio->commit();
  flush();
  for (const ReferenceHandle<TimelineEvent>& event : {application, audio}) {
    SCOPED_TRACE(event->id);
    EXPECT_EQ(
        logger.count(ILogger::error, TimelineEvent::kLogTag, "cannot initialize signer for event '" + event->id + "'"),
        1u);
    const std::string file = readAll(pathOf(*event));
    EXPECT_FALSE(file.empty());
    EXPECT_EQ(file.find("BEGIN CERTIFICATE"), std::string::npos) << "written unsigned";
  }
  EXPECT_FALSE(nlohmann::json::parse(readAll(pathOf(*application))).contains("signature"));
  for (const CapturingLogger::Line& line : logger.lines()) {
    EXPECT_EQ(line.message.find(keyBody.substr(0, 16)), std::string::npos) << line.message;
  }
}

TEST_F(EventFilesTest, AQueueThatTakesNoWorkGetsItsWritesDoneInline) {
  manager->getQueue()->setAcceptingWork(false);
  ReferenceHandle<TimelineEvent> audio = recordedAudio(640);
  audio->commit();
  EXPECT_TRUE(std::filesystem::exists(pathOf(*audio)));
  EXPECT_TRUE(logger.contains(ILogger::debug, TimelineEvent::kLogTag, "inline i/o, signed, event " + audio->id));
  EXPECT_FALSE(audio->getRecordingBuffer()->isPinned());
  EXPECT_FALSE(audio->getRecordingBuffer()->isLoaded());
  EXPECT_TRUE(rowOf(store.db(), audio->id).found);

  ReferenceHandle<TimelineEvent> application = timeline->allocateEvent(3, 6, 0);
  application->commit();
  EXPECT_TRUE(rowOf(store.db(), application->id).found) << "the row went in at once";
  manager->getQueue()->setAcceptingWork(true);
}

TEST_F(EventFilesTest, RowsHoldTheValuesAsGiven) {
  struct Case {
    const char* name;
    void (*set)(TimelineEvent&);
    Row expected;
  };
  const Case cases[] = {
      {"absent alias and node id read as empty",
       [](TimelineEvent& e) {
         e.setAlias("ALIAS");
         e.setNodeId("{PEER}");
         e.alias.present = false;
         e.nodeId.present = false;
       },
       Row{true, 3, 0, 0, 0, "", "", "", "{G}", ""}},
      {"quotes verbatim",
       [](TimelineEvent& e) {
         e.setAlias("o'neil \"x\"");
         e.setNodeId("'); DROP TABLE timeline_events; --");
       },
       Row{true, 3, 0, 0, 0, "", "o'neil \"x\"", "'); DROP TABLE timeline_events; --", "{G}", ""}},
      {"the largest transmission id", [](TimelineEvent& e) { e.txId.set(0xFFFFFFFFu); },
       Row{true, 3, 0, 0, 4294967295LL, "", "", "", "{G}", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(3, 6, 0);
    c.set(*event);
    event->commit();
    flush();
    const Row row = rowOf(store.db(), event->id);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.alias, c.expected.alias);
    EXPECT_EQ(row.nodeId, c.expected.nodeId);
    EXPECT_EQ(row.txId, c.expected.txId);
    EXPECT_EQ(row.groupId, c.expected.groupId);
  }
  EXPECT_EQ(store.rowIds().size(), 3u);
}

// Row writes reuse their prepared statements; none may hold a read of the
// database between writes, nor outlive the manager's stop, after which the
// engine closes the connection.
TEST_F(EventFilesTest, KeptRowStatementsAreIdleBetweenWritesAndGoneAfterStop) {
  const auto statementsOnStore = [this](bool busyOnly) {
    size_t count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(store.db(), nullptr); s != nullptr; s = sqlite3_next_stmt(store.db(), s)) {
      count += !busyOnly || sqlite3_stmt_busy(s);
    }
    return count;
  };
  std::vector<ReferenceHandle<TimelineEvent>> events;
  for (int i = 0; i < 3; ++i) events.push_back(timeline->allocateEvent(3, 6, 0));
  for (int round = 0; round < 3; ++round) {
    timeline->markUnsaved();
    ASSERT_TRUE(timeline->save());
    flush();
  }
  for (ReferenceHandle<TimelineEvent>& event : events) {
    event->commit();
  }
  flush();
  for (const ReferenceHandle<TimelineEvent>& event : events) {
    const Row row = rowOf(store.db(), event->id);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.inProgress, 0) << "the last write of the row is the one that stays";
  }
  EXPECT_GE(statementsOnStore(false), 1u) << "kept for the next writes";
  EXPECT_EQ(statementsOnStore(true), 0u);
  timeline = nullptr;
  events.clear();
  manager->stop();
  EXPECT_EQ(statementsOnStore(false), 0u);
}

// A row write queued behind others writes the values of its save, not what
// the event holds by the time it runs; the queued writes take one kept
// statement in turn rather than one each.
TEST_F(EventFilesTest, QueuedRowWritesHoldTheirSavesValuesAndShareAStatement) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(manager->getQueue()->submit("hold", [released] { released.wait(); }));
  std::vector<ReferenceHandle<TimelineEvent>> events;
  for (int i = 0; i < 20; ++i) {
    events.push_back(timeline->allocateEvent(1, TimelineEvent::atAudioRecording, 2));
    events.back()->setAlias("saved-" + std::to_string(i));
  }
  ASSERT_TRUE(timeline->save());
  for (ReferenceHandle<TimelineEvent>& event : events) event->setAlias("changed later");
  release.set_value();
  flush();
  for (int i = 0; i < 20; ++i) {
    const Row row = rowOf(store.db(), events[static_cast<size_t>(i)]->id);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.alias, "saved-" + std::to_string(i));
  }
  size_t statements = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(store.db(), nullptr); s != nullptr; s = sqlite3_next_stmt(store.db(), s)) {
    ++statements;
  }
  EXPECT_EQ(statements, 1u);
  for (ReferenceHandle<TimelineEvent>& event : events) timeline->abandonEvent(event.get());
}

TEST_F(EventFilesTest, RestoringFromAWaveFile) {
  ReferenceHandle<TimelineEvent> recorded = recordedAudio(3200);
  recorded->commit();
  flush();
  const std::filesystem::path dir = store.root() + "/{G}";
  const std::vector<int16_t> samples(320, 7);
  const std::string running =
      "{\"halvexEvent\":{\"id\":\"{RUN}\",\"type\":1,\"started\":5,\"inProgress\":true,\"audio\":{\"ms\":0,"
      "\"samples\":0}}}";
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile((dir / "{RUN}.wav").c_str(), 2, 16000, samples.data(), samples.size(),
                                               running.c_str(), nullptr));

  struct Case {
    const char* name;
    std::string path;
    bool verify;
    bool restored;
    size_t samples;
  };
  const Case cases[] = {
      {"signed, verified", pathOf(*recorded), true, true, 3200},
      {"signed, not verified", pathOf(*recorded), false, true, 3200},
      {"unsigned, not verified", (dir / "{RUN}.wav").string(), false, true, 320},
      {"unsigned, verified", (dir / "{RUN}.wav").string(), true, false, 0},
      {"missing", (dir / "{NONE}.wav").string(), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReferenceHandle<TimelineEvent> event(new TimelineEvent());
    event->setTimeline(timeline.get());
    ASSERT_EQ(event->restoreFromFile(c.path.c_str(), c.verify), c.restored);
    event->setTimeline(nullptr);
    if (!c.restored) {
      EXPECT_TRUE(logger.contains(ILogger::error, TimelineEvent::kLogTag, "failed to load event from '" + c.path));
      continue;
    }
    EXPECT_TRUE(event->restored);
    const nlohmann::json object = event->toJson();
    EXPECT_EQ(object["audio"]["samples"], c.samples);
    EXPECT_FALSE(event->getRecordingBuffer()->isLoaded());
    EXPECT_TRUE(event->save()) << "a restored event writes nothing";
  }
  const ReferenceHandle<TimelineEvent> crashed(new TimelineEvent());
  ASSERT_TRUE(crashed->restoreFromFile((dir / "{RUN}.wav").c_str(), false));
  const nlohmann::json object = crashed->toJson();
  EXPECT_EQ(object.value("crashed", false), true);
  EXPECT_FALSE(object.contains("inProgress")) << "stored in progress, restored as crashed";
}

TEST_F(EventFilesTest, FilesAreReplacedWholeAndLeftoversOfACrashGoAtStart) {
  ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(3, 6, 0);
  ASSERT_TRUE(timeline->save());
  const std::string path = pathOf(*event);
  const std::string first = readAll(path);
  ASSERT_FALSE(first.empty());
  event->setAlias("second");
  ASSERT_TRUE(timeline->save());
  EXPECT_NE(readAll(path), first);
  EXPECT_TRUE(temporariesIn(store.root() + "/{G}").empty());

  const std::string leftover = store.root() + "/{G}/." + event->id + ".json.tmp-AbC123";
  writeAll(leftover, "{\"halvexEvent\":");
  manager->unloadGroupTimeline("{G}");
  timeline.reset();
  manager.reset();
  startManager();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(path));

  // A file that cannot be written leaves the row with the wrapped text.
  ReferenceHandle<TimelineEvent> blocked = timeline->allocateEvent(3, 6, 0);
  std::filesystem::create_directory(pathOf(*blocked));
  blocked->commit();
  flush();
  EXPECT_TRUE(logger.contains(ILogger::error, TimelineEvent::kLogTag, "cannot write event file"));
  EXPECT_EQ(rowOf(store.db(), blocked->id).metadata, blocked->toJsonString(true));
}

TEST_F(EventFilesTest, AUriThatIsNoFileIsRefused) {
  ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(3, 6, 0);
  event->uri = "http://elsewhere/x.json";
  EXPECT_THROW(event->save(), std::runtime_error);
  EXPECT_TRUE(logger.contains(ILogger::fatal, TimelineEvent::kLogTag, "unsupported event uri 'http://elsewhere/x.json'"));
  timeline->abandonEvent(event.get());
}

}  // namespace
