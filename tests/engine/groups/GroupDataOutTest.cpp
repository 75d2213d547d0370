// Blobs, application RTP and raw datagrams out of a group: the datagrams as
// they leave (through a connection that keeps their bytes), the sent and
// send-failed events, the owned buffer on every path, and the payload ids
// the application registers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "engine/groups/GroupDataOut.h"
#include "engine/rtp/BlobDatagrams.h"
#include "shared/crypto/Transformer.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Bytes = std::vector<uint8_t>;

// Names the registered device and the document's application transport alike; the two must match
// for the group to find its connection.
constexpr const char* kDevice = "capture";
constexpr const char* kPassword = "00112233445566778899aabbccddeeff";
// The pt inside rtpHeader is required for audio groups: without it the blob is refused for an
// invalid payload type.
constexpr const char* kAudioBlobInfo = R"({"payloadType":7,"rtpHeader":{"pt":66,"seq":9,"ssrc":1234,"ts":55}})";

// One group of a kind on an application transport that keeps what is sent.
class Rig {
 public:
  // Configures the group and, unless joinIt is false, joins it. The edit runs after the defaults
  // and before configure, so it can override what is set here, the transport included.
  explicit Rig(Doc::Type_t kind, const std::function<void(Doc&)>& edit = nullptr, bool joinIt = true) {
    engine.registerNetworkDevice(kDevice);
    const std::string id = "G" + std::to_string(kind);
    // Kinds other than audio and presence get a raw document.
    Doc doc = GroupFixtures::read(kind == Doc::gtAudio      ? GroupFixtures::audioGroup(id, "239.9.9.9", 5000)
                                  : kind == Doc::gtPresence ? GroupFixtures::presenceGroup(id, "239.9.9.9", 5000)
                                                            : GroupFixtures::rawGroup(id, "239.9.9.9", 5000));
    doc.appTransport.enabled = true;
    doc.appTransport.id = kDevice;
    if (edit) {
      edit(doc);
    }
    group = engine.makeGroup(id);
    Group::CreationStatus_t status;
    engine.run([&] { EXPECT_TRUE(group->configure(&doc, &status)); });
    if (joinIt) {
      engine.run([&] { EXPECT_TRUE(group->join()); });
    }
  }
  ~Rig() {
    // Runs for rigs that never joined as well, so leave has to accept a group that is only
    // configured.
    engine.run([this] { group->leave(false); });
    engine.releaseGroup(group);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The result comes back through a captured local, which relies on run() having finished the
  // operation when it returns.
  bool call(const std::function<bool(Group*)>& operation) {
    bool result = false;
    engine.run([&] { result = operation(group); });
    return result;
  }
  std::vector<Bytes> sent() {
    // Without a connection the answer is an empty list, so the cases that do not join can make the
    // same check that nothing was sent.
    FakeDatagramConnection* const connection = engine.fakeConnection(Group::kMainContext);
    return connection != nullptr ? connection->sentDatagrams() : std::vector<Bytes>{};
  }
  // Needs a group configured with a password. The output starts at the size of the datagram and is
  // then cut to the length transform returns, as the plain data is shorter than what was sent.
  Bytes decrypt(const Bytes& datagram) {
    Bytes out(datagram.size());
    out.resize(group->getDecryptor()->transform(datagram.data(), datagram.size(), 0, out.data()));
    return out;
  }
  // Names of the sent and failed events raised so far.
  std::vector<std::string> dataEvents() {
    std::vector<std::string> names;
    for (const std::string& name : engine.recorder.names()) {
      // The common part of "Sent" and "SendFailed": it keeps onGroupBlobSent and
      // onGroupRtpSendFailed but drops onGroupConnected.
      if (name.find("Sen") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  FakeGroupEngine engine;
  Group* group = nullptr;
};

Bytes pattern(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) {
    // Runs 1, 8, 15 and so on, wrapping at 256: index 36 gives 253 and index 37 gives 4. As 7 is
    // odd, 256 successive bytes all differ, so shifted or swapped data shows up in a comparison.
    data[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return data;
}

// A copy the group takes over and must free (LSan reports it otherwise).
uint8_t* owned(size_t size) {
  // Size 0 still allocates one byte, so the empty case also hands over a real buffer that has to
  // be freed.
  uint8_t* const copy = new uint8_t[size == 0 ? 1 : size];
  const Bytes data = pattern(size);
  if (size != 0) {
    std::memcpy(copy, data.data(), size);
  }
  return copy;
}

Bytes nodeIdBytes(const _HalvexNodeId_t& id) { return Bytes(id.bytes, id.bytes + sizeof(id.bytes)); }

TEST(GroupDataOutTest, BlobsLeaveInTheirCarrierOfEachKind) {
  const Bytes data = pattern(100);
  {
    Rig rig(Doc::gtPresence);
    EXPECT_TRUE(rig.call([&](Group* g) { return g->sendBlob(data.data(), 100, R"({"payloadType":300})", false, false); }));
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& d = sent[0];
    // 35 bytes of blob header and the 100 of data.
    ASSERT_EQ(d.size(), 135u);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 0);
    // The payload type takes a single byte on the wire: 300 is 0x12C, so 0x2C, or 44, remains.
    EXPECT_EQ(d[2], 300 & 0xFF);
    EXPECT_EQ(Bytes(d.begin() + 3, d.begin() + 19), nodeIdBytes(rig.engine.nodeId));
    // No target was given, so its 16 bytes stay zero.
    EXPECT_EQ(Bytes(d.begin() + 19, d.begin() + 35), Bytes(16, 0));
    EXPECT_EQ(Bytes(d.begin() + 35, d.end()), data);
    EXPECT_EQ(rig.dataEvents(), std::vector<std::string>{"onGroupBlobSent"});
  }
  {
    Rig rig(Doc::gtAudio);
    const std::string target = "{00112233-4455-6677-8899-aabbccddeeff}";
    const std::string info = R"({"payloadType":7,"target":")" + target + R"(","rtpHeader":{"pt":66,"marker":true,"seq":9,"ssrc":1234,"ts":55}})";
    EXPECT_TRUE(rig.call([&](Group* g) { return g->sendBlob(data.data(), 10, info.c_str(), false, false); }));
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& d = sent[0];
    // 12 bytes of RTP header, 4 of extension header, 36 of extension and 10 of data make 62.
    ASSERT_EQ(d.size(), 62u);
    EXPECT_EQ(d[0], 0x90);         // version 2 with the extension bit
    EXPECT_EQ(d[1], 0x80 | 66);    // marker and payload type
    EXPECT_EQ((d[2] << 8) | d[3], 9);
    EXPECT_EQ((d[8] << 24) | (d[9] << 16) | (d[10] << 8) | d[11], 1234);
    // The last two bytes count the extension in 32-bit words without these four bytes themselves:
    // 9 words are 36 bytes.
    EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 16), (Bytes{0x07, 0x79, 0x00, 0x09}));
    // From here the blob header has the layout of the presence blob, moved by 16: the source is at
    // 19 instead of 3 and the target at 35 instead of 19.
    EXPECT_EQ(d[16], 1);
    EXPECT_EQ(d[18], 7);
    EXPECT_EQ(Bytes(d.begin() + 19, d.begin() + 35), nodeIdBytes(rig.engine.nodeId));
    // The node id's bytes travel in the order in which its text shows them.
    EXPECT_EQ(Bytes(d.begin() + 35, d.begin() + 51),
              (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    // Padding: the 35 header bytes need one more to fill the 9 words of the extension.
    EXPECT_EQ(d[51], 0);
    EXPECT_EQ(Bytes(d.begin() + 52, d.end()), Bytes(data.begin(), data.begin() + 10));
    EXPECT_EQ(rig.dataEvents(), std::vector<std::string>{"onGroupBlobSent"});
  }
}

TEST(GroupDataOutTest, RtpAndRawLeaveAsGiven) {
  const Bytes data = pattern(40);
  {
    // An audio group serves both calls: forwardRawBuffer accepts it, whereas sendRaw without its
    // last argument set refuses anything but a raw group.
    Rig rig(Doc::gtAudio);
    EXPECT_TRUE(rig.call([&](Group* g) {
      return g->sendRtp(data.data(), data.size(), R"({"pt":101,"seq":7,"ssrc":99,"ts":1000})", false);
    }));
    // Any group kind allowed: the bytes go out unchanged.
    EXPECT_TRUE(rig.call([&](Group* g) { return g->forwardRawBuffer(data.data(), data.size()); }));
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 2u);
    // A plain RTP header of 12 bytes goes ahead of the 40 given, 52 in all.
    ASSERT_EQ(sent[0].size(), 12u + data.size());
    EXPECT_EQ(sent[0][0], 0x80);  // no extension
    EXPECT_EQ(sent[0][1], 101);
    EXPECT_EQ((sent[0][2] << 8) | sent[0][3], 7);
    EXPECT_EQ((sent[0][4] << 24) | (sent[0][5] << 16) | (sent[0][6] << 8) | sent[0][7], 1000);
    // The ssrc of 99 fits in the lowest of its four bytes, so looking at the last one is enough.
    EXPECT_EQ(sent[0][11], 99);
    EXPECT_EQ(Bytes(sent[0].begin() + 12, sent[0].end()), data);
    EXPECT_EQ(sent[1], data);
    EXPECT_EQ(rig.dataEvents(), (std::vector<std::string>{"onGroupRtpSent", "onGroupRawSent"}));
  }
  {
    Rig rig(Doc::gtRaw, [](Doc& doc) { doc.cryptoPassword = kPassword; });
    // The fourth argument hands the buffer over, so the success path has to free it too, not just
    // the failures tested below.
    EXPECT_TRUE(rig.call([&](Group* g) { return g->sendRaw(owned(data.size()), data.size(), nullptr, true, false); }));
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    // Differs from the input because of the password; that it still carries the same data is shown
    // by decrypting it with the group's own decryptor.
    EXPECT_NE(sent[0], data);
    EXPECT_EQ(rig.decrypt(sent[0]), data);
    EXPECT_EQ(rig.dataEvents(), std::vector<std::string>{"onGroupRawSent"});
  }
}

// Every way a send can fail, each with an owned buffer that must be freed
// once (ASan and LSan watch), nothing sent and the failure event.
TEST(GroupDataOutTest, EveryFailureFreesTheOwnedBufferAndSendsNothing) {
  using Send = std::function<bool(Group*, uint8_t*, size_t)>;
  // All four helpers pass true for ownership, so after the call the buffer belongs to the group,
  // whatever the outcome.
  const Send audioBlob = [](Group* g, uint8_t* d, size_t n) { return g->sendBlob(d, n, kAudioBlobInfo, true, false); };
  // The empty object is enough for a presence group but lacks the pt an audio group needs, so the
  // same helper serves as a valid and as an invalid send.
  const Send plainBlob = [](Group* g, uint8_t* d, size_t n) { return g->sendBlob(d, n, "{}", true, false); };
  const Send rtp = [](Group* g, uint8_t* d, size_t n) { return g->sendRtp(d, n, R"({"pt":101})", true); };
  const Send raw = [](Group* g, uint8_t* d, size_t n) { return g->sendRaw(d, n, nullptr, true, false); };
  const auto edit = [](bool password) {
    // Captures the flag by value, because the returned function is used after this call has ended.
    return [password](Doc& doc) {
      if (password) doc.cryptoPassword = kPassword;
    };
  };
  struct Case {
    const char* name;
    Doc::Type_t kind;
    bool join;
    bool noPackets;
    bool password;
    Send send;
    size_t size;
    // False stands for a request refused outright: the wrong kind of group or a header that is not
    // JSON. The other failures, from a missing pt to an oversized datagram, still return true, so
    // a caller learns of them through the event alone.
    bool result;
    // Fatal for a packet that could not be allocated, error for the other failures.
    ILogger::Level level;
    const char* line;
    const char* event;
  };
  // The data that exactly fills a datagram of 4096 bytes behind the audio header. One byte more
  // gives the 4097 named in the expected log line.
  const size_t audioRoom = GroupDataOut::kMaxDatagramSize - BlobDatagrams::kAudioBlobDataOffset;
  // Fills the datagram exactly while it is plain. Encryption makes it longer, so with a password
  // the same size is refused, which shows that the bound applies to the encrypted length.
  const size_t presenceRoom = GroupDataOut::kMaxDatagramSize - BlobDatagrams::kBlobHeaderSize;
  // The sizes in the log lines include the headers: RTP with 4096 bytes of data comes to 4108
  // through its 12 header bytes, while raw data has no header, so 4097 bytes are reported as 4097.
  // A case that differs from a valid send in more than one way would not show which check refused
  // it.
  const std::vector<Case> cases = {
      {"blob to a raw group", Doc::gtRaw, true, false, false, plainBlob, 10, false, ILogger::error,
       "failed to send blob  - not an audio or presence group", "onGroupBlobSendFailed"},
      {"audio blob without rtp pt", Doc::gtAudio, true, false, false, plainBlob, 10, true, ILogger::error,
       "invalid payload type", "onGroupBlobSendFailed"},
      {"blob for a target that is no node id", Doc::gtPresence, true, false, false,
       [](Group* g, uint8_t* d, size_t n) { return g->sendBlob(d, n, R"({"target":"node-7"})", true, false); }, 10,
       true, ILogger::error, "invalid target node id 'node-7'", "onGroupBlobSendFailed"},
      {"blob not joined", Doc::gtPresence, false, false, false, plainBlob, 10, true, ILogger::error,
       "failed to send blob - not joined", "onGroupBlobSendFailed"},
      {"audio blob without packet", Doc::gtAudio, true, true, false, audioBlob, 10, true, ILogger::fatal,
       "cannot allocate outbound rtp packet", "onGroupBlobSendFailed"},
      {"presence blob without packet", Doc::gtPresence, true, true, false, plainBlob, 10, true, ILogger::fatal,
       "cannot allocate outbound blob packet", "onGroupBlobSendFailed"},
      {"audio blob over the bound", Doc::gtAudio, true, false, false, audioBlob, audioRoom + 1, true, ILogger::error,
       "blob datagram of 4097 bytes refused", "onGroupBlobSendFailed"},
      {"presence blob over the bound once encrypted", Doc::gtPresence, true, false, true, plainBlob, presenceRoom,
       true, ILogger::error, "blob datagram of", "onGroupBlobSendFailed"},
      {"rtp to a presence group", Doc::gtPresence, true, false, false, rtp, 10, false, ILogger::error,
       "failed to send rtp - not an audio group", "onGroupRtpSendFailed"},
      {"rtp header not json", Doc::gtAudio, true, false, false,
       [](Group* g, uint8_t* d, size_t n) { return g->sendRtp(d, n, "pt=101", true); }, 10, false, ILogger::error,
       "failed to send rtp - cannot deserialize json", "onGroupRtpSendFailed"},
      {"rtp header without pt", Doc::gtAudio, true, false, false,
       [](Group* g, uint8_t* d, size_t n) { return g->sendRtp(d, n, "{}", true); }, 10, true, ILogger::error,
       "invalid payload type", "onGroupRtpSendFailed"},
      {"rtp not joined", Doc::gtAudio, false, false, false, rtp, 10, true, ILogger::error,
       "failed to send rtp - not joined", "onGroupRtpSendFailed"},
      {"rtp without packet", Doc::gtAudio, true, true, false, rtp, 10, true, ILogger::fatal,
       "cannot allocate outbound rtp packet", "onGroupRtpSendFailed"},
      {"rtp over the bound", Doc::gtAudio, true, false, false, rtp, GroupDataOut::kMaxDatagramSize, true, ILogger::error,
       "rtp datagram of 4108 bytes refused", "onGroupRtpSendFailed"},
      {"raw to an audio group", Doc::gtAudio, true, false, false, raw, 10, false, ILogger::error,
       "failed to send raw  - not a raw group", "onGroupRawSendFailed"},
      {"raw of no bytes", Doc::gtRaw, true, false, false, raw, 0, true, ILogger::error, "raw data load failure",
       "onGroupRawSendFailed"},
      {"raw not joined", Doc::gtRaw, false, false, false, raw, 10, true, ILogger::error,
       "failed to send raw - not joined", "onGroupRawSendFailed"},
      {"raw without packet", Doc::gtRaw, true, true, false, raw, 10, true, ILogger::fatal,
       "cannot allocate outbound packet", "onGroupRawSendFailed"},
      {"raw over the bound", Doc::gtRaw, true, false, false, raw, GroupDataOut::kMaxDatagramSize + 1, true, ILogger::error,
       "raw datagram of 4097 bytes refused", "onGroupRawSendFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig, so the logger is still in place while the rig leaves and releases
    // its group.
    CapturingLogger log;
    ScopedLogger scoped(&log);
    Rig rig(c.kind, edit(c.password), c.join);
    // Set once the rig is built, so that configuring and joining still get their packets and the
    // shortage meets the send under test.
    rig.engine.noPackets = c.noPackets;
    // A new buffer is made for each call and not kept here, so a path that forgets to free it
    // leaks.
    EXPECT_EQ(rig.call([&](Group* g) { return c.send(g, owned(c.size), c.size); }), c.result);
    EXPECT_TRUE(log.contains(c.level, "Group", c.line));
    EXPECT_TRUE(rig.sent().empty());
    // Exactly one event: a failure must neither be reported twice nor be accompanied by a sent
    // event.
    EXPECT_EQ(rig.dataEvents(), std::vector<std::string>{c.event});
  }
}

TEST(GroupDataOutTest, DisabledPacketEventsSilenceSentAndFailed) {
  const Bytes data = pattern(20);
  // The same calls run on every kind, so each kind sees sends that succeed and sends that are
  // refused. An audio group, for one, sends the first blob but refuses the second, which has no
  // pt.
  for (const Doc::Type_t kind : {Doc::gtAudio, Doc::gtPresence, Doc::gtRaw}) {
    SCOPED_TRACE(kind);
    Rig rig(kind, [](Doc& doc) { doc.disablePacketEvents = true; });
    // The single results are ignored, as they differ by kind; the lambda returns true just to
    // satisfy call().
    rig.call([&](Group* g) {
      g->sendBlob(data.data(), data.size(), kAudioBlobInfo, false, false);
      g->sendBlob(data.data(), data.size(), "{}", false, false);
      g->sendRtp(data.data(), data.size(), R"({"pt":101})", false);
      g->sendRtp(data.data(), data.size(), "{}", false);
      g->sendRaw(data.data(), data.size(), nullptr, false, false);
      g->forwardRawBuffer(data.data(), data.size());
      return true;
    });
    // Guards the check below: without a datagram that really left, an empty event list would say
    // nothing about sent events.
    EXPECT_FALSE(rig.sent().empty());
    EXPECT_TRUE(rig.dataEvents().empty());
  }
}

TEST(GroupDataOutTest, SuppressedBlobsRaiseNoEvents) {
  Rig rig(Doc::gtPresence);
  const Bytes data = pattern(5);
  rig.call([&](Group* g) {
    // The last argument suppresses the events. The first blob is valid and leaves; the second
    // fails on its target, so one datagram and no event cover both outcomes.
    g->sendBlob(data.data(), data.size(), "{}", false, true);
    g->sendBlob(data.data(), data.size(), R"({"target":"bad"})", false, true);
    return true;
  });
  EXPECT_EQ(rig.sent().size(), 1u);
  EXPECT_TRUE(rig.dataEvents().empty());
}

TEST(GroupDataOutTest, RtpHandlersAreASetOfAudioGroups) {
  // Not joined: registering payload ids works on a group that is merely configured.
  Rig audio(Doc::gtAudio, nullptr, false);
  audio.call([](Group* g) {
    EXPECT_TRUE(g->registerRtpHandler(100));
    // Registering 100 twice succeeds but is not counted: the single unregister below removes it
    // for good.
    EXPECT_TRUE(g->registerRtpHandler(100));
    EXPECT_TRUE(g->registerRtpHandler(101));
    EXPECT_TRUE(g->unregisterRtpHandler(100));
    // 102 was never registered; removing it still succeeds and leaves 101 alone.
    EXPECT_TRUE(g->unregisterRtpHandler(102));
    EXPECT_FALSE(g->isRtpHandlerRegistered(100));
    EXPECT_TRUE(g->isRtpHandlerRegistered(101));
    return true;
  });

  // Installed after the audio part, so the counts below cover the two other kinds.
  CapturingLogger log;
  ScopedLogger scoped(&log);
  for (const Doc::Type_t kind : {Doc::gtPresence, Doc::gtRaw}) {
    Rig other(kind, nullptr, false);
    other.call([](Group* g) {
      EXPECT_FALSE(g->registerRtpHandler(100));
      EXPECT_FALSE(g->unregisterRtpHandler(100));
      EXPECT_FALSE(g->hasRtpHandlers());
      return true;
    });
  }
  // One warning from each of the two kinds, so a refusal is logged once per call.
  EXPECT_EQ(log.count(ILogger::warning, "Group", "failed to register payload id - not an audio group"), 2u);
  EXPECT_EQ(log.count(ILogger::warning, "Group", "failed to unregister payload id - not an audio group"), 2u);
}

}  // namespace
