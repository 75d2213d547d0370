// A joined, connected group over real UDP on "lo" whose datagrams a test
// hands straight to its receive path (as its reader thread would), and the
// datagrams the receive tests send: RTP with a talker header, blobs,
// transmit-begin notifications and RTCP compounds.
//
//   GroupReceiveHarness h;
//   Group* g = h.joined(Doc::gtAudio, [](nlohmann::json& doc) { doc["allowLoopback"] = true; });
//   h.deliver(g, GroupReceiveFixtures::rtp(1, 0x1234));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FakeGroupEngine.h"
#include "GroupFixtures.h"
#include "InboundRtpFixtures.h"
#include "engine/groups/Group.h"
#include "engine/rtp/BlobDatagrams.h"
#include "shared/memory/ReferencedBuffer.h"
#include "../shared/net/UdpTestDoubles.h"

namespace GroupReceiveFixtures {

using Bytes = std::vector<uint8_t>;
using Doc = ConfigurationObjects::Group;

constexpr uint8_t kUlaw = 0;  // built in: decodes without a module
constexpr size_t kUlawBytes = 160;

// A talker header with alias and priority (and what else the test sets).
inline InboundRtpFixtures::TalkerHeader_t talker(const char* alias, uint8_t priority, uint16_t flags = 0) {
  InboundRtpFixtures::TalkerHeader_t header;
  header.flags = flags;
  header.priority = priority;
  header.content = RtpUtils::kContentAlias;
  header.alias = Group::aliasFromString(alias);
  return header;
}

// 20 ms of G.711 from ssrc, with a talker header when one is given.
inline Bytes rtp(uint16_t sequence, uint32_t ssrc, const InboundRtpFixtures::TalkerHeader_t* header = nullptr,
                 uint8_t payloadType = kUlaw, size_t payloadBytes = kUlawBytes) {
  return InboundRtpFixtures::datagram(sequence, static_cast<uint32_t>(sequence) * 160, Bytes(payloadBytes, 0x55),
                                      payloadType, false, header, ssrc);
}

inline Bytes audioBlob(uint8_t blobPayloadType, const _HalvexNodeId_t& target, const Bytes& data) {
  BlobDatagrams::BlobHeader_t header;
  header.payloadType = blobPayloadType;
  header.target = target;
  ConfigurationObjects::RtpHeader rtpHeader;
  rtpHeader.pt = Doc::DEFAULT_BLOB_RTP_PAYLOAD_TYPE;
  rtpHeader.ssrc = 0x0B10B;
  RtpPacket packet;
  EXPECT_TRUE(BlobDatagrams::buildAudioGroupBlob(&packet, header, rtpHeader, data.data(), data.size()));
  return Bytes(packet.getBuffer(), packet.getBuffer() + packet.getSize());
}

// A transmit-begin notification for ssrc whose talker header part has
// exactly headerBytes bytes (any length, so that refused ones can be made).
inline Bytes txBeginNotification(uint32_t ssrc, size_t headerBytes) {
  Bytes data = {0x00, 0x01, static_cast<uint8_t>((headerBytes + 6) >> 8), static_cast<uint8_t>(headerBytes + 6),
                static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
                static_cast<uint8_t>(ssrc), 0x00, kUlaw};
  uint8_t body[64] = {};
  const _HalvexAlias_t alias = Group::aliasFromString("notified");
  _HalvexNodeId_t node{};
  node.bytes[0] = 0x42;
  const size_t built = RtpUtils::buildHalvexHeader(RtpUtils::kFlagBeginningOfTransmission, 3, 0x0F, body, &alias,
                                                   &node, 0, 77);
  EXPECT_EQ(built, RtpUtils::kMaxTalkerHeaderBytes);
  data.insert(data.end(), body, body + std::min(headerBytes, built));
  data.resize(data.size() + (headerBytes > built ? headerBytes - built : 0), 0);
  return audioBlob(BlobDatagrams::kTransmitBeginPayloadType, _HalvexNodeId_t{}, data);
}

// RTCP: a sender report with no report blocks, then an SDES packet with one
// CNAME item for ssrc.
inline Bytes rtcpSrSdes(uint32_t ssrc, const std::string& cname) {
  auto u32 = [](Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  Bytes out = {0x80, 200, 0x00, 0x06};
  u32(out, ssrc);
  out.resize(out.size() + 20, 0);
  Bytes sdes = {0x81, 202, 0, 0};
  u32(sdes, ssrc);
  sdes.push_back(1);
  sdes.push_back(static_cast<uint8_t>(cname.size()));
  sdes.insert(sdes.end(), cname.begin(), cname.end());
  sdes.push_back(0);
  while (sdes.size() % 4 != 0) sdes.push_back(0);
  sdes[3] = static_cast<uint8_t>(sdes.size() / 4 - 1);
  out.insert(out.end(), sdes.begin(), sdes.end());
  return out;
}

}  // namespace GroupReceiveFixtures

class GroupReceiveHarness {
 public:
  using Doc = ConfigurationObjects::Group;
  using Tweak = std::function<void(nlohmann::json&)>;
  // For what the engine, not the text, puts in a document.
  using Edit = std::function<void(Doc&)>;

