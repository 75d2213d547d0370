// Transmissions whose audio comes from a file named in the advanced begin
// request, each from a node of its own, counted by a plain UDP listener of
// the group's transmit address: a one-second file gives one Opus packet per
// whole 60 ms chunk, repeats play the file again, a missing file ends the
// transmission with a start failure, and an endless one ends when the
// application ends it and takes its reader thread with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/config/EventDetails.h"
#include "shared/config/Group.h"
#include "shared/net/UdpTestDoubles.h"
#include "shared/riff/RiffUtils.h"
#include "support/AudioSignals.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

using ConfigurationObjects::GroupTxDetail;

constexpr int kRate = 16000;  // the pipeline's format by default
constexpr int kChannels = 2;
constexpr uint8_t kOpusPayloadType = 118;  // the engine's built-in map

// Joined to one multicast group on the loopback interface; the datagrams wait
// in the socket until they are counted, after the node has ended.
class VoiceCounter {
 public:
  VoiceCounter(const std::string& address, int port) : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    const int buffer = 1 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    ip_mreq membership{};
    inet_pton(AF_INET, address.c_str(), &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    m_ready = bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
              setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
  }
  ~VoiceCounter() { close(m_fd); }
  VoiceCounter(const VoiceCounter&) = delete;
  VoiceCounter& operator=(const VoiceCounter&) = delete;

  bool ready() const { return m_ready; }

  // The RTP packets of the voice payload type that carry audio; the
  // trailer's header-only packets and the blobs beside the voice are not.
  int voicePackets() const {
    int count = 0;
    uint8_t datagram[2048];
    ssize_t size;
    while ((size = recv(m_fd, datagram, sizeof(datagram), MSG_DONTWAIT)) > 0) {
      if (payloadBytes(datagram, static_cast<size_t>(size)) > 0) ++count;
    }
    return count;
  }

 private:
  static long payloadBytes(const uint8_t* rtp, size_t size) {
    if (size < 12 || (rtp[0] >> 6) != 2 || (rtp[1] & 0x7F) != kOpusPayloadType) return 0;
    size_t header = 12 + 4 * static_cast<size_t>(rtp[0] & 0x0F);
    if ((rtp[0] & 0x10) != 0) {
      if (size < header + 4) return 0;
      header += 4 + 4 * static_cast<size_t>((rtp[header + 2] << 8) | rtp[header + 3]);
    }
    const size_t padding = (rtp[0] & 0x20) != 0 ? rtp[size - 1] : 0;
    return static_cast<long>(size) - static_cast<long>(header + padding);
  }

  int m_fd;
  bool m_ready = false;
};

struct Case_t {
  const char* name;
  std::string uri;
  int32_t repeatCount;
  std::vector<std::string> untilEnded;  // the calls between the begin's start and its end
  int voicePackets;
  int32_t endStatus;
};

std::string groupDocument(const std::string& address, int rxPort, int txPort) {
  ConfigurationObjects::Group group;
  group.type = ConfigurationObjects::Group::gtAudio;
  group.id = "{e2e0c0de-0000-4000-8000-000000000062}";
  group.name = "e2e audio uri";
  group.rx.address = group.tx.address = address;
  group.rx.port = rxPort;
  group.tx.port = txPort;  // the listener's own port: the node's receiver does not share it
  group.txAudio.encoder = ConfigurationObjects::TxAudio::ctOpus8000;
  return group.serialize(-1);
}

// As an application writes it: the source and nothing else.
std::string beginRequest(const Case_t& c) {
  const nlohmann::json request = {{"audioUri", {{"uri", c.uri}, {"repeatCount", c.repeatCount}}}};
  return request.dump();
}

int32_t statusOf(const PttNodes::Event_t& event) {
  const nlohmann::json detail = nlohmann::json::parse(event.detail, nullptr, false);
  if (detail.is_discarded() || !detail.contains("groupTxDetail")) return 1000;
  return detail["groupTxDetail"].value("status", 1000);
}

std::vector<std::string> threadsOf(const ApiHost::Run& run) {
  std::vector<std::string> lines;
  for (const std::string& line : run.linesWith("THREADS|")) lines.push_back(line.substr(line.find("THREADS|")));
  return lines;
}

