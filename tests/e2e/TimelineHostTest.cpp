// Time lines seen from outside, the way an application sees them: host
// processes with the library loaded, the default policy with a file database
// and a storage root of the test's own, and what they leave on disk read
// with SQLite, the WAVE reader and the openssl command.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/config/Group.h"
#include "shared/net/UdpTestDoubles.h"
#include "shared/riff/RiffUtils.h"
#include "shared/utils/Text.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

using PttNodes::Event_t;

// The tests in this file give their group this one id. The library names the group's directory
// under the storage root after it, which is how groupDirectory() finds the files.
constexpr const char* kGroupId = "{e2e0c0de-0000-4000-8000-000000000061}";
constexpr const char* kDatabaseFile = "timeline.sqlite";

// One node's policy: the defaults (time lines on), a file database in the data
// directory and a storage root of its own.
class Node {
 public:
  // Builds the host's "policy=" call. The change runs last, on a policy that already has the file
  // database and the storage root, so a test can add limits or override what was set here.
  std::string policy(const std::function<void(ConfigurationObjects::EnginePolicy&)>& change = {}) const {
    ConfigurationObjects::EnginePolicy policy = m_fixture.document();
    policy.database.type = ConfigurationObjects::dbtFile;
    policy.database.fixedFileName = kDatabaseFile;
    policy.timelines.storageRoot = m_root.path() + "/store";
    if (change) change(policy);
    return "policy=" + policy.serialize(-1);
  }
  // The store is a subdirectory of the temporary directory rather than that directory itself, so a
  // test can tell whether the library removed the store while the parent still belongs to the
  // node.
  std::string root() const { return m_root.path() + "/store"; }
  std::string groupDirectory() const { return root() + "/" + kGroupId; }
  // The database lies in the data directory, outside root(). A purge of the storage root therefore
  // leaves it in place, and its rows can still be counted afterwards.
  std::string database() const { return m_fixture.dataDirectory() + "/" + kDatabaseFile; }

 private:
  TestPolicy::MinimalPolicy m_fixture;
  TestPki::TempDir m_root;
};

// Receive and transmit share one address and port, so two nodes that are given the same returned
// string hear each other. A test with two nodes must build it once and pass it to both, since the
// address and port come in as arguments.
std::string group(ConfigurationObjects::Group::Type_t type, const std::string& address, int port) {
  ConfigurationObjects::Group group;
  group.type = type;
  group.id = kGroupId;
  group.name = "e2e time line";
  group.alias = "tl";
  group.rx.address = group.tx.address = address;
  group.rx.port = group.tx.port = port;
  group.txAudio.encoder = ConfigurationObjects::TxAudio::ctOpus8000;
  return "group=" + group.serialize(-1);
}

// A group that needs no devices: time lines are per group whatever its kind.
std::string rawGroup(int salt) { return group(ConfigurationObjects::Group::gtRaw, testGroup(salt), freeUdpPort()); }

// The rows of a statement, each as its columns joined with '|' (NULL as "").
std::vector<std::string> rows(const std::string& database, const std::string& sql) {
  std::vector<std::string> found;
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE: a database that the host never made is a failure here, not
  // a new empty file that would pass for a store without rows.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed all the
    // same. Closing null does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << database;
    return found;
  }
  char* error = nullptr;
  // The lambda captures nothing, because sqlite3_exec takes a plain function pointer. The vector
  // comes in through the void pointer instead, and returning 0 lets SQLite go on to the next row.
  const auto collect = [](void* out, int columns, char** values, char**) {
    std::string row;
    // The bar is put before the second and later columns, so the values 1, 2 and 0 give "1|2|0". A
    // null pointer must not reach std::string, hence the test on values[i].
    for (int i = 0; i < columns; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
    static_cast<std::vector<std::string>*>(out)->push_back(row);
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &found, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
  }
  // The message was allocated by SQLite and is the caller's to free. It is null after a success,
  // which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
  return found;
}

