/*
 * Checks the relay protocol helpers down to single bytes: outbound frames, inbound JSON, and the
 * signatures made or checked with certificates. An outbound message takes its buffer from a pool
 * and goes into a recording sink, whose copies are compared with literal bytes, raw or after the
 * header swap for TLS. Inbound tests go the other way, putting a hand-made header and payload into
 * a pool buffer before parsing. Pool, sink and logger are fixture members, so release counts and
 * logged lines start fresh for each test. The signature tests need no fixture and use OpenSSL
 * directly as the independent counterpart.
 */
#include "npleaf/ProtocolUtils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/tls/IReferencedBufferQueue.h"
#include "support/CapturingLogger.h"
#include "support/crypto/TestPki.h"
#include "support/relay/RelayDouble.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Counts buffers coming home by overriding the pool's release hook, then passes them to the base
// so pooling still works. A test can compare the count with the frames it expects to be finished
// with.
class CountingPool : public BufferPool {
 public:
  std::atomic<int> releases{0};

 protected:
  void release(ReferencedBuffer* buffer) override {
    releases.fetch_add(1);
    BufferPool::release(buffer);
  }
};

// Keeps a copy of every frame it takes, and its own reference until cleared.
class RecordingSink : public IReferencedBufferQueue {
 public:
  bool running = true;
  std::vector<Bytes> frames;

  ~RecordingSink() override { clear(); }
  // A refusal returns before any reference is added, so the frame stays entirely the caller's to
  // release. On success the sink adds its own reference, independent of the one the sender holds.
  bool enqueue(ReferencedBuffer* frame) override {
    if (!running) {
      return false;
    }
    frame->__add_a_reference();
    m_held.push_back(frame);
    // The bytes are copied out, so frames stays readable after clear() has given the buffers back.
    frames.emplace_back(frame->data.data, frame->data.data + frame->data.count);
    return true;
  }
  // A stopped sink reports empty even while it still holds frames.
  bool isQueueEmpty() override { return !running || m_held.empty(); }
  void clear() {
    for (ReferencedBuffer* frame : m_held) {
      frame->__release_a_reference();
    }
    // Emptying the list keeps a second clear() harmless. The destructor calls it again after a
    // test has already done so, and a frame left here would lose a reference twice.
    m_held.clear();
  }

