/*
 * Runs a TLS socket writer against an in-process relay double and checks what arrives, when
 * buffers are given back and how a lost peer is reported. The fixture connects but leaves the
 * handshake to the test, because frames may be queued before it or after it. hostFrame fills a
 * pool buffer, enqueue hands it to the writer, and drive repeats writePending until the double has
 * recorded what the test waits for. Peer loss runs in a forked child, since SIGPIPE would end the
 * whole process.
 */
#include "shared/tls/TcpSslSocketWriter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "support/relay/RawTlsClient.h"
#include "support/relay/RelayDouble.h"
#include "support/relay/RelayIdentities.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Counts buffers that come back to the pool, not dropped references: a queued frame whose creator
// has let go does not count while the writer still holds it.
class CountingPool : public BufferPool {
 public:
  std::atomic<int> releases{0};

 protected:
  void release(ReferencedBuffer* buffer) override {
    releases.fetch_add(1);
    BufferPool::release(buffer);
  }
};

RelayDouble::RelayIdentities& identities() {
  static RelayDouble::RelayIdentities shared;
  return shared;
}

// A frame as the link builds it: header in host (little-endian) order.
ReferencedBuffer* hostFrame(BufferPool& pool, uint16_t op, uint32_t id, const Bytes& payload) {
  // The 10 byte header is version (2), op (2), id (4) and length (2), then comes the payload. The
  // length has 16 bits, so a payload must not exceed 65535 bytes; the largest here is 30000.
  Bytes bytes(10 + payload.size());
  const uint16_t version = 1;
  const uint16_t length = static_cast<uint16_t>(payload.size());
  std::memcpy(bytes.data(), &version, 2);
  std::memcpy(bytes.data() + 2, &op, 2);
  std::memcpy(bytes.data() + 4, &id, 4);
  std::memcpy(bytes.data() + 8, &length, 2);
  if (!payload.empty()) {
    std::memcpy(bytes.data() + 10, payload.data(), payload.size());
  }
  // The caller gets a reference and must release it, whether or not the writer takes the frame.
  return pool.allocate(bytes.data(), bytes.size());
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class TcpSslSocketWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayDouble::ListenerOptions options;
    const RelayDouble::ServerIdentity& identity = identities().server(RelayDouble::IdentityKind::caIssued);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    listener = server.listen(options);
    ASSERT_NE(listener, 0);
    ASSERT_TRUE(client.connect(server.port(listener)));
    connection = server.waitForConnection(1, 5000);
    ASSERT_NE(connection, 0);
  }

  // Runs the session as its owner does: the writer's wake-ups and the
  // socket's readiness, until `done` holds or the deadline.
  TcpSslSocketWriter::WriteStatus_t drive(const std::function<bool()>& done, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TcpSslSocketWriter::WriteStatus_t status = TcpSslSocketWriter::wsIdle;
    while (std::chrono::steady_clock::now() < deadline) {
      status = writer.writePending();
      // `done` is asked only when the writer is idle, so a pending socket wait keeps the loop
      // going. At the deadline the last status is returned, which can be wsIdle although `done`
      // never held; callers therefore check the recorded frames again.
      if (status == TcpSslSocketWriter::wsFailed || (status == TcpSslSocketWriter::wsIdle && done())) {
        return status;
      }
      // With zero events poll still reports errors and hang-ups on the socket. The 50 ms limit
      // matters because `done` looks at the server, whose progress need not make either descriptor
      // ready.
      pollfd fds[2] = {{client.socket(), 0, 0}, {writer.wakeDescriptor(), POLLIN, 0}};
      fds[0].events = status == TcpSslSocketWriter::wsWantWrite  ? POLLOUT
                      : status == TcpSslSocketWriter::wsWantRead ? POLLIN
                                                                 : 0;
      ::poll(fds, 2, 50);
    }
    return status;
  }

  // Declared first and so destroyed last: the writer may still hold buffers of this pool when it
  // goes.
  CountingPool pool;
  RelayDouble::Server server;
  RelayDouble::RawTlsClient client;
  TcpSslSocketWriter writer;
  int listener = 0;
  int connection = 0;
};

