// The shared-key UDP stream against a plain UDP socket playing the relay,
// which seals and opens datagrams with its own EVP calls.
#include "shared/tls/SharedKeyUdpStreamer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "shared/crypto/PasswordKeys.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/IPacketReceiver.h"
#include "support/CapturingLogger.h"
#include "support/relay/UdpRelayPeer.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Eight different bytes, so a wrong byte order or a shifted field would show in the header
// comparisons.
constexpr uint64_t kSession = 0x0102030405060708ULL;
using RelayDouble::RelayPeer;
using RelayDouble::RelaySealing;
using RelayDouble::sequenceOf;
constexpr const char* kPassword = RelayDouble::kTestStreamingPassword;

// The clear form is 11 bytes long. The sealed form is 15, with a 4-byte sequence number at the
// end; for the clear form the tests pass 0 as the sequence.
Bytes header(uint8_t op, uint64_t session, uint32_t sequence, bool sealed) {
  return RelayDouble::datagramHeader(op, session, sequence, sealed);
}

// Records the streamer's callbacks as named events and lets a test wait for them. Callbacks can
// arrive while the test thread is waiting or reading, so the methods take m_lock for both lists.
class RecordingReceiver : public IPacketReceiver {
 public:
  bool onPacketReceiverConnected(uint64_t) override { return note("connected"); }
  bool onPacketReceiverConnectFailed(uint64_t) override { return note("connectFailed"); }
  bool onPacketReceiverDisconnected(uint64_t) override { return note("disconnected"); }
  bool onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      frames.emplace_back(buffer->data.data, buffer->data.data + buffer->data.count);
    }
    // The reference passed in belongs to this callback. The bytes were copied above, so the buffer
    // can go.
    buffer->__release_a_reference();
    return note("frame");
  }
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override {
    return pool.allocate(data, length);
  }

  // The count covers the receiver's whole life, not the time since the last wait. Tests that
  // expect several frames therefore pass a growing total. Returns false when the time runs out.
  bool waitFor(const std::string& event, size_t count = 1, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return static_cast<size_t>(std::count(events.begin(), events.end(), event)) >= count;
    });
  }
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  std::vector<Bytes> framesCopy() {
    std::lock_guard<std::mutex> lock(m_lock);
    return frames;
  }

  BufferPool pool;
  std::vector<std::string> events;
  std::vector<Bytes> frames;

 private:
  bool note(const char* event) {
    std::lock_guard<std::mutex> lock(m_lock);
    events.push_back(event);
    m_changed.notify_all();
    return true;
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
};

// lastCtr is the last number counted as used: with 1000, the first sealed datagram carries 1001.
SharedKeyUdpStreamer::Settings_t settingsFor(int port, int cryptoType, uint16_t bytesInIvField,
                                             uint32_t lastCtr = 1000) {
  SharedKeyUdpStreamer::Settings_t settings;
  settings.sessionId = kSession;
  settings.sequence = lastCtr;
  settings.cryptoType = cryptoType;
  // Crypto type 0 is the clear form and has no password.
  settings.streamingPassword = cryptoType == 0 ? "" : kPassword;
  settings.bytesInIvField = bytesInIvField;
  settings.remoteAddress = "127.0.0.1";
  settings.remoteFamily = AF_INET;
  settings.remotePort = port;
  return settings;
}

Bytes frameOf(size_t size, uint8_t fill) { return Bytes(size, fill); }

// Gives up its own reference whether or not the frame was taken, so a streamer that queues the
// buffer has to hold one of its own. The result tells whether it was taken.
bool enqueueFrame(SharedKeyUdpStreamer& streamer, BufferPool& pool, const Bytes& frame) {
  ReferencedBuffer* buffer = pool.allocate(frame.data(), frame.size());
  const bool taken = streamer.enqueue(buffer);
  buffer->__release_a_reference();
  return taken;
}

class SharedKeyUdpStreamerTest : public ::testing::Test {
 protected:
  // Prints the captured log only when a test failed. Lower levels are the more severe ones, so <=
  // warning selects warnings and worse.
  void TearDown() override {
    if (HasFailure()) {
      for (const CapturingLogger::Line& line : logger.lines()) {
        if (line.level <= ILogger::warning) {
          std::fprintf(stderr, "logged: %s\n", line.message.c_str());
        }
      }
    }
  }

  CapturingLogger logger;
  ScopedLogger scoped{&logger};
  RelayPeer relay;
  RecordingReceiver receiver;
  BufferPool pool;
};