TEST(AudioUriTx, AFileIsSentChunkByChunkRepeatedOrEndlessAndAMissingOneFailsTheStart) {
  TestPki::TempDir files;
  const std::vector<int16_t> second = AudioSignals::tone(700, kRate, kChannels, kRate, 8000.0);
  const std::string wave = files.path() + "/second.wav";
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(wave.c_str(), kChannels, kRate, second.data(), second.size(), nullptr,
                                               nullptr));
  // A second of stereo at the pipeline's rate: 16 whole chunks of 60 ms
  // (1920 samples each), one Opus frame each; the 40 ms tail is never sent.
  const std::vector<Case_t> cases = {
      {"once", wave, 0, {}, 16, GroupTxDetail::tsEnded},
      {"twice more, named as a file URI", "file://" + wave, 2, {}, 48, GroupTxDetail::tsEnded},
      {"missing", files.path() + "/absent.wav", 0, {}, 0, GroupTxDetail::tsSourceStartFailed},
      {"endless", wave, -1, {"hold=1500", "threads", "endtx"}, -1, GroupTxDetail::tsEnded},
  };

  std::vector<std::unique_ptr<TestPolicy::MinimalPolicy>> policies;
  std::vector<std::unique_ptr<VoiceCounter>> counters;
  std::vector<std::vector<std::string>> nodes;
  PttNodes::Meeting meeting;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string address = testGroup(21 + static_cast<int>(i));
    const int txPort = freeUdpPort();
    counters.push_back(std::make_unique<VoiceCounter>(address, txPort));
    ASSERT_TRUE(counters.back()->ready()) << cases[i].name;
    policies.push_back(std::make_unique<TestPolicy::MinimalPolicy>());
    std::vector<std::string> calls = {meeting.call(), "policy=" + policies.back()->text(), "callbacks", "init",
                                      "start", "group=" + groupDocument(address, freeUdpPort(), txPort), "create",
                                      "join", "wait-event=onGroupJoined", "wait-event=onGroupConnected",
                                      // the group's sender starts just after it connected
                                      "wait-thread=udpSocketSender", "threads",
                                      "txadv=" + beginRequest(cases[i]), "wait-event=onGroupTxStarted"};
    calls.insert(calls.end(), cases[i].untilEnded.begin(), cases[i].untilEnded.end());
    calls.insert(calls.end(), {"wait-event=onGroupTxEnded,30", "threads", "wait-threads", "leave",
                               "wait-event=onGroupLeft", "shutdown"});
    nodes.push_back(calls);
  }
  const auto runs = PttNodes::runTogether(nodes);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case_t& c = cases[i];
    const ApiHost::Run& run = runs[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.result("txadv"), "0");
    EXPECT_EQ(PttNodes::sequence(run, {"onGroupTxStarted", "onGroupTxEnded", "onGroupTxFailed"}),
              (std::vector<std::string>{"onGroupTxStarted", "onGroupTxEnded"}));
    const std::vector<PttNodes::Event_t> ended = PttNodes::events(run, "onGroupTxEnded");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(statusOf(ended[0]), c.endStatus) << ended[0].detail;

    const int sent = counters[i]->voicePackets();
    if (c.voicePackets >= 0) {
      EXPECT_EQ(sent, c.voicePackets);
    } else {
      EXPECT_GE(sent, 10) << "a second and a half of an endless file";
    }

    // The file's reader was joined before the end was reported; the timer
    // threads of the transmission follow it (their ends are posted), back to
    // as many threads as before the begin.
    const std::vector<std::string> threads = threadsOf(run);
    ASSERT_GE(threads.size(), 3u);
    const std::string& afterEnd = threads[threads.size() - 2];
    EXPECT_EQ(afterEnd.find("fileMicrophone"), std::string::npos) << afterEnd;
    EXPECT_EQ(run.result("wait-threads"), run.result("threads")) << threads.front() << "\n" << threads.back();
    if (c.repeatCount < 0) {
      ASSERT_EQ(threads.size(), 4u);
      EXPECT_NE(threads[1].find("fileMicrophone"), std::string::npos) << "while streaming: " << threads[1];
    }
  }
}

}  // namespace
