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
#include "engine/rtp/BlobDatagrams.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Bytes = std::vector<uint8_t>;

constexpr const char* kDevice = "capture";

// One group of a kind on an application transport that keeps what is sent.
class Rig {
 public:
  explicit Rig(Doc::Type_t kind, const std::function<void(Doc&)>& edit = nullptr, bool joinIt = true) {
    engine.registerNetworkDevice(kDevice);
    const std::string id = "G" + std::to_string(kind);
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
    engine.run([this] { group->leave(false); });
    engine.releaseGroup(group);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool call(const std::function<bool(Group*)>& operation) {
    bool result = false;
    engine.run([&] { result = operation(group); });
    return result;
  }
  std::vector<Bytes> sent() {
    FakeDatagramConnection* const connection = engine.fakeConnection(Group::kMainContext);
    return connection != nullptr ? connection->sentDatagrams() : std::vector<Bytes>{};
  }
  Bytes decrypt(const Bytes& datagram) {
    Bytes out(datagram.size());
    out.resize(group->getDecryptor()->transform(datagram.data(), datagram.size(), 0, out.data()));
    return out;
  }
  // Names of the sent and failed events raised so far.
  std::vector<std::string> dataEvents() {
    std::vector<std::string> names;
    for (const std::string& name : engine.recorder.names()) {
      if (name.find("Sen") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  FakeGroupEngine engine;
  Group* group = nullptr;
};

TEST(GroupDataOutTest, RtpHandlersAreASetOfAudioGroups) {
  Rig audio(Doc::gtAudio, nullptr, false);
  audio.call([](Group* g) {
    EXPECT_TRUE(g->registerRtpHandler(100));
    EXPECT_TRUE(g->registerRtpHandler(100));
    EXPECT_TRUE(g->registerRtpHandler(101));
    EXPECT_TRUE(g->unregisterRtpHandler(100));
    EXPECT_TRUE(g->unregisterRtpHandler(102));
    EXPECT_FALSE(g->isRtpHandlerRegistered(100));
    EXPECT_TRUE(g->isRtpHandlerRegistered(101));
    return true;
  });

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
  EXPECT_EQ(log.count(ILogger::warning, "Group", "failed to register payload id - not an audio group"), 2u);
  EXPECT_EQ(log.count(ILogger::warning, "Group", "failed to unregister payload id - not an audio group"), 2u);
}

}  // namespace
