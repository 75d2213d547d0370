/*
 * Builds group documents as JSON text and turns such text back into a configuration object. The
 * datagram kinds share one skeleton, to which audio adds its encoder section; the relay kind is
 * written out separately because it has no rx or tx.
 */
#include "GroupFixtures.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace GroupFixtures {

using nlohmann::json;

static json datagramGroup(uint32_t type, const std::string& id, const std::string& address, int32_t port) {
  // One endpoint serves as both rx and tx, so the group sends to the address it listens on.
  const json endpoint = {{"address", address}, {"port", port}};
  return json{{"type", type}, {"id", id}, {"name", id}, {"interfaceName", "lo"}, {"rx", endpoint}, {"tx", endpoint}};
}

std::string audioGroup(const std::string& id, const std::string& address, int32_t port) {
  json group = datagramGroup(ConfigurationObjects::Group::gtAudio, id, address, port);
  group["txAudio"] = json::object();
  return group.dump();
}

std::string presenceGroup(const std::string& id, const std::string& address, int32_t port) {
  return datagramGroup(ConfigurationObjects::Group::gtPresence, id, address, port).dump();
}

std::string rawGroup(const std::string& id, const std::string& address, int32_t port) {
  return datagramGroup(ConfigurationObjects::Group::gtRaw, id, address, port).dump();
}

std::string relayGroup(const std::string& id, const std::string& relayHost, int32_t relayPort) {
  return json{{"type", ConfigurationObjects::Group::gtAudio},
              {"id", id},
              {"name", id},
              {"interfaceName", "lo"},
              {"txAudio", json::object()},
              {"nexposts", json::array({{{"host", {{"address", relayHost}, {"port", relayPort}}}}})}}
      .dump();
}

ConfigurationObjects::Group read(const std::string& text) {
  ConfigurationObjects::Group group;
  // EXPECT_TRUE does not stop the test: after a refusal the group is still returned, as
  // deserialize left it.
  EXPECT_TRUE(group.deserialize(text.c_str())) << "fixture refused: " << text;
  return group;
}

}  // namespace GroupFixtures