// Gives 0 when the query fails, but rows() has then already recorded a failure, so a test that
// expects 0 cannot pass on a database it could not read.
size_t rowCount(const std::string& database) {
  const std::vector<std::string> count = rows(database, "SELECT COUNT(*) FROM timeline_events;");
  return count.empty() ? 0 : std::strtoul(count[0].c_str(), nullptr, 10);
}

// The files of a directory with that extension, sorted.
std::vector<std::string> files(const std::string& directory, const std::string& extension) {
  std::vector<std::string> found;
  // A directory that does not exist gives an empty list without a failure. Callers that need files
  // check the count themselves.
  if (DIR* listing = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      // The length test keeps the unsigned subtraction from wrapping and leaves out a name that is
      // nothing but the extension. For "a.wav" and ".wav" the comparison starts at 5 - 4 = 1.
      if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
        found.push_back(directory + "/" + name);
      }
    }
    closedir(listing);
  }
  // readdir gives names in no particular order, so the list is sorted before callers compare it
  // with an expected one.
  std::sort(found.begin(), found.end());
  return found;
}

// Binary mode keeps the bytes as they are on disk, which matters because a signature is checked
// over part of this text. A file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parses without exceptions. Text that is not JSON becomes an empty object, so that value(key,
// default) gives its default, where a discarded value would make it throw.
nlohmann::json parsed(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  return json.is_discarded() ? nlohmann::json::object() : json;
}

// The ids come in the order in which the events ended, so ids[0] belongs to the first one. The
// library names the files after them: an id plus ".wav" or ".json" is the file in the group's
// directory. An event without an id adds an empty string.
std::vector<std::string> endedIds(const ApiHost::Run& run) {
  std::vector<std::string> ids;
  for (const Event_t& event : PttNodes::events(run, "onGroupTimelineEventEnded")) {
    ids.push_back(parsed(event.json).value("id", std::string()));
  }
  return ids;
}

// Uses EXPECT, not ASSERT, so that a test goes on to its checks of the files and the database
// after a bad exit. The host's whole output is printed because it is the best clue to where the
// run stopped.
void expectRanThrough(const ApiHost::Run& run, const char* node) {
  EXPECT_EQ(run.exitCode, 0) << node << ": " << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("shutdown"), "0") << node;
}

// The samples are counted over both channels: two seconds of 16 kHz stereo are 64000 samples, not
// 32000.
struct Wave_t {
  int channels = 0;
  int rate = 0;
  size_t samples = 0;
};

// The reader allocates the samples and the three strings and leaves them to the caller, which
// frees them with delete[]. They start as null so that the deletes also hold for whatever the
// reader did not set. Just the format and the sample count are passed on.
Wave_t readWave(const std::string& path) {
  Wave_t wave;
  char* metadata = nullptr;
  char* certificate = nullptr;
  char* signature = nullptr;
  int16_t* samples = nullptr;
  EXPECT_TRUE(RiffUtils::readPcm16BitWaveFile(path.c_str(), &wave.channels, &wave.rate, &samples, &wave.samples,
                                              &metadata, nullptr, false, &certificate, &signature))
      << path;
  delete[] samples;
  delete[] metadata;
  delete[] certificate;
  delete[] signature;
  return wave;
}

