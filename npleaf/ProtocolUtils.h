// The relay protocol's frames and messages.
//
// A frame is a 10-byte header and a payload:
//   bytes 0-1  version 1 (01 00; receivers test byte 0 only)
//   bytes 2-3  op
//   bytes 4-7  transaction id (0: no answer expected)
//   bytes 8-9  payload length, at most 31744
// On the TLS stream op, id and length travel big-endian. Frames are built in
// host order; the TLS writer turns the header once, just before writing, and
// the shared-key UDP stream carries frames as built. Received frames are
// turned to host order before any handler sees them. A stream payload (op 9)
// is the 2-byte big-endian server token followed by the group's bytes.
// Control payloads are compact JSON, members sorted, UTF-8 unescaped.
//
// Messages are built, sent and read on the link's queue "leafQ".
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class BufferPool;
class IReferencedBufferQueue;
class ReferencedBuffer;

namespace ProtocolUtils {

constexpr size_t kHeaderSize = 10;
constexpr size_t kMaxPayloadSize = 31744;  // 0x7C00: the largest payload a relay accepts
constexpr uint16_t kProtocolVersion = 1;
constexpr size_t kStreamTokenSize = 2;

// RFC 5705 exporter label shared with the relay server: 24 ASCII characters,
// used without a terminator and without a context value.
constexpr char kExporterLabel[] = "EXPORTER-halvex-relay-v1";
constexpr size_t kExporterLabelLength = sizeof(kExporterLabel) - 1;
static_assert(kExporterLabelLength == 24, "the relay exporter label is 24 characters");
constexpr size_t kKeyingMaterialSize = 32;
using KeyingMaterial_t = std::array<uint8_t, kKeyingMaterialSize>;

// The protocol's ops. Out: sent by the link; in: handled by it.
namespace Op {
constexpr uint16_t registerStreamRequest = 1;       // out, tracked
constexpr uint16_t registerStreamResponse = 2;      // in
constexpr uint16_t unregisterStreamRequest = 3;     // out, tracked
constexpr uint16_t unregisterStreamResponse = 4;    // in
constexpr uint16_t blockStreamResponse = 6;         // in
constexpr uint16_t unblockStreamResponse = 8;       // in
constexpr uint16_t forwardStreamMessage = 9;        // both ways
constexpr uint16_t roundtripRequest = 10;           // out, tracked
constexpr uint16_t roundtripResponse = 11;          // in
constexpr uint16_t serverMediaStreamingInfo = 16;   // in
constexpr uint16_t enableUdpStreaming = 17;         // both ways
constexpr uint16_t disableUdpStreaming = 18;        // both ways
constexpr uint16_t hello = 19;                      // both ways
constexpr uint16_t udpStreamingSenderReport = 20;   // in
constexpr uint16_t udpStreamingReceiverReport = 21; // in
constexpr uint16_t udpStreamingProbeRequest = 22;   // in
constexpr uint16_t peerAuthRequest = 24;            // in
constexpr uint16_t peerAuthResponse = 25;           // out, tracked
}  // namespace Op

// What every hello announces, in this order, whatever the policy.
extern const std::vector<std::string> kHelloCapabilities;

// Header fields of a frame whose header is in host order.
struct FrameHeader_t {
  uint8_t version = 0;
  uint16_t op = 0;
  uint32_t transactionId = 0;
  uint16_t length = 0;
};
FrameHeader_t readHostOrderHeader(const uint8_t* frame);
void writeHostOrderHeader(uint8_t* frame, uint16_t op, uint32_t transactionId, uint16_t length);
// Turns op, transaction id and length between host and network order in
// place (the same swap both ways); the version bytes stay.
void swapHeaderByteOrder(uint8_t* frame);

// One control or stream message being built.
class OutboundMessage {
 public:
  enum SendResult_t {
    srQueued,          // the sink took the frame
    srNotTaken,        // the sink is not running; the frame went back to its pool
    srTooLarge,        // the payload exceeds kMaxPayloadSize (logged)
    srUnwritableJson,  // a text member is not UTF-8 (logged)
    srNoBuffer,        // the pool had no memory (logged by the pool)
  };

  OutboundMessage(BufferPool* pool, uint16_t op, IReferencedBufferQueue* sink);
  virtual ~OutboundMessage() = default;
  OutboundMessage(const OutboundMessage&) = delete;
  OutboundMessage& operator=(const OutboundMessage&) = delete;