 private:
  std::vector<ReferencedBuffer*> m_held;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the TLS writer puts on the wire for a host-order frame.
Bytes onTls(Bytes frame) {
  // The swap works in place on the by-value parameter, so the sink's recorded copy stays in host
  // order and can still be compared raw afterwards.
  ProtocolUtils::swapHeaderByteOrder(frame.data());
  return frame;
}

class ProtocolUtilsTest : public ::testing::Test {
 protected:
  // Order matters: members are destroyed in reverse, so the sink returns its held frames while the
  // pool still exists, and scoped goes before the logger it points to.
  CountingPool pool;
  RecordingSink sink;
  CapturingLogger logger;
  ScopedLogger scoped{&logger};
};

// --- Outbound frames ------------------------------------------------------------------

TEST_F(ProtocolUtilsTest, WorkedExamplesComeOutByteForByteOnBothPaths) {
  ProtocolUtils::OutboundMessage roundtrip(&pool, ProtocolUtils::Op::roundtripRequest, &sink);
  roundtrip.put("clientTs", static_cast<uint64_t>(123));
  ASSERT_EQ(roundtrip.send(7), ProtocolUtils::OutboundMessage::srQueued);

  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  ProtocolUtils::OutboundMessage stream(&pool, ProtocolUtils::Op::forwardStreamMessage, &sink);
  ASSERT_EQ(stream.send(0, data, sizeof(data), 0x1234), ProtocolUtils::OutboundMessage::srQueued);
  ASSERT_EQ(sink.frames.size(), 2u);

  // The last two header bytes are the payload length: {"clientTs":123} is 16 characters, hence
  // 0x00 0x10. The 7 given to send() fills the four bytes before it.
  EXPECT_EQ(onTls(sink.frames[0]),
            concat({0x01, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x07, 0x00, 0x10}, bytesOf("{\"clientTs\":123}")));
  // The length 5 covers the two token bytes plus three data bytes. The header swap leaves the
  // token alone, so 0x12 0x34 reads the same here and in the raw frame below.
  EXPECT_EQ(onTls(sink.frames[1]),
            (Bytes{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x34, 0xAA, 0xBB, 0xCC}));
  // The UDP streamer carries frames as built: little-endian header, big-endian token.
  EXPECT_EQ(sink.frames[1],
            (Bytes{0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x12, 0x34, 0xAA, 0xBB, 0xCC}));
}

// With no put() call the payload is absent, not an empty JSON object: the length is 0 and the
// frame ends after its 10 header bytes.
TEST_F(ProtocolUtilsTest, MessagesWithoutMembersAreBareHeaders) {
  for (uint16_t op : {ProtocolUtils::Op::enableUdpStreaming, ProtocolUtils::Op::disableUdpStreaming}) {
    ProtocolUtils::OutboundMessage message(&pool, op, &sink);
    EXPECT_EQ(message.send(0), ProtocolUtils::OutboundMessage::srQueued);
  }
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(onTls(sink.frames[0]), (Bytes{0x01, 0x00, 0x00, 17, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(onTls(sink.frames[1]), (Bytes{0x01, 0x00, 0x00, 18, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ProtocolUtilsTest, HelloListsTheFiveCapabilitiesInOrder) {
  ProtocolUtils::OutboundMessage hello(&pool, ProtocolUtils::Op::hello, &sink);
  hello.put("capabilities", ProtocolUtils::kHelloCapabilities);
  ASSERT_EQ(hello.send(0), ProtocolUtils::OutboundMessage::srQueued);
  const std::string text =
      "{\"capabilities\":[\"udpStreaming\",\"sharedKeyAes256FullIv\",\"sharedKeyAes256IdxIv\","
      "\"sharedKeyChaCha20FullIv\",\"sharedKeyChaCha20IdxIv\"]}";
  // The JSON text is 131 characters, so the high length byte is 0. The expected header holds only
  // while the text stays below 256.
  const Bytes header = {0x01, 0x00, 0x00, 19, 0, 0, 0, 0, 0, static_cast<uint8_t>(text.size())};
  EXPECT_EQ(onTls(sink.frames.at(0)), concat(header, bytesOf(text)));
}

TEST_F(ProtocolUtilsTest, JsonIsCompactSortedAndKeepsUtf8Unescaped) {
  ProtocolUtils::OutboundMessage message(&pool, ProtocolUtils::Op::registerStreamRequest, &sink);
  // The members go in unsorted, so the sorted output below cannot be mere insertion order. A
  // string literal also has to end up as JSON text, although C++ converts a pointer to bool more
  // readily than to std::string.
  message.put("leafId", "L");
  message.put("deviceId", "Gerät ☎");
  message.put("clientToken", static_cast<uint16_t>(5));
  message.put("forwardToUnicastMesh", false);
  message.put("leafId", "{A}");  // replaces the first value
  ASSERT_EQ(message.send(3), ProtocolUtils::OutboundMessage::srQueued);
  const Bytes& frame = sink.frames.at(0);
  // Skips the 10 header bytes to compare the JSON alone.
  EXPECT_EQ(std::string(frame.begin() + 10, frame.end()),
            "{\"clientToken\":5,\"deviceId\":\"Gerät ☎\",\"forwardToUnicastMesh\":false,\"leafId\":\"{A}\"}");
}

TEST_F(ProtocolUtilsTest, RefusedMessagesAreDroppedWithTheirReasonAndNoFrameLeaks) {
  {
    ProtocolUtils::OutboundMessage notUtf8(&pool, ProtocolUtils::Op::registerStreamRequest, &sink);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text cannot
    // be written as JSON.
    notUtf8.put("deviceId", std::string("\xC3\x28", 2));
    EXPECT_EQ(notUtf8.send(1), ProtocolUtils::OutboundMessage::srUnwritableJson);
    EXPECT_TRUE(logger.contains(ILogger::error, "op 1 dropped"));
  }
  {
    const Bytes big(ProtocolUtils::kMaxPayloadSize - 1, 0x55);  // with the token: one byte over
    ProtocolUtils::OutboundMessage tooLarge(&pool, ProtocolUtils::Op::forwardStreamMessage, &sink);
    // The token adds two bytes to kMaxPayloadSize - 1, giving kMaxPayloadSize + 1. Dropping one
    // data byte lands exactly on the limit, and the same message object can be sent again after
    // the refusal.
    EXPECT_EQ(tooLarge.send(0, big.data(), big.size(), 7), ProtocolUtils::OutboundMessage::srTooLarge);
    EXPECT_TRUE(logger.contains(ILogger::error, "op 9 dropped"));
    // Exactly the limit goes.
    EXPECT_EQ(tooLarge.send(0, big.data(), big.size() - 1, 7), ProtocolUtils::OutboundMessage::srQueued);
    EXPECT_EQ(sink.frames.back().size(), ProtocolUtils::kHeaderSize + ProtocolUtils::kMaxPayloadSize);
  }
  sink.running = false;
  ProtocolUtils::OutboundMessage stopped(&pool, ProtocolUtils::Op::hello, &sink);
  stopped.put("capabilities", ProtocolUtils::kHelloCapabilities);
  EXPECT_EQ(stopped.send(0), ProtocolUtils::OutboundMessage::srNotTaken);
  // The one release is the frame refused just above. The limit-sized frame is still held by the
  // sink, and the two earlier refusals add nothing to the count.
  EXPECT_EQ(pool.releases.load(), 1) << "a frame the sink does not take goes back to its pool";
  sink.clear();
  // Reaching 2 also shows that send() gave up its own reference to the queued frame; otherwise the
  // sink's release would not have been the last one.
  EXPECT_EQ(pool.releases.load(), 2);
}

// A token of 0 means no token: the payload is just the two data bytes and the length is 2. The
// JSON member set beforehand leaves no trace in the frame.
TEST_F(ProtocolUtilsTest, DataWithoutTokenIsSentBareAndDataWinsOverJson) {
  const uint8_t data[] = {1, 2};
  ProtocolUtils::OutboundMessage message(&pool, 9, &sink);
  message.put("ignored", true);
  ASSERT_EQ(message.send(0, data, sizeof(data), 0), ProtocolUtils::OutboundMessage::srQueued);
  EXPECT_EQ(onTls(sink.frames.at(0)), (Bytes{1, 0, 0, 9, 0, 0, 0, 0, 0, 2, 1, 2}));
}

// --- Inbound frames -------------------------------------------------------------------

// A received frame with its header in host order.
ReferencedBuffer* hostFrame(BufferPool& pool, const std::string& payload, int declaredLength = -1) {
  Bytes bytes(10 + payload.size());
  // A negative declaredLength writes the true payload size. Another value makes the header
  // disagree with the bytes, such as 40 declared over the 2 bytes of "{}".
  ProtocolUtils::writeHostOrderHeader(bytes.data(), 2, 9,
                                      static_cast<uint16_t>(declaredLength < 0 ? payload.size() : declaredLength));
  std::memcpy(bytes.data() + 10, payload.data(), payload.size());
  // The local vector dies on return, so callers rely on the pool buffer having its own copy. They
  // own the returned reference and must release it once.
  return pool.allocate(bytes.data(), bytes.size());
}

TEST_F(ProtocolUtilsTest, ParseRefusesWhatIsNotAJsonPayload) {
  struct Case {
    const char* name;
    std::string payload;
    int declaredLength;
    bool parses;
  };
  // The declared length decides what is parsed. Seven covers exactly {"a":1}, so the trailing xyz
  // is ignored, while 40 reaches past the frame and is refused.
  const Case cases[] = {
      {"empty payload", "", -1, false},
      {"not JSON", "{\"a\":", -1, false},
      {"length beyond the frame", "{}", 40, false},
      {"an object", "{\"a\":1}", -1, true},
      {"length shorter than the bytes", "{\"a\":1}xyz", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferencedBuffer* frame = hostFrame(pool, c.payload, c.declaredLength);
    ProtocolUtils::InboundMessage message(frame);
    EXPECT_EQ(message.parse(), c.parses);
    frame->__release_a_reference();
  }
}

TEST_F(ProtocolUtilsTest, GetReadsOnlyMembersOfTheRightTypeAndRange) {
  // The values sit on type edges: 65535 is the 16-bit maximum, 4294967296 is one past the 32-bit
  // maximum, and max is the 64-bit maximum, which a detour through double would round up.
  ReferencedBuffer* frame = hostFrame(pool,
                                      "{\"text\":\"OK\",\"small\":65535,\"big\":70000,\"huge\":4294967296,"
                                      "\"negative\":-1,\"fraction\":1.5,\"flag\":true,\"max\":18446744073709551615}");
  ProtocolUtils::InboundMessage message(frame);
  ASSERT_TRUE(message.parse());

  std::string text = "preset";
  EXPECT_TRUE(message.get("text", text));
  EXPECT_EQ(text, "OK");
  text = "preset";
  EXPECT_FALSE(message.get("small", text));
  EXPECT_FALSE(message.get("missing", text));
  EXPECT_EQ(text, "preset");

  struct NumberCase {
    const char* member;
    bool as16, as32, as64;
    uint64_t value;
  };
  const NumberCase cases[] = {
      {"small", true, true, true, 65535},        {"big", false, true, true, 70000},
      {"huge", false, false, true, 4294967296ULL}, {"max", false, false, true, 18446744073709551615ULL},
      {"negative", false, false, false, 0},       {"fraction", false, false, false, 0},
      {"flag", false, false, false, 0},           {"text", false, false, false, 0},
      {"missing", false, false, false, 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.member);
    // Distinct non-zero presets reveal a failed get() that still writes, even if it wrote only 0.
    // For big, u16 must stay 11 while u32 and u64 become 70000.
    uint16_t u16 = 11;
    uint32_t u32 = 12;
    uint64_t u64 = 13;
    EXPECT_EQ(message.get(c.member, u16), c.as16);
    EXPECT_EQ(message.get(c.member, u32), c.as32);
    EXPECT_EQ(message.get(c.member, u64), c.as64);
    EXPECT_EQ(u16, c.as16 ? c.value : 11u);
    EXPECT_EQ(u32, c.as32 ? c.value : 12u);
    EXPECT_EQ(u64, c.as64 ? c.value : 13u);
  }
  frame->__release_a_reference();
}

TEST_F(ProtocolUtilsTest, GetOnAnArrayOrUnparsedMessageFindsNothing) {
  ReferencedBuffer* frame = hostFrame(pool, "[1,2]");
  ProtocolUtils::InboundMessage message(frame);
  uint32_t value = 4;
  // Before parse() there is no document to search, so the lookup fails quietly. After it the array
  // counts as valid JSON but has no named members, giving the same result.
  EXPECT_FALSE(message.get("a", value));
  ASSERT_TRUE(message.parse());
  EXPECT_FALSE(message.get("a", value));
  EXPECT_EQ(value, 4u);
  frame->__release_a_reference();
}

// --- Signatures -------------------------------------------------------------------------

Bytes evpSign(EVP_PKEY* key, const uint8_t* data, size_t length) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t size = 0;
  EXPECT_EQ(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key), 1);
  // A null output buffer asks only for the largest possible size, which the vector is then given.
  EXPECT_EQ(EVP_DigestSign(context, nullptr, &size, data, length), 1);
  Bytes signature(size);
  EXPECT_EQ(EVP_DigestSign(context, signature.data(), &size, data, length), 1);
  // An ECDSA signature is DER encoded and varies in length, so the second call may write fewer
  // bytes than reserved. Without the trim, stray zero bytes would end up in the hex text.
  signature.resize(size);
  EVP_MD_CTX_free(context);
  return signature;
}

std::string hexOf(const Bytes& bytes, bool upper) {
  std::string text;
  // Two hex digits plus the terminator that snprintf writes.
  char digits[3];
  for (uint8_t b : bytes) {
    snprintf(digits, sizeof(digits), upper ? "%02X" : "%02x", b);
    text += digits;
  }
  return text;
}

TEST(RegistrationSignature, OnlyTheRelaysSignatureOverTheseTokensAndThisSessionVerifies) {
  const TestPki::Identity relay = TestPki::makeLeaf("relay", nullptr, TestPki::KeyType::ecP256);
  const TestPki::Identity other = TestPki::makeLeaf("other", nullptr, TestPki::KeyType::ecP256);
  ProtocolUtils::KeyingMaterial_t session{};
  ProtocolUtils::KeyingMaterial_t otherSession{};
  for (size_t i = 0; i < session.size(); ++i) {
    session[i] = static_cast<uint8_t>(i);
    // XOR with 0xF0 changes the upper four bits at each index, so the two sessions differ in all
    // their bytes.
    otherSession[i] = static_cast<uint8_t>(0xF0 ^ i);
  }
  // The signed message built by hand: client token then server token, each
  // little-endian, then the keying material.
  auto message = [](uint16_t client, uint16_t server, const ProtocolUtils::KeyingMaterial_t& material) {
    // For 0x0102 and 0x0A0B this gives 02 01 0B 0A ahead of the material.
    Bytes bytes = {static_cast<uint8_t>(client), static_cast<uint8_t>(client >> 8), static_cast<uint8_t>(server),
                   static_cast<uint8_t>(server >> 8)};
    bytes.insert(bytes.end(), material.begin(), material.end());
    return bytes;
  };
  const Bytes signedMessage = message(0x0102, 0x0A0B, session);
  const auto built = ProtocolUtils::registrationSignedMessage(0x0102, 0x0A0B, session);
  EXPECT_EQ(Bytes(built.begin(), built.end()), signedMessage);

  const Bytes good = evpSign(relay.key.get(), signedMessage.data(), signedMessage.size());
  // The temporary message lives until the full call ends, so its data() stays valid. It has the
  // same length as signedMessage, whose size is used instead.
  const Bytes swapped = evpSign(relay.key.get(), message(0x0A0B, 0x0102, session).data(), signedMessage.size());
  const Bytes elsewhere = evpSign(relay.key.get(), message(0x0102, 0x0A0B, otherSession).data(), signedMessage.size());
  const Bytes wrongKey = evpSign(other.key.get(), signedMessage.data(), signedMessage.size());

  struct Case {
    const char* name;
    std::string sig;
    ProtocolUtils::RegistrationSignatureCheck_t expected;
  };
  // A signature that cannot be decoded counts as missing, like an empty one. A mismatch is
  // reported for well-formed hex that fails verification, whether tokens, session or key differ.
  const Case cases[] = {
      {"valid, upper case", hexOf(good, true), ProtocolUtils::rscVerified},
      {"valid, lower case", hexOf(good, false), ProtocolUtils::rscVerified},
      {"no sig", "", ProtocolUtils::rscMissing},
      {"tokens swapped", hexOf(swapped, true), ProtocolUtils::rscMismatch},
      {"keying material of another session", hexOf(elsewhere, true), ProtocolUtils::rscMismatch},
      {"wrong key", hexOf(wrongKey, true), ProtocolUtils::rscMismatch},
      {"bad hex", "XYZ0", ProtocolUtils::rscMissing},
      {"odd length", hexOf(good, true).substr(1), ProtocolUtils::rscMissing},
  };
  // The key is borrowed from the certificate, so it must not be freed and relay has to outlive the
  // loop.
  EVP_PKEY* publicKey = X509_get0_pubkey(relay.certificate.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProtocolUtils::checkRegistrationSignature(0x0102, 0x0A0B, c.sig, session, publicKey), c.expected);
  }
}

TEST(PeerAuthentication, SignsExactlyTheMaterialWithTheEntryCertificate) {
  const TestPki::Identity entry = TestPki::makeLeaf("entry", nullptr, TestPki::KeyType::ecP256);
  TestPki::TempDir directory;
  const std::string certificatePath = directory.write("entry.pem", entry.certificatePem());

  ProtocolUtils::PeerAuthAnswer_t answer;
  std::string error;
  EXPECT_EQ(ProtocolUtils::makePeerAuthAnswer("", entry.certificatePem(), entry.keyPem(), answer, error),
            ProtocolUtils::parNoMaterial);
  EXPECT_EQ(ProtocolUtils::makePeerAuthAnswer("abc", entry.certificatePem(), "not a key", answer, error),
            ProtocolUtils::parSignFailed);
  EXPECT_FALSE(error.empty());

  // The explicit length keeps the embedded NUL; building from the literal alone would stop after
  // "mat".
  const std::string material("mat\0erial", 9);  // every byte counts, none after
  ASSERT_EQ(ProtocolUtils::makePeerAuthAnswer(material, "@file://" + certificatePath, entry.keyPem(), answer, error),
            ProtocolUtils::parAnswered)
      << error;
  EXPECT_EQ(answer.cert, entry.certificatePem()) << "the reference is expanded";
  EXPECT_EQ(answer.sig.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "upper-case hexadecimal";

  Bytes signature;
  // Turns pairs of hex digits back into bytes, so "0A" becomes 10.
  for (size_t i = 0; i + 1 < answer.sig.size(); i += 2) {
    signature.push_back(static_cast<uint8_t>(std::stoul(answer.sig.substr(i, 2), nullptr, 16)));
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(entry.certificate.get())),
            1);
  // Verifying over all 9 bytes fails if signing stopped at the NUL or took in a terminator.
  EXPECT_EQ(EVP_DigestVerify(context, signature.data(), signature.size(),
                             reinterpret_cast<const uint8_t*>(material.data()), material.size()),
            1);
  EVP_MD_CTX_free(context);
}

// The label is an input to the TLS keying-material export, so one differing character would give
// the two ends different bytes. Checking strlen as well shows that the 24 excludes the terminator.
TEST(ExporterLabel, TheRelayAndTheLinkSpellTheSame24Characters) {
  EXPECT_EQ(ProtocolUtils::kExporterLabelLength, 24u);
  EXPECT_EQ(std::string(ProtocolUtils::kExporterLabel), std::string(RelayDouble::kRelayExporterLabel));
  EXPECT_EQ(strlen(RelayDouble::kRelayExporterLabel), 24u);
}

}  // namespace