// The openssl command's view of a signature over the text.
bool opensslVerifies(const std::string& text, const std::string& certificatePem, const std::string& hexSignature) {
  const TestPki::TempDir scratch;
  const std::string dir = scratch.path();
  scratch.write("data", text);
  scratch.write("cert.pem", certificatePem);
  // Two hex digits make one byte, so the buffer is half as long as the text: "6279746573" has ten
  // digits and gives five bytes.
  std::vector<unsigned char> signature(hexSignature.size() / 2);
  Utils::hexStringToBytes(hexSignature.c_str(), signature.data(), signature.size());
  scratch.write("sig", std::string(signature.begin(), signature.end()));
  // The first command takes the public key out of the certificate, because dgst -verify wants a
  // key and not a certificate. The && makes the exit status zero only if both commands succeed.
  const std::string command = "openssl x509 -in '" + dir + "/cert.pem' -pubkey -noout > '" + dir +
                              "/pub.pem' && openssl dgst -sha256 -verify '" + dir + "/pub.pem' -signature '" + dir +
                              "/sig' '" + dir + "/data' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A transmission leaves one signed recording and one row per node: the
// talker's transmitted audio, the listener's received audio.
TEST(TimelineHost, ATransmissionIsRecordedOnBothNodes) {
  const Node a, b;
  const PttNodes::Meeting meeting;
  // Built once and given to both nodes: a second call would pick its port anew, and the two would
  // not meet.
  const std::string audioGroup = group(ConfigurationObjects::Group::gtAudio, testGroup(61), freeUdpPort());
  // Puts a node's calls in order: set up and join, the scenario, leave and stop, then the end
  // calls, then shutdown. The end calls come after the engine has stopped but before the library
  // is shut down.
  const auto node = [&](const Node& self, const std::vector<std::string>& scenario, const std::vector<std::string>& end) {
    std::vector<std::string> calls = {meeting.call(), self.policy(), "callbacks", "init", "start", "mic=16000,1",
                                      "speaker=16000,1", audioGroup, "create", "join", "wait-event=onGroupJoined",
                                      "wait-event=onGroupConnected"};
    calls.insert(calls.end(), scenario.begin(), scenario.end());
    calls.insert(calls.end(), {"leave", "wait-event=onGroupLeft", "stop", "wait-event=onEngineStopped"});
    calls.insert(calls.end(), end.begin(), end.end());
    calls.push_back("shutdown");
    return calls;
  };
  // The signals hold the two hosts in step. Neither goes on until the other has joined, so B is
  // listening before A transmits. A then waits for b-done and B for a-ended, so both recordings
  // have ended before either node leaves the group.
  const auto runs = PttNodes::runTogether({
      node(a,
           {"signal=a-joined", "await=b-joined", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=2000",
            "endtx", "wait-event=onGroupTxEnded", "wait-event=onGroupTimelineEventEnded", "signal=a-ended",
            "await=b-done"},
           // The files are complete once the engine has stopped; the library
           // checks them while still initialised.
           {"verify-riffs=" + a.groupDirectory()}),
      node(b,
           {"signal=b-joined", "await=a-joined", "wait-event=onGroupRxStarted",
            "wait-event=onGroupTimelineEventEnded", "await=a-ended", "signal=b-done"},
           {}),
  });
  expectRanThrough(runs[0], "A");
  expectRanThrough(runs[1], "B");

  // A: started, then ended, and a recording of about 2 s in the pipeline's
  // 16 kHz stereo that the library accepts as signed by it.
  EXPECT_EQ(PttNodes::sequence(runs[0], {"onGroupTimelineEventStarted", "onGroupTimelineEventEnded"}),
            (std::vector<std::string>{"onGroupTimelineEventStarted", "onGroupTimelineEventEnded"}));
  // Asserted, not just expected, because ids[0] names the file that the following checks read.
  const std::vector<std::string> ids = endedIds(runs[0]);
  ASSERT_EQ(ids.size(), 1u);
  const std::string wave = a.groupDirectory() + "/" + ids[0] + ".wav";
  EXPECT_EQ(files(a.groupDirectory(), ".wav"), std::vector<std::string>{wave});
  EXPECT_EQ(runs[0].count("RIFF|" + wave + "|0"), 1u) << ::testing::PrintToString(runs[0].linesWith("RIFF|"));
  const Wave_t sent = readWave(wave);
  EXPECT_EQ(sent.rate, 16000);
  EXPECT_EQ(sent.channels, 2);
  // 16000 frames a second times two channels make 32000 samples a second. The tone is held for
  // 2000 ms, and the bounds below leave room on both sides for the start and the end of the
  // transmission.
  const double sentSeconds = static_cast<double>(sent.samples) / 32000.0;
  EXPECT_GT(sentSeconds, 1.5);
  EXPECT_LT(sentSeconds, 3.5);
  // Type 1 is a recording, direction 2 is the talker's side, and in_progress is back to 0 because
  // the event has ended. Comparing the whole list also proves that there is no second row.
  EXPECT_EQ(rows(a.database(), "SELECT type, direction, in_progress, file_uri FROM timeline_events;"),
            std::vector<std::string>{"1|2|0|file://" + wave});

  // B: the reception, direction 1, with the received samples.
  const std::vector<std::string> received = files(b.groupDirectory(), ".wav");
  // B's file is found by listing the directory rather than through an event's id, so a stray
  // second recording would fail here before received[0] is used.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(rows(b.database(), "SELECT type, direction, in_progress, file_uri FROM timeline_events;"),
            std::vector<std::string>{"1|1|0|file://" + received[0]});
  const Wave_t heard = readWave(received[0]);
  EXPECT_EQ(heard.rate, 16000);
  EXPECT_EQ(heard.channels, 2);
  EXPECT_GT(static_cast<double>(heard.samples) / 32000.0, 1.0) << "the reception's audio is in the recording";
}