  // Each sets (or replaces) one member and gives the message a JSON payload.
  void put(const char* name, const std::string& value);
  void put(const char* name, const char* value);
  void put(const char* name, uint16_t value);
  void put(const char* name, uint32_t value);
  void put(const char* name, uint64_t value);
  void put(const char* name, bool value);
  void put(const char* name, const std::vector<std::string>& values);

  // Builds one frame and hands it to the sink. The payload is the data (after
  // the big-endian token when the token is not 0), else the JSON text, else
  // nothing. A payload that does not fit a frame, or JSON that cannot be
  // written, is dropped with an error line naming the op.
  SendResult_t send(uint32_t transactionId, const uint8_t* data = nullptr, size_t length = 0,
                    uint16_t token = 0);

  uint16_t op() const { return m_op; }
  bool hasJson() const { return m_hasJson; }

 private:
  SendResult_t queueFrame(uint32_t transactionId, const uint8_t* prefix, size_t prefixLength,
                          const uint8_t* body, size_t bodyLength);

  BufferPool* const m_pool;
  const uint16_t m_op;
  IReferencedBufferQueue* const m_sink;
  nlohmann::json m_json;  // null until the first member
  bool m_hasJson = false;
};

// One received frame (header already in host order) being read. The frame
// stays its handler's: the message neither adds nor releases a reference.
class InboundMessage {
 public:
  explicit InboundMessage(ReferencedBuffer* frame) : m_frame(frame) {}
  virtual ~InboundMessage() = default;
  InboundMessage(const InboundMessage&) = delete;
  InboundMessage& operator=(const InboundMessage&) = delete;

  // Parses the payload as JSON; false for an empty payload, a length beyond
  // the frame's bytes or text that is not JSON. Never throws.
  bool parse();

  // True with the value when the member exists with that type; false with the
  // output unchanged otherwise. Numbers must be unsigned and fit the output:
  // a negative, fractional or too large number counts as absent.
  bool get(const char* name, std::string& out) const;
  bool get(const char* name, uint16_t& out) const;
  bool get(const char* name, uint32_t& out) const;
  bool get(const char* name, uint64_t& out) const;

  ReferencedBuffer* frame() const { return m_frame; }
  const nlohmann::json& json() const { return m_json; }

 private:
  bool getUnsigned(const char* name, uint64_t limit, uint64_t& out) const;

  ReferencedBuffer* const m_frame;
  nlohmann::json m_json;
};

// --- Signatures of the protocol ------------------------------------------------

// The 36 bytes a relay signs in a registration answer: the client token and
// the server token, each little-endian, then this session's keying material.
std::array<uint8_t, 4 + kKeyingMaterialSize> registrationSignedMessage(uint16_t clientToken, uint16_t serverToken,
                                                                       const KeyingMaterial_t& keyingMaterial);

enum RegistrationSignatureCheck_t {
  rscVerified,
  rscMissing,   // no "sig", or not hexadecimal text
  rscMismatch,  // does not verify with the relay's key
  rscError,     // the check itself could not run
};
// Checks `sigHex` (either case) as a SHA-256 signature of the registration
// message with the relay's public key (which stays the caller's).
RegistrationSignatureCheck_t checkRegistrationSignature(uint16_t clientToken, uint16_t serverToken,
                                                        const std::string& sigHex,
                                                        const KeyingMaterial_t& keyingMaterial,
                                                        EVP_PKEY* relayPublicKey);

// The answer to a relay's peer-authentication request.
struct PeerAuthAnswer_t {
  std::string cert;  // the entry's certificate, reference expanded
  std::string sig;   // SHA-256 signature of the material, upper-case hex
};
enum PeerAuthResult_t { parAnswered, parNoMaterial, parSignFailed };
// Signs exactly the bytes of `material` with the relay entry's certificate and
// key (configuration, so references are expanded). An empty material gives
// parNoMaterial; a failed signature parSignFailed with `error` naming the step.
PeerAuthResult_t makePeerAuthAnswer(const std::string& material, const std::string& certificate,
                                    const std::string& certificateKey, PeerAuthAnswer_t& answer, std::string& error);

}  // namespace ProtocolUtils
