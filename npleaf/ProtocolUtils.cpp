/*
 * Builds, queues and parses the relay's frames, and makes or checks the signatures exchanged with
 * it. Going out, put fills a JSON object, send picks the payload, and queueFrame copies header and
 * payload into one pooled buffer and offers it to the sink. Coming in, parse checks the length and
 * the nesting depth before it reads the JSON, and the get overloads then look up typed members. So
 * put has to come before send, and get finds nothing until parse has succeeded. The signature
 * functions keep no state between calls.
 */
#include "npleaf/ProtocolUtils.h"

#include <arpa/inet.h>

#include <cstring>
#include <limits>
#include <memory>

#include "shared/crypto/PemReferences.h"
#include "shared/crypto/Signatures.h"
#include "shared/log/Logger.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/tls/IReferencedBufferQueue.h"
#include "shared/utils/BigEndian.h"
#include "shared/utils/JsonDepth.h"
#include "shared/utils/Text.h"

namespace ProtocolUtils {

namespace {
constexpr const char* kTag = "ProtocolUtils";

// A released frame, whatever path leaves the function.
struct FrameReference {
  // May be null, as after a failed allocation; the destructor then does nothing.
  ReferencedBuffer* frame;
  ~FrameReference() {
    if (frame != nullptr) {
      frame->__release_a_reference();
    }
  }
};
}  // namespace

const std::vector<std::string> kHelloCapabilities = {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                                                     "sharedKeyChaCha20FullIv", "sharedKeyChaCha20IdxIv"};

// The fields are copied with memcpy because a frame pointer need not be aligned for the wider
// types. The caller must have checked that 10 bytes are there.
FrameHeader_t readHostOrderHeader(const uint8_t* frame) {
  FrameHeader_t header;
  header.version = frame[0];
  std::memcpy(&header.op, frame + 2, sizeof(header.op));
  std::memcpy(&header.transactionId, frame + 4, sizeof(header.transactionId));
  std::memcpy(&header.length, frame + 8, sizeof(header.length));
  return header;
}

void writeHostOrderHeader(uint8_t* frame, uint16_t op, uint32_t transactionId, uint16_t length) {
  // Written as 16 bits, so a little-endian host stores 01 00 and the version lands in byte 0, the
  // one readHostOrderHeader reads.
  const uint16_t version = kProtocolVersion;
  std::memcpy(frame, &version, sizeof(version));
  std::memcpy(frame + 2, &op, sizeof(op));
  std::memcpy(frame + 4, &transactionId, sizeof(transactionId));
  std::memcpy(frame + 8, &length, sizeof(length));
}

// A second call undoes the first, so a frame must be turned once per direction. On a little-endian
// host a length of 300 is stored as 2C 01 and becomes 01 2C.
void swapHeaderByteOrder(uint8_t* frame) {
  uint16_t op;
  uint32_t transactionId;
  uint16_t length;
  std::memcpy(&op, frame + 2, sizeof(op));
  std::memcpy(&transactionId, frame + 4, sizeof(transactionId));
  std::memcpy(&length, frame + 8, sizeof(length));
  op = htons(op);
  transactionId = htonl(transactionId);
  length = htons(length);
  std::memcpy(frame + 2, &op, sizeof(op));
  std::memcpy(frame + 4, &transactionId, sizeof(transactionId));
  std::memcpy(frame + 8, &length, sizeof(length));
}

// --- OutboundMessage -------------------------------------------------------------

OutboundMessage::OutboundMessage(BufferPool* pool, uint16_t op, IReferencedBufferQueue* sink)
    : m_pool(pool), m_op(op), m_sink(sink) {}

void OutboundMessage::put(const char* name, const std::string& value) {
  // Assigning by name turns the initially null m_json into an object.
  m_json[name] = value;
  m_hasJson = true;
}
// A null pointer is sent as an empty string, since std::string cannot be built from null. The
// explicit conversion also selects the string overload; without it this one would call itself.
void OutboundMessage::put(const char* name, const char* value) { put(name, std::string(value != nullptr ? value : "")); }
void OutboundMessage::put(const char* name, uint16_t value) { put(name, static_cast<uint64_t>(value)); }
void OutboundMessage::put(const char* name, uint32_t value) { put(name, static_cast<uint64_t>(value)); }
void OutboundMessage::put(const char* name, uint64_t value) {
  m_json[name] = value;
  m_hasJson = true;
}
void OutboundMessage::put(const char* name, bool value) {
  m_json[name] = value;
  m_hasJson = true;
}
void OutboundMessage::put(const char* name, const std::vector<std::string>& values) {
  m_json[name] = values;
  m_hasJson = true;
}

OutboundMessage::SendResult_t OutboundMessage::send(uint32_t transactionId, const uint8_t* data, size_t length,
                                                    uint16_t token) {
  // Data wins over JSON members already put. Without data, both length and token are ignored.
  if (data != nullptr) {
    uint8_t tokenBytes[kStreamTokenSize];
    BigEndian::putU16(tokenBytes, token);
    // Token 0x1234 puts 12 34 before the data; token 0 adds no prefix at all.
    return queueFrame(transactionId, tokenBytes, token != 0 ? sizeof(tokenBytes) : 0, data, length);
  }
  if (m_hasJson) {
    std::string text;
    try {
      // The strict handler makes dump throw on text that is not UTF-8 instead of altering it; the
      // catch turns that into a dropped message.
      text = m_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
      g_logger->e(kTag, "{%p} op %u dropped: its JSON cannot be written (%s)", static_cast<void*>(m_sink), m_op,
                  e.what());
      return srUnwritableJson;
    }
    return queueFrame(transactionId, nullptr, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  return queueFrame(transactionId, nullptr, 0, nullptr, 0);
}

OutboundMessage::SendResult_t OutboundMessage::queueFrame(uint32_t transactionId, const uint8_t* prefix,
                                                          size_t prefixLength, const uint8_t* body,
                                                          size_t bodyLength) {
  // The prefix counts against the limit: behind a 2-byte token at most 31742 bytes of body fit.
  const size_t payloadLength = prefixLength + bodyLength;
  // Every relay drops a connection that carries a longer frame, and beyond
  // 65535 the length field could not even say it.
  if (payloadLength > kMaxPayloadSize) {
    g_logger->e(kTag, "{%p} op %u dropped: a payload of %zu bytes exceeds %zu", static_cast<void*>(m_sink), m_op,
                payloadLength, kMaxPayloadSize);
    return srTooLarge;
  }
  // From here on every return gives up this function's reference through `held`. The size is
  // compared as well because the copies below fill the whole length.
  FrameReference held{m_pool->allocate(nullptr, kHeaderSize + payloadLength)};
  if (held.frame == nullptr || held.frame->data.count != kHeaderSize + payloadLength) {
    return srNoBuffer;
  }
  uint8_t* bytes = held.frame->data.data;
  // The cast cannot truncate, because the payload was limited to 31744 above.
  writeHostOrderHeader(bytes, m_op, transactionId, static_cast<uint16_t>(payloadLength));
  // Prefix and body may be null when their length is 0, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (prefixLength > 0) {
    std::memcpy(bytes + kHeaderSize, prefix, prefixLength);
  }
  if (bodyLength > 0) {
    std::memcpy(bytes + kHeaderSize + prefixLength, body, bodyLength);
  }
  // The sink takes a reference of its own; ours goes with `held`.
  if (m_sink == nullptr || !m_sink->enqueue(held.frame)) {
    // Also the result when there is no sink at all.
    return srNotTaken;
  }
  return srQueued;
}

// --- InboundMessage ----------------------------------------------------------------

bool InboundMessage::parse() {
  if (m_frame == nullptr || m_frame->data.count < kHeaderSize) {
    return false;
  }
  const FrameHeader_t header = readHostOrderHeader(m_frame->data.data);
  // The subtraction cannot wrap, as the count is at least 10 here. A 50-byte buffer allows a
  // length up to 40; bytes beyond the stated length are ignored.
  if (header.length == 0 || header.length > m_frame->data.count - kHeaderSize) {
    return false;
  }
  const char* text = reinterpret_cast<const char*>(m_frame->data.data + kHeaderSize);
  // Comes before the parser, so text nested too deeply never reaches it.
  if (!JsonDepth::within(text, header.length)) {
    return false;
  }
  // With exceptions turned off, bad text yields a discarded value. The explicit end means the
  // payload needs no terminator.
  nlohmann::json parsed = nlohmann::json::parse(text, text + header.length, nullptr, false);
  if (parsed.is_discarded()) {
    return false;
  }
  // Reached only on success, so a failed parse leaves m_json as it was.
  m_json = std::move(parsed);
  return true;
}

bool InboundMessage::get(const char* name, std::string& out) const {
  // Any valid JSON passes parse, even an array or a bare number; such a payload simply has no
  // members.
  if (!m_json.is_object()) {
    return false;
  }
  const auto member = m_json.find(name);
  if (member == m_json.end() || !member->is_string()) {
    return false;
  }
  out = member->get<std::string>();
  return true;
}

bool InboundMessage::getUnsigned(const char* name, uint64_t limit, uint64_t& out) const {
  if (!m_json.is_object()) {
    return false;
  }
  const auto member = m_json.find(name);
  // The library keeps -1 as signed and 1.0 as floating point, so both are refused here.
  if (member == m_json.end() || !member->is_number_unsigned()) {
    return false;
  }
  const uint64_t value = member->get<uint64_t>();
  // For a 16-bit output 65535 passes and 65536 is refused, where a plain cast would have made it
  // 0.
  if (value > limit) {
    return false;
  }
  out = value;
  return true;
}

bool InboundMessage::get(const char* name, uint16_t& out) const {
  uint64_t value = 0;
  if (!getUnsigned(name, std::numeric_limits<uint16_t>::max(), value)) {
    return false;
  }
  out = static_cast<uint16_t>(value);
  return true;
}

bool InboundMessage::get(const char* name, uint32_t& out) const {
  uint64_t value = 0;
  if (!getUnsigned(name, std::numeric_limits<uint32_t>::max(), value)) {
    return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

bool InboundMessage::get(const char* name, uint64_t& out) const {
  // The limit refuses nothing here; an integer too large for 64 bits is parsed as floating point
  // and fails the type test instead.
  return getUnsigned(name, std::numeric_limits<uint64_t>::max(), out);
}

// --- Signatures ----------------------------------------------------------------------

std::array<uint8_t, 4 + kKeyingMaterialSize> registrationSignedMessage(uint16_t clientToken, uint16_t serverToken,
                                                                       const KeyingMaterial_t& keyingMaterial) {
  std::array<uint8_t, 4 + kKeyingMaterialSize> message{};
  // Shifts fix the byte order on any host: 0x1234 gives 34 12, the reverse of the token in a
  // stream payload.
  message[0] = static_cast<uint8_t>(clientToken & 0xFF);
  message[1] = static_cast<uint8_t>(clientToken >> 8);
  message[2] = static_cast<uint8_t>(serverToken & 0xFF);
  message[3] = static_cast<uint8_t>(serverToken >> 8);
  std::memcpy(message.data() + 4, keyingMaterial.data(), keyingMaterial.size());
  return message;
}

RegistrationSignatureCheck_t checkRegistrationSignature(uint16_t clientToken, uint16_t serverToken,
                                                        const std::string& sigHex,
                                                        const KeyingMaterial_t& keyingMaterial,
                                                        EVP_PKEY* relayPublicKey) {
  if (sigHex.empty()) {
    return rscMissing;
  }
  // No signature scheme the relay may use is longer than 1024 bytes.
  constexpr size_t kMaxSignatureSize = 1024;
  // Two digits make one byte, so up to 2048 characters fit the buffer below.
  if (sigHex.size() > 2 * kMaxSignatureSize) {
    return rscMissing;
  }
  uint8_t signature[kMaxSignatureSize];
  const size_t signatureLength = Utils::hexStringToBytes(sigHex.c_str(), signature, sizeof(signature));
  if (signatureLength == 0) {
    return rscMissing;
  }
  // Tested after the text, so a missing signature is reported as such even when there is no key.
  if (relayPublicKey == nullptr) {
    return rscError;
  }
  const auto message = registrationSignedMessage(clientToken, serverToken, keyingMaterial);
  std::string error;
  if (Crypto::verifySignature(message.data(), message.size(), relayPublicKey, signature, signatureLength, error)) {
    return rscVerified;
  }
  // An empty error is taken as a signature that does not match, any text in it as a check that
  // could not run.
  return error.empty() ? rscMismatch : rscError;
}

PeerAuthResult_t makePeerAuthAnswer(const std::string& material, const std::string& certificate,
                                    const std::string& certificateKey, PeerAuthAnswer_t& answer,
                                    std::string& error) {
  if (material.empty()) {
    return parNoMaterial;
  }
  uint8_t* signature = nullptr;
  size_t signatureLength = 0;
  if (!Crypto::signUsingCertificateFromBuffers(reinterpret_cast<const uint8_t*>(material.data()), material.size(),
                                               certificate.c_str(), certificateKey.c_str(), &signature,
                                               &signatureLength, error)) {
    return parSignFailed;
  }
  // Takes ownership at once, so the array is freed even if the string work below throws.
  std::unique_ptr<uint8_t[]> owned(signature);
  answer.sig = Utils::bytesToHexString(owned.get(), signatureLength);
  answer.cert = certificate;
  // Works on the answer's copy; the caller's certificate text stays unchanged.
  Crypto::finalizeCertPem(answer.cert, Crypto::poApplication);
  return parAnswered;
}

}  // namespace ProtocolUtils