// An application event keeps what was given, signed in its file; queries
// see it, caller SQL reads but cannot change the store.
TEST(TimelineHost, ApplicationEventsAreSignedKeptAndQueried) {
  const Node node;
  // Two adds are followed by two waits for ended events, so both are finished before the first
  // query. Each query then has its own wait for a report, which keeps the reports in the order of
  // the queries.
  const ApiHost::Run run = ApiHost::runHost(
      "halvex-ptt-host",
      {node.policy(), "callbacks", "init", "start", rawGroup(62), "create", "wait-event=onGroupCreated",
       R"(tl-add={"note":"hello"}|bytes)", "tl-add={}", "wait-event=onGroupTimelineEventEnded",
       "wait-event=onGroupTimelineEventEnded", "wait-timeline=2", "tl-query={}", "wait-event=onGroupTimelineReport",
       R"(tl-query={"sql":"select event_id, type from timeline_events"})", "wait-event=onGroupTimelineReport",
       R"(tl-query={"sql":"select 1; delete from timeline_events"})", "wait-event=onGroupTimelineReport",
       "shutdown"});
  expectRanThrough(run, "node");
  const std::vector<std::string> ids = endedIds(run);
  ASSERT_EQ(ids.size(), 2u);

  // The file of the first event: its "halvexEvent" text as written verifies
  // with the certificate beside it, and holds the description and the bytes.
  const std::string text = readAll(node.groupDirectory() + "/" + ids[0] + ".json");
  // The signed part is cut out of the raw text instead of being parsed and written again, since a
  // change of spacing or key order would give other bytes and the signature would no longer match.
  const std::string head = "{\"halvexEvent\":";
  // Searched from the end, so that the same characters inside the event's own content cannot be
  // taken for the start of the signature.
  const size_t tail = text.rfind(",\"signature\":");
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  ASSERT_NE(tail, std::string::npos) << text;
  // The head has 15 characters. With {"a":1} as the event the tail is found at 22, and 22 - 15 = 7
  // characters are taken, exactly the event's object.
  const std::string signedText = text.substr(head.size(), tail - head.size());
  const nlohmann::json file = parsed(text);
  EXPECT_TRUE(opensslVerifies(signedText, file["signature"].value("cert", std::string()),
                              file["signature"].value("sig", std::string())))
      << text;
  // Compared as parsed JSON, so spacing and key order in the file make no difference.
  EXPECT_EQ(file["halvexEvent"]["application"], parsed(R"({"note":"hello"})"));
  EXPECT_EQ(file["halvexEvent"]["applicationData"], "6279746573");  // "bytes"
  EXPECT_EQ(files(node.groupDirectory(), ".json").size(), 2u);

  const std::vector<Event_t> reports = PttNodes::events(run, "onGroupTimelineReport");
  ASSERT_GE(reports.size(), 3u);
  // The reports are counted back from the last one, since the three queries were the last to ask:
  // all events, the caller's select, the refused delete. The ASSERT above keeps the subtraction
  // from wrapping.
  const nlohmann::json all = parsed(reports[reports.size() - 3].json);
  for (const char* key : {"count", "ended", "events", "execMs", "started", "success"}) {
    EXPECT_TRUE(all.contains(key)) << key << " in " << all.dump();
  }
  EXPECT_EQ(all.value("count", 0), 2);
  EXPECT_EQ(all.value("success", false), true);
  const nlohmann::json selected = parsed(reports[reports.size() - 2].json);
  EXPECT_EQ(selected.value("success", false), true) << selected.dump();
  ASSERT_TRUE(selected.contains("records")) << selected.dump();
  EXPECT_EQ(selected["records"].size(), 2u);
  // The type is compared with the text "3", because the records of a caller's SQL carry it as a
  // string. Type 3 is an application event.
  for (const nlohmann::json& record : selected["records"]) EXPECT_EQ(record.value("type", std::string()), "3");
  const nlohmann::json refused = parsed(reports[reports.size() - 1].json);
  // The default is the opposite of what is expected, so a report that lacks the field fails too.
  EXPECT_EQ(refused.value("success", true), false) << refused.dump();
  EXPECT_EQ(rowCount(node.database()), 2u) << "caller SQL changed the store";
}