TEST_F(SharedKeyUdpStreamerTest, TheClearFormIsTheHeaderAndTheFrame) {
  SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
  streamer.setSettings(settingsFor(relay.port, 0, 0));
  ASSERT_TRUE(streamer.start());
  Bytes datagram;
  // A new connection sends five keep-alives first. They must be read off before the frame can be
  // the next datagram.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(relay.receive(datagram));
    ASSERT_EQ(datagram.size(), 19u) << "a keep-alive: header and an 8-byte tick";
    // The tick after the header varies, so it is not compared.
    EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 11), header(1, kSession, 0, false));
  }
  const Bytes frame = frameOf(20, 0xAB);
  ASSERT_TRUE(enqueueFrame(streamer, pool, frame));
  ASSERT_TRUE(relay.receive(datagram));
  Bytes expected = header(0, kSession, 0, false);
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(datagram, expected);
  // 11 bytes of header and the 20 of the frame, with nothing added.
  EXPECT_EQ(datagram.size(), 31u);
  streamer.stop();
}

TEST_F(SharedKeyUdpStreamerTest, SealedFormsOpenWithTheRelaysOwnCipherAndCountFromLastCtr) {
  const struct {
    int cryptoType;
    uint16_t bytesInIvField;
  } cases[] = {{1, 0}, {2, 64}, {3, 0}, {4, 64}, {1, 64}, {3, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE("crypto type " + std::to_string(c.cryptoType) + ", IV field " + std::to_string(c.bytesInIvField));
    // A fresh peer and receiver for each case, so that no leftover datagram or event of an earlier
    // one is counted.
    RelayPeer peer;
    RecordingReceiver caseReceiver;
    const RelaySealing sealing(c.cryptoType, c.bytesInIvField);
    SharedKeyUdpStreamer streamer("SKUS:", &caseReceiver, 0);
    streamer.setSettings(settingsFor(peer.port, c.cryptoType, c.bytesInIvField, 1000));
    ASSERT_TRUE(streamer.start());
    Bytes datagram;
    // The number starts at lastCtr + 1 and moves by two for each datagram. Five keep-alives take
    // 1001 to 1009, which puts the frame below at 1011.
    for (uint32_t expected : {1001u, 1003u, 1005u, 1007u, 1009u}) {
      ASSERT_TRUE(peer.receive(datagram));
      const Bytes clear = sealing.open(datagram);
      // The 15 bytes of the sealed header and the 8-byte tick.
      ASSERT_EQ(clear.size(), 23u);
      EXPECT_EQ(Bytes(clear.begin(), clear.begin() + 11), header(1, kSession, 0, false));
      EXPECT_EQ(sequenceOf(clear), expected);
    }
    const Bytes frame = frameOf(200, 0x5C);
    ASSERT_TRUE(enqueueFrame(streamer, pool, frame));
    ASSERT_TRUE(peer.receive(datagram));
    // A run of 16 equal bytes is enough to recognise the frame if it had been sent unsealed.
    EXPECT_EQ(std::search(datagram.begin(), datagram.end(), frame.begin(), frame.begin() + 16), datagram.end())
        << "the frame's bytes are not in the clear";
    const Bytes clear = sealing.open(datagram);
    ASSERT_EQ(clear.size(), 15u + frame.size());
    EXPECT_EQ(sequenceOf(clear), 1011u);
    EXPECT_EQ(clear[2], 0);
    EXPECT_EQ(Bytes(clear.begin() + 15, clear.end()), frame);

    // The relay's answer to a keep-alive, and a frame from the relay.
    Bytes answer = header(2, kSession, 1, true);
    // The body of an answer is 8 bytes, like the tick of a keep-alive.
    answer.insert(answer.end(), 8, 0);
    peer.send(sealing.seal(answer));
    Bytes down = header(0, kSession, 2, true);
    down.insert(down.end(), {1, 0, 9, 0, 0, 0, 0, 0, 3, 0, 0x12, 0x34, 0xEE});
    peer.send(sealing.seal(down, 13));
    ASSERT_TRUE(caseReceiver.waitFor("frame"));
    // The receiver gets what follows the 15-byte header, 13 bytes here.
    EXPECT_EQ(caseReceiver.framesCopy().at(0), Bytes(down.begin() + 15, down.end()));
    // Two datagrams came from the relay, yet the connection is announced once.
    EXPECT_EQ(caseReceiver.count("connected"), 1u);
    streamer.stop();
    EXPECT_TRUE(caseReceiver.waitFor("disconnected"));
  }
}

TEST_F(SharedKeyUdpStreamerTest, TheReplayWindowTakesNewAndUnseenNumbersOnly) {
  const RelaySealing sealing(1, 0);
  SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
  streamer.setSettings(settingsFor(relay.port, 1, 0));
  ASSERT_TRUE(streamer.start());
  Bytes datagram;
  ASSERT_TRUE(relay.receive(datagram));  // the relay learns where the link is
  struct Step {
    uint32_t sequence;
    bool accepted;
  };
  // The window reaches 63 back from the highest number. With 200 as the highest, 137 is still
  // taken and 136 is too old. 7 after 30 is late but unseen, so it passes once and is refused the
  // second time. After 1201, 1150 is 51 behind and is taken.
  const Step steps[] = {{30, true},  {7, true},   {7, false},   {32, true},   {31, true},   {200, true},
                        {137, true}, {136, false}, {1200, true}, {1201, true}, {1201, false}, {1150, true}};
  size_t accepted = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sequence);
    // Leaves no old refusal in the log that the wait below could mistake for this step's.
    logger.clear();
    Bytes clear = header(0, kSession, step.sequence, true);
    clear.push_back(static_cast<uint8_t>(step.sequence));
    relay.send(sealing.seal(clear));
    if (step.accepted) {
      ASSERT_TRUE(receiver.waitFor("frame", ++accepted));
    } else {
      // A refused datagram reaches no callback, so its log line is the one sign to wait for.
      ASSERT_TRUE(logger.waitFor(ILogger::error, "duplicate/replayed packet", std::chrono::milliseconds(5000)));
    }
  }
  EXPECT_EQ(streamer.highestAccepted(), 1201u);
  streamer.stop();
  ASSERT_TRUE(streamer.start());
  EXPECT_EQ(streamer.highestAccepted(), 0u) << "a restart empties the window";
  // Across the counter's wrap, from the new connection's address (the old
  // connection's keep-alives are read past first).
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(relay.receive(datagram));
  }
  ASSERT_TRUE(relay.receive(datagram));
  // The empty window takes 0xFFFFFFFE as its first number. After 0xFFFFFFFF comes 1, not 0, and it
  // has to count as newer although it is smaller. accepted goes on from 9, since the receiver was
  // not replaced.
  for (uint32_t sequence : {0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 2u}) {
    Bytes clear = header(0, kSession, sequence, true);
    clear.push_back(1);
    relay.send(sealing.seal(clear));
    ASSERT_TRUE(receiver.waitFor("frame", ++accepted)) << sequence;
  }
  streamer.stop();
}

