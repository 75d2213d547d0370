// The file-recording exports as an application drives them, in a host
// process of its own: their guards, and recordings whose outcome shows in the
// log and as the file.
#include <gtest/gtest.h>

#include <string>

#include "support/ApiHost.h"
#include "support/AudioFiles.h"
#include "support/TestPolicy.h"

namespace {

// Builds one begin command for the host process. Id and path are pasted into the JSON without
// escaping, so neither may hold a quote or a backslash. maxMs is passed as text but written
// without quotes, so it arrives as a number: request("m", "a.wav", "1000") gives
// begin={"id":"m","fileName":"a.wav","maxMs":1000}.
std::string request(const std::string& id, const std::string& path, const char* maxMs) {
  return "begin={\"id\":\"" + id + "\",\"fileName\":\"" + path + "\",\"maxMs\":" + maxMs + "}";
}

TEST(FileRecordingHost, GuardsAndRecordingsThroughTheExports) {
  TestPolicy::MinimalPolicy fixture;
  AudioFiles::ScratchDirectory directory;
  const std::string kept = directory.file("kept.wav");
  const std::string refused = directory.file("refused.wav");
  // clang-format off
  const ApiHost::Run run = ApiHost::runHost("halvex-recording-host", {
      request("k", kept, "60000"), "end=k",                                 // not initialised
      "policy=" + fixture.text(), "init", request("k", kept, "60000"), "end=k",  // not started
      "start",
      request("k", kept, "60000"), "wait-line=audio recording 'k' started",
      request("r", refused, "60001"), "wait-line=audio recording 'r' failed",
      "begin-null", "end-null", "end=never begun",
      "end=r", "wait-line=audio recording 'r' ended", "wave=" + refused,
      "end=k", "wait-line=audio recording 'k' ended", "wave=" + kept,
      "stop", "shutdown",
  });
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  // Results are listed per command name, in the order the script issues that command. The four
  // begins give -2 before init, -5 before start, then 0 for both 'k' and 'r': 'r' is accepted by
  // the call, and its refusal shows only in the log and in the absent file. Ending an id that was
  // never begun also gives 0.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"begin", {"-2", "-5", "0", "0"}},
      {"end", {"-2", "-5", "0", "0", "0"}},
      {"begin-null", {"0"}},
      {"end-null", {"0"}},
      {"wait-line", {"found", "found", "found", "found"}},
      {"wave", {"none"}},
  };
  for (const auto& call : expected) {
    for (size_t i = 0; i < call.second.size(); ++i) {
      EXPECT_EQ(run.result(call.first, i), call.second[i]) << call.first << " #" << i;
    }
  }
  // The platform's default microphone, in the internal format.
  const std::string wave = run.result("wave", 1);
  // Index 1 is the kept file, since the refused one was asked for first. Only the format is
  // compared, because the length depends on how long the host recorded.
  EXPECT_NE(wave, "none");
  EXPECT_NE(wave.find(" 16000 2"), std::string::npos) << wave;
  // The limit is inclusive: 60000 ms starts and 60001 ms is refused, so the message appears once.
  EXPECT_EQ(run.count("no more than 60 seconds of recording is allowed"), 1u);
  EXPECT_EQ(run.count("request has no id or no file name"), 1u) << "the null request";
}

// The application microphone registered as default is the default input
// once the platform's devices are off.
TEST(FileRecordingHost, AnApplicationMicrophoneIsRecordedToItsNewestSeconds) {
  TestPolicy::MinimalPolicy fixture;
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.audio.hardwareEnabled = false;
  AudioFiles::ScratchDirectory directory;
  const std::string last = directory.file("last.wav");
  const std::string refused = directory.file("refused.wav");
  // clang-format off
  const ApiHost::Run run = ApiHost::runHost("halvex-recording-host", {
      "policy=" + policy.serialize(-1), "init", "mic", "start",
      request("m", last, "1000"), "wait-line=audio recording 'm' started",
      "ramp=2000", "end=m", "wait-line=audio recording 'm' ended",
      "tail=" + last, "wave=" + last,
      request("n", refused, "60001"), "wait-line=audio recording 'n' failed",
      "ramp=500", "end=n", "wait-line=audio recording 'n' ended", "wave=" + refused,
      "stop", "shutdown",
  });
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("wait-line", 0), "found");
  EXPECT_EQ(run.result("ramp", 0), "0");
  EXPECT_EQ(run.result("tail", 0), "ramp") << "the newest second, in order";
  // The 2000 ramp is longer than the 1000 ms maximum, so the file holds one second: 16000 * 2 =
  // 32000.
  EXPECT_EQ(run.result("wave", 0), "32000 16000 2");
  // Indexes 2 and 3 belong to 'n': it fails to start, yet ending it still logs its end.
  EXPECT_EQ(run.result("wait-line", 2), "found");
  EXPECT_EQ(run.result("wait-line", 3), "found");
  EXPECT_EQ(run.result("wave", 1), "none") << "60001 ms is refused and writes nothing";
}

}  // namespace