// With room for three events, the two oldest of five go, file and row, and
// the groomed notifications name them.
TEST(TimelineHost, GroomingKeepsTheNewestEvents) {
  const Node node;
  std::vector<std::string> calls = {
      node.policy([](ConfigurationObjects::EnginePolicy& policy) {
        policy.timelines.maxEvents = 3;
        // A short interval lets the grooming happen within the run, so the host can wait for it
        // before it shuts down.
        policy.timelines.groomingIntervalSecs = 1;
      }),
      "callbacks", "init", "start", rawGroup(63), "create", "wait-event=onGroupCreated"};
  for (int i = 0; i < 5; ++i) {
    // A second apart at least: ages are whole seconds of the files' times.
    calls.insert(calls.end(), {"tl-add={\"n\":" + std::to_string(i) + "}", "wait-event=onGroupTimelineEventEnded"});
    if (i < 4) calls.push_back("hold=1100");
  }
  calls.insert(calls.end(), {"wait-groomed=2,30", "shutdown"});
  const ApiHost::Run run = ApiHost::runHost("halvex-ptt-host", calls);
  expectRanThrough(run, "node");

  const std::vector<std::string> ids = endedIds(run);
  ASSERT_EQ(ids.size(), 5u);
  // Collected over however many notifications arrive: the two events may be groomed together or
  // one at a time, and the result is the same list.
  std::vector<std::string> groomed;
  for (const Event_t& event : PttNodes::events(run, "onGroupTimelineGroomed")) {
    // The notification's own id is the group's. The ids of the events that went are in its JSON.
    EXPECT_EQ(event.id, kGroupId);
    // Kept in a variable on purpose: looping straight over parsed(event.json)["events"] would
    // leave the loop with a reference into a temporary that is already destroyed.
    const nlohmann::json notification = parsed(event.json);
    for (const nlohmann::json& id : notification["events"]) groomed.push_back(id.get<std::string>());
  }
  // An exact comparison: the oldest goes first, none is named twice and no newer event is touched.
  EXPECT_EQ(groomed, (std::vector<std::string>{ids[0], ids[1]}));
  std::vector<std::string> kept;
  for (size_t i = 2; i < ids.size(); ++i) kept.push_back(node.groupDirectory() + "/" + ids[i] + ".json");
  // The ids are in the order of the events, while files() sorts by name and the query below orders
  // by id, so both expected lists are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(files(node.groupDirectory(), ".json"), kept);
  std::vector<std::string> keptRows(ids.begin() + 2, ids.end());
  std::sort(keptRows.begin(), keptRows.end());
  EXPECT_EQ(rows(node.database(), "SELECT event_id FROM timeline_events ORDER BY event_id;"), keptRows);
}