  GroupReceiveHarness() { engine.useBuiltInRtpMap(); }
  ~GroupReceiveHarness() {
    for (Group* group : m_groups) {
      engine.run([group] { group->leave(false); });
      engine.releaseGroup(group);
    }
  }

  // Configured, joined and connected; the events so far are cleared.
  Group* joined(Doc::Type_t kind, const Tweak& tweak = {}, const Edit& edit = {}) {
    Group* group = configured(kind, tweak, edit);
    bool result = false;
    engine.run([&] { result = group->join(); });
    EXPECT_TRUE(result);
    EXPECT_TRUE(engine.recorder.waitFor("onGroupConnected"));
    engine.drain();
    engine.recorder.clear();
    return group;
  }

  Group* configured(Doc::Type_t kind, const Tweak& tweak = {}, const Edit& edit = {}) {
    const std::string id = "R" + std::to_string(++m_salt);
    const int port = freeUdpPort();
    const std::string address = testGroup(m_salt + 40);
    std::string text = kind == Doc::gtPresence ? GroupFixtures::presenceGroup(id, address, port)
                       : kind == Doc::gtRaw    ? GroupFixtures::rawGroup(id, address, port)
                                               : GroupFixtures::audioGroup(id, address, port);
    nlohmann::json doc = nlohmann::json::parse(text);
    if (tweak) tweak(doc);
    Doc document = GroupFixtures::read(doc.dump());
    if (edit) edit(document);
    Group* group = engine.makeGroup(id);
    m_groups.push_back(group);
    Group::CreationStatus_t status;
    engine.run([&] { EXPECT_TRUE(group->configure(&document, &status)); });
    return group;
  }

  // As the reader thread hands a datagram over; waits for its task.
  void deliver(Group* group, const std::vector<uint8_t>& bytes, uint64_t ctx = 0) {
    arrive(group, bytes, ctx);
    engine.drain();
  }
  void arrive(Group* group, const std::vector<uint8_t>& bytes, uint64_t ctx = 0) {
    ReferencedBuffer* buffer = engine.allocateInboundReferencedBuffer(bytes.empty() ? nullptr : bytes.data(),
                                                                       bytes.size());
    ASSERT_NE(buffer, nullptr);
    group->onPacketReceived(ctx, buffer);
  }

  // Read on the engine queue, where the group's state lives.
  template <typename T>
  T read(const std::function<T()>& reader) {
    T value{};
    engine.run([&] { value = reader(); });
    return value;
  }

  FakeGroupEngine engine;

 private:
  std::vector<Group*> m_groups;
  int m_salt = 0;
};