TEST_F(SharedKeyUdpStreamerTest, BadDatagramsAreDroppedAndTheConnectionStays) {
  const RelaySealing sealing(1, 0);
  SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
  streamer.setSettings(settingsFor(relay.port, 1, 0));
  ASSERT_TRUE(streamer.start());
  Bytes datagram;
  // The relay has to hear from the streamer before it can send anything back.
  ASSERT_TRUE(relay.receive(datagram));
  // Each datagram built here has a sequence number of its own, so none can be turned away as a
  // replay instead of for the fault it is meant to show.
  Bytes wrongSession = header(0, kSession + 1, 10, true);
  Bytes version2 = header(0, kSession, 11, true);
  version2[0] = 2;
  Bytes unknownOp = header(7, kSession, 12, true);
  Bytes shortAnswer = header(2, kSession, 13, true);
  shortAnswer.push_back(1);
  Bytes forgedStamp = header(2, kSession, 14, true);
  const int64_t farPast = INT64_MIN;  // now minus this overflows a signed subtraction
  forgedStamp.insert(forgedStamp.end(), reinterpret_cast<const uint8_t*>(&farPast),
                     reinterpret_cast<const uint8_t*>(&farPast) + sizeof(farPast));
  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;  // null: accepted without a line
  };
  // The 48 bytes of garbage are three whole 16-byte blocks, long enough to get past the length
  // check and fail in the decryption itself. The 10 clear bytes do decrypt, but are fewer than the
  // 15 of a header.
  const Case cases[] = {
      {"wrong session", sealing.seal(wrongSession), "does not match active session"},
      {"version 2", sealing.seal(version2), "unsupported version 2"},
      {"16 bytes", Bytes(16, 0x11), "but not sufficient"},
      {"garbage cipher text", Bytes(48, 0x22), "decryption failure"},
      {"a clear text shorter than the header", sealing.seal(Bytes(10, 1)), "but not sufficient"},
      {"an unknown op", sealing.seal(unknownOp), "invalid op 7"},
      {"an answer that is not 8 bytes", sealing.seal(shortAnswer), nullptr},
      {"an answer whose stamp is the far past", sealing.seal(forgedStamp), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    relay.send(c.datagram);
    // The two cases without a line give nothing to wait for. The good frame sent after them shows
    // that the streamer got past them.
    if (c.error != nullptr) {
      EXPECT_TRUE(logger.waitFor(ILogger::error, c.error, std::chrono::milliseconds(5000)));
    }
  }
  Bytes good = header(0, kSession, 20, true);
  good.push_back(0x42);
  relay.send(sealing.seal(good));
  ASSERT_TRUE(receiver.waitFor("frame"));
  EXPECT_EQ(receiver.count("disconnected"), 0u);
  // Just the good one: no bad datagram was passed on as a frame.
  EXPECT_EQ(receiver.framesCopy().size(), 1u);
  streamer.stop();
}