// A run killed without a stop: the next start rebuilds the table from the
// files, one row per recording and per application event.
TEST(TimelineHost, AKilledRunsEventsAreRebuiltFromTheirFiles) {
  // One node for both runs, so that the second host starts on the same storage root and database
  // as the one that was killed.
  const Node node;
  const ApiHost::Run killed = ApiHost::runHost(
      "halvex-ptt-host",
      {node.policy(), "callbacks", "init", "start", "mic=16000,1", "speaker=16000,1",
       group(ConfigurationObjects::Group::gtAudio, testGroup(64), freeUdpPort()), "create", "join",
       "wait-event=onGroupConnected", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=500", "endtx",
       "wait-event=onGroupTimelineEventEnded", R"(tl-add={"n":1}|one)", "wait-event=onGroupTimelineEventEnded",
       R"(tl-add={"n":2})", "wait-event=onGroupTimelineEventEnded", "wait-timeline=3", "crash"});
  ASSERT_EQ(killed.count("CRASH"), 1u) << ::testing::PrintToString(killed.lines);
  // The exit code -1 stands for an end by a signal, which shows that the run did not get to an
  // orderly shutdown.
  EXPECT_EQ(killed.exitCode, -1) << "ended by its signal";
  // One recording and two application events make three files. The number is kept to compare with
  // the rows after the restart.
  const size_t stored = files(node.groupDirectory(), ".wav").size() + files(node.groupDirectory(), ".json").size();
  ASSERT_EQ(stored, 3u);
  // Empties the table so that the rows found after the restart can have come only from the files.
  rows(node.database(), "DELETE FROM timeline_events;");
  ASSERT_EQ(rowCount(node.database()), 0u);

  // No group is created in this run: the rebuild needs nothing but the policy and what is on disk.
  const ApiHost::Run restarted =
      ApiHost::runHost("halvex-ptt-host", {node.policy(), "callbacks", "init", "start", "stop",
                                           "wait-event=onEngineStopped", "shutdown"});
  expectRanThrough(restarted, "restarted");
  EXPECT_EQ(restarted.count("rebuilding timeline database due to maintenance flag set by engine"), 1u);
  EXPECT_EQ(rowCount(node.database()), stored);
  // One recording of type 1 and two application events of type 3.
  EXPECT_EQ(rows(node.database(), "SELECT type FROM timeline_events ORDER BY type;"),
            (std::vector<std::string>{"1", "3", "3"}));
}

// An ephemeral store is gone once the engine has stopped.
TEST(TimelineHost, AnEphemeralStoreIsPurgedAtStop) {
  const Node node;
  // The host waits for the event to end before it stops, so there is something in the store for
  // the stop to purge.
  const ApiHost::Run run = ApiHost::runHost(
      "halvex-ptt-host",
      {node.policy([](ConfigurationObjects::EnginePolicy& policy) { policy.timelines.ephemeral = true; }),
       "callbacks", "init", "start", rawGroup(65), "create", "wait-event=onGroupCreated", "tl-add={}",
       "wait-event=onGroupTimelineEventEnded", "wait-timeline=1", "stop", "wait-event=onEngineStopped", "shutdown"});
  expectRanThrough(run, "node");
  // stat fails once the storage root itself is gone, not just its contents. The database lies
  // elsewhere and can still be opened, but must hold no rows.
  struct stat info;
  EXPECT_NE(::stat(node.root().c_str(), &info), 0) << node.root() << " is still there";
  EXPECT_EQ(rowCount(node.database()), 0u);
}

}  // namespace
