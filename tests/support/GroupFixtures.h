// Ready-made group documents for tests: each is valid as it stands and takes
// the addresses a test picked (multicast 239.x.y.z on "lo", per-run ports).
//
//   Group g = GroupFixtures::read(GroupFixtures::audioGroup("G1", "239.9.9.9", port));
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/Group.h"

namespace GroupFixtures {

// An audio group sending and receiving on address:port over "lo", with
// "txAudio": {} (Opus 8000: a group without "txAudio" has no encoder).
std::string audioGroup(const std::string& id, const std::string& address, int32_t port);
std::string presenceGroup(const std::string& id, const std::string& address, int32_t port);
std::string rawGroup(const std::string& id, const std::string& address, int32_t port);
// An audio group that reaches its peers through one relay at host:port.
std::string relayGroup(const std::string& id, const std::string& relayHost, int32_t relayPort);

// The document of a fixture text; fails the running test when it is refused.
ConfigurationObjects::Group read(const std::string& text);

}  // namespace GroupFixtures