TEST_F(SharedKeyUdpStreamerTest, FailedSetUpsPauseLongerEachTimeAndTheQueueKeepsTheNewest) {
  SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
  SharedKeyUdpStreamer::Settings_t settings = settingsFor(relay.port, 1, 0);
  settings.remoteAddress = "127.0.0.1";
  settings.localPort = relay.port;  // taken by the relay's socket: bind fails
  streamer.setSettings(settings);
  // Shortens the pauses to a hundredth; the log lines checked below still give the unscaled
  // figures.
  streamer.setTimeScale(0.01);
  ASSERT_TRUE(streamer.start());
  // Four failures have three pauses between them, each 1500 longer than the one before.
  ASSERT_TRUE(receiver.waitFor("connectFailed", 4));
  for (const char* line : {"pause for 1500 before connection", "pause for 3000 before connection",
                           "pause for 4500 before connection"}) {
    EXPECT_TRUE(logger.contains(ILogger::debug, line)) << line;
  }
  // No sender runs: queued datagrams wait, and the 101st pushes out the first.
  for (int i = 0; i < 101; ++i) {
    // The 101st is taken as well: a full queue of 100 drops its oldest entry and does not refuse
    // the new one, hence exactly one warning.
    ASSERT_TRUE(enqueueFrame(streamer, pool, frameOf(10, static_cast<uint8_t>(i))));
  }
  EXPECT_TRUE(logger.contains(ILogger::warning, "queue overflowing - discarding a packet"));
  EXPECT_EQ(logger.count(ILogger::warning, "udp.SKUS:", "queue overflowing"), 1u);
  EXPECT_FALSE(streamer.isQueueEmpty());
  const auto began = std::chrono::steady_clock::now();
  streamer.stop();
  // stop() must not wait for a pending pause or another attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
  EXPECT_TRUE(streamer.isQueueEmpty());
  EXPECT_FALSE(enqueueFrame(streamer, pool, frameOf(10, 1))) << "not taken while stopped";
}

TEST_F(SharedKeyUdpStreamerTest, StartRefusesUnusableSettingsAndStopIsPrompt) {
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. Each one spoils a
    // single value of otherwise usable settings.
    void (*change)(SharedKeyUdpStreamer::Settings_t&);
    const char* failure;
  };
  const Case cases[] = {
      {"no target", [](SharedKeyUdpStreamer::Settings_t& s) { s.remotePort = 0; }, "invalid target ip address"},
      {"password not hex", [](SharedKeyUdpStreamer::Settings_t& s) { s.streamingPassword = "xyz"; },
       "crypto password invalid"},
      {"crypto type 5", [](SharedKeyUdpStreamer::Settings_t& s) { s.cryptoType = 5; }, "crypto type invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    SharedKeyUdpStreamer::Settings_t settings = settingsFor(relay.port, 1, 0);
    c.change(settings);
    streamer.setSettings(settings);
    // start() reports bad settings by its result and a fatal log line; the exception does not
    // reach the caller.
    EXPECT_FALSE(streamer.start());
    EXPECT_TRUE(logger.contains(ILogger::fatal, std::string("exception encountered in start() [") + c.failure));
    EXPECT_FALSE(streamer.isRunning());
  }
  SharedKeyUdpStreamer quiet("SKUS:", &receiver, 0);
  quiet.setSettings(settingsFor(relay.port, 3, 64));
  ASSERT_TRUE(quiet.start());
  const auto began = std::chrono::steady_clock::now();
  quiet.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
  // The relay never answered here, yet stop() still reports the disconnect.
  EXPECT_TRUE(receiver.waitFor("disconnected"));
  EXPECT_TRUE(logger.contains(ILogger::debug, "sent kill packet"));
}

TEST_F(SharedKeyUdpStreamerTest, AFrameWhoseDatagramWouldExceed4096BytesIsNotTaken) {
  SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
  streamer.setSettings(settingsFor(relay.port, 1, 0));
  ASSERT_TRUE(streamer.start());
  // The size is reckoned with fixed allowances: 15 bytes of header and twice 16 for the sealing. A
  // frame of 4049 bytes comes to exactly 4096 and is taken; one of 4050 comes to 4097 and is not.
  EXPECT_TRUE(enqueueFrame(streamer, pool, frameOf(4096 - 16 - 15 - 16, 1)));
  EXPECT_FALSE(enqueueFrame(streamer, pool, frameOf(4096 - 16 - 15 - 15, 1))) << "the link sends it by TLS";
  streamer.stop();
}

}  // namespace