TEST_F(TcpSslSocketWriterTest, FramesQueuedBeforeTheHandshakeGoOutInOrderEachTurnedOnce) {
  writer.start(client.session());
  ReferencedBuffer* roundtrip = hostFrame(pool, 10, 7, textBytes("{\"clientTs\":123}"));
  // Already in network order: must go out as it is.
  const Bytes ready = {0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x34, 0xAA, 0xBB, 0xCC};
  ReferencedBuffer* turned = pool.allocate(ready.data(), ready.size());
  // Without this flag the writer would turn the header again, and op 9, bytes 00 09, would go out
  // as 09 00.
  turned->flags |= ReferencedBuffer::kFlagFrameHeaderInNetworkOrder;
  ReferencedBuffer* hello = hostFrame(pool, 19, 0x01020304, textBytes("{}"));
  for (ReferencedBuffer* frame : {roundtrip, turned, hello}) {
    ASSERT_TRUE(writer.enqueue(frame));
  }
  EXPECT_EQ(writer.writePending(), TcpSslSocketWriter::wsIdle) << "nothing goes before the handshake";
  EXPECT_FALSE(writer.isQueueEmpty());

  ASSERT_TRUE(client.handshake());
  ASSERT_EQ(drive([&] { return server.framesOf(connection, 19) == 1; }), TcpSslSocketWriter::wsIdle);
  EXPECT_TRUE(writer.isQueueEmpty());

  const RelayDouble::ConnectionInfo info = server.connection(connection);
  ASSERT_EQ(info.frames.size(), 3u);
  EXPECT_EQ(info.frames[0].op, 10);
  EXPECT_EQ(info.frames[0].transactionId, 7u);
  EXPECT_EQ(info.frames[0].json, nlohmann::json({{"clientTs", 123}}));
  EXPECT_EQ(info.frames[1].op, 9);
  EXPECT_EQ(info.frames[1].payload, (Bytes{0x12, 0x34, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(info.frames[2].op, 19);
  EXPECT_EQ(info.frames[2].transactionId, 0x01020304u);
  EXPECT_TRUE(info.protocolError.empty());

  // The writer marked what it turned; the frames stay in network order.
  EXPECT_NE(roundtrip->flags & ReferencedBuffer::kFlagFrameHeaderInNetworkOrder, 0u);
  // Op 10 becomes 00 0A, id 7 becomes 00 00 00 07 and the 16 byte payload gives 00 10. The version
  // keeps the bytes 01 00 that hostFrame wrote, so turning leaves that field alone.
  EXPECT_EQ(Bytes(roundtrip->data.data, roundtrip->data.data + 10),
            (Bytes{0x01, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x07, 0x00, 0x10}));
  EXPECT_EQ(Bytes(turned->data.data, turned->data.data + turned->data.count), ready);
  for (ReferencedBuffer* frame : {roundtrip, turned, hello}) {
    frame->__release_a_reference();
  }
  // The test kept its own references to read the buffers after sending. Three releases once those
  // are dropped show that the writer kept none.
  EXPECT_EQ(pool.releases.load(), 3);
}

TEST_F(TcpSslSocketWriterTest, ABurstLargerThanTheSocketResumesEveryCutFrameIntact) {
  ASSERT_TRUE(client.handshake());
  writer.start(client.session());
  constexpr uint32_t kFrames = 300;
  for (uint32_t i = 1; i <= kFrames; ++i) {
    Bytes payload(30000);
    for (size_t j = 0; j < payload.size(); ++j) {
      // Byte j of frame i is (31 * i + j) mod 256, so frame 1 starts with 31 and frame 2 with 62.
      // A resume a few bytes off shows in the content.
      payload[j] = static_cast<uint8_t>(i * 31 + j);
    }
    ReferencedBuffer* frame = hostFrame(pool, 9, i, payload);
    ASSERT_TRUE(writer.enqueue(frame));
    // From here the writer's reference alone keeps the buffer alive until the frame has been
    // written.
    frame->__release_a_reference();
  }
  ASSERT_EQ(drive([&] { return server.framesOf(connection, 9) == kFrames; }), TcpSslSocketWriter::wsIdle);

  const RelayDouble::ConnectionInfo info = server.connection(connection);
  ASSERT_EQ(info.frames.size(), kFrames);
  for (uint32_t i = 1; i <= kFrames; ++i) {
    const RelayDouble::FrameRecord& frame = info.frames[i - 1];
    ASSERT_EQ(frame.transactionId, i);
    ASSERT_EQ(frame.payload.size(), 30000u);
    for (size_t j = 0; j < frame.payload.size(); j += 997) {
      ASSERT_EQ(frame.payload[j], static_cast<uint8_t>(i * 31 + j)) << "frame " << i << " byte " << j;
    }
  }
  EXPECT_EQ(pool.releases.load(), static_cast<int>(kFrames)) << "every written frame went back to the pool";
}

TEST_F(TcpSslSocketWriterTest, StopReleasesWhatIsQueuedAndTakesNothingMore) {
  EXPECT_TRUE(writer.isQueueEmpty()) << "stopped";
  ReferencedBuffer* early = hostFrame(pool, 19, 0, {});
  EXPECT_FALSE(writer.enqueue(early)) << "not taken while stopped";
  early->__release_a_reference();
  EXPECT_EQ(pool.releases.load(), 1);

  writer.start(client.session());  // the handshake never ends: frames wait
  for (int i = 0; i < 5; ++i) {
    ReferencedBuffer* frame = hostFrame(pool, 19, 0, {});
    ASSERT_TRUE(writer.enqueue(frame));
    frame->__release_a_reference();
  }
  EXPECT_FALSE(writer.isQueueEmpty());
  EXPECT_EQ(pool.releases.load(), 1);
  writer.stop();
  // One refused frame plus the five queued ones, whose last references stop drops.
  EXPECT_EQ(pool.releases.load(), 6);
  EXPECT_TRUE(writer.isQueueEmpty());
  writer.stop();  // a second stop only empties an empty queue
  EXPECT_EQ(pool.releases.load(), 6);
}

// The relay goes away while the writer streams, in a child that keeps
// SIGPIPE's default disposition: the child must live and see the failure.
// The child is forked before the double starts any thread, so that it inherits
// no lock another thread held.
TEST(TcpSslSocketWriterPeerLoss, APeerThatGoesAwayMidWriteIsAFailureNotASignal) {
  int portPipe[2];
  ASSERT_EQ(pipe(portPipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(portPipe[1]);
    signal(SIGPIPE, SIG_DFL);
    int port = 0;
    // Blocks until the parent listens and sends its port. The child has closed its own write end,
    // so a parent that ends early gives end of file here and not an endless wait.
    if (::read(portPipe[0], &port, sizeof(port)) != sizeof(port)) {
      _exit(5);
    }
    RelayDouble::RawTlsClient own;
    BufferPool ownPool;
    TcpSslSocketWriter ownWriter;
    if (!own.connect(port) || !own.handshake()) {
      // Exit codes tell the parent how far the child came: 5 no port, 3 no connection or
      // handshake, 4 no failure within 20 seconds, 0 failure reported. _exit leaves without
      // running the exit handlers copied from the parent.
      _exit(3);
    }
    ownWriter.start(own.session());
    const Bytes payload(8000, 0x5A);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Adds 8 * 8010 = 64080 bytes per round, whatever is still queued, so that there is data to
      // send when the peer goes away.
      for (int i = 0; i < 8; ++i) {
        ReferencedBuffer* frame = hostFrame(ownPool, 9, 0, payload);
        ownWriter.enqueue(frame);
        frame->__release_a_reference();
      }
      const TcpSslSocketWriter::WriteStatus_t status = ownWriter.writePending();
      if (status == TcpSslSocketWriter::wsFailed) {
        ownWriter.stop();
        _exit(0);
      }
      pollfd fds[1] = {{own.socket(), static_cast<short>(status == TcpSslSocketWriter::wsWantWrite ? POLLOUT : 0), 0}};
      ::poll(fds, 1, 20);
    }
    _exit(4);
  }
  ::close(portPipe[0]);
  int status = 0;
  {
    RelayDouble::Server server;
    RelayDouble::ListenerOptions options;
    const RelayDouble::ServerIdentity& identity = identities().server(RelayDouble::IdentityKind::caIssued);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    const int listener = server.listen(options);
    int port = server.port(listener);
    ASSERT_EQ(::write(portPipe[1], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    ::close(portPipe[1]);
    const int connection = server.waitForConnection(1, 10000);
    // Twenty frames take at least three of the child's rounds of eight, so the close falls in the
    // middle of the stream.
    EXPECT_TRUE(server.waitForFrames(connection, 9, 20, 10000));
    server.closeConnection(connection);
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer reported the failure";
}

}  // namespace
