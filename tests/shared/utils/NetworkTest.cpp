/*
 * Tests how network interfaces are listed and chosen, how address text is classified, and how text
 * becomes a socket address. Selection rules are tested on made-up interface lists, so the result
 * does not depend on the machine, and a few checks then use the real list, where only the loopback
 * interface is relied on. Socket addresses are built by makeIpDestination, whose result is the
 * length of the address or -1, and are turned back into text to check them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "shared/utils/AddressResolver.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"

namespace {

// Builds one list entry and derives the friendly name with the function under test, so an
// interface without a known prefix gets an empty one. The copies stop one byte short of each
// array, so the terminator relies on the struct starting out zeroed.
Utils::NetworkInterfaceInfo makeNic(const char* name, int family, const char* address, bool available,
                                    bool loopback, bool multicast) {
  Utils::NetworkInterfaceInfo nic;
  strncpy(nic.name, name, sizeof(nic.name) - 1);
  const std::string friendly = Utils::friendlyNameForInterface(name);
  strncpy(nic.friendlyName, friendly.c_str(), sizeof(nic.friendlyName) - 1);
  nic.family = family;
  strncpy(nic.address, address, sizeof(nic.address) - 1);
  nic.available = available;
  nic.loopback = loopback;
  nic.supportsMulticast = multicast;
  return nic;
}

TEST(NetworkInterfaces, FriendlyNamesFollowThePrefixTableInOrder) {
  // The prefix is replaced and the rest of the name is kept: ens33 loses ens, while enp0s3 matches
  // only en and keeps p0s3. Longer prefixes must come first, or rmnet_data0 would be taken for
  // rmnet. Matching is case-sensitive, so Lo0 has no friendly name.
  const struct {
    const char* name;
    const char* friendly;
  } cases[] = {
      {"lo0", "Local Loopback 0"}, {"lo", "Local Loopback"},     {"ppp", "PPP"},
      {"xyz0", ""},                {"rmnet_data0", "Bridge 0"},  {"rmnet0", "Cellular/USB 0"},
      {"utun3", "PLIP 3"},         {"tun0", "Tunnel 0"},         {"en0", "Ethernet 0"},
      {"eth0", "Ethernet 0"},      {"ens33", "Ethernet 33"},     {"enp0s3", "Ethernet p0s3"},
      {"bridge100", "Bridge 100"}, {"docker0", ""},              {"Lo0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::friendlyNameForInterface(c.name), c.friendly) << c.name;
  }
  EXPECT_EQ(Utils::friendlyNameForInterface(nullptr), "");
}

TEST(NetworkInterfaces, SystemListHasLoopbackWithFriendlyName) {
  bool sawV4 = false;
  bool sawLinkEntry = false;
  // An interface appears once per address and once more for its link layer, so lo is expected
  // several times. The link entry has no address text. IPv6 may be disabled on the machine and is
  // therefore not required.
  for (const Utils::NetworkInterfaceInfo& nic : Utils::getNics()) {
    if (strcmp(nic.name, "lo") != 0) {
      continue;
    }
    EXPECT_STREQ(nic.friendlyName, "Local Loopback");
    EXPECT_TRUE(nic.loopback);
    EXPECT_STREQ(nic.hardwareAddress, "");
    if (nic.family == AF_INET) {
      sawV4 = true;
      EXPECT_STREQ(nic.address, "127.0.0.1");
    } else if (nic.family != AF_INET6) {
      sawLinkEntry = true;
      EXPECT_STREQ(nic.address, "");
    }
  }
  EXPECT_TRUE(sawV4);
  EXPECT_TRUE(sawLinkEntry);

  Utils::NetworkInterfaceInfo lo;
  ASSERT_TRUE(Utils::getNicByName("lo", AF_INET, lo));
  EXPECT_STREQ(lo.address, "127.0.0.1");
  // This lookup takes the system name only, unlike getFirstIpForNicByName, which accepts both
  // names.
  EXPECT_FALSE(Utils::getNicByName("Local Loopback", AF_INET, lo));
}

TEST(NetworkInterfaces, AddressByNameAcceptsBothNamesAndSkipsEntriesWithoutAddress) {
  // The order matters: docker0 comes first, so a lookup that compares an empty name with empty
  // friendly names would return it. The link entry of eth0 precedes its addresses to show that the
  // search goes on past it.
  const std::vector<Utils::NetworkInterfaceInfo> nics = {
      makeNic("docker0", AF_INET, "172.17.0.1", true, false, true),  // no friendly name
      makeNic("eth0", AF_PACKET, "", true, false, true),
      makeNic("eth0", AF_INET6, "fe80::1%eth0", true, false, true),
      makeNic("eth0", AF_INET, "10.0.0.5", true, false, true),
  };
  const struct {
    const char* name;
    int family;
    bool found;
    const char* address;
  } cases[] = {
      {"eth0", AF_INET, true, "10.0.0.5"},
      {"Ethernet 0", AF_INET, true, "10.0.0.5"},
      {"eth0", AF_INET6, true, "fe80::1%eth0"},
      {"eth0", AF_PACKET, false, ""},
      {"", AF_INET, false, ""},  // must not pick docker0, whose friendly name is also empty
      {nullptr, AF_INET, false, ""},
      {"Ethernet", AF_INET, false, ""},
  };
  for (const auto& c : cases) {
    // The marker shows that a failed lookup leaves the caller's string alone.
    std::string out = "untouched";
    EXPECT_EQ(Utils::getFirstIpForNicByName(nics, c.name, c.family, out), c.found) << (c.name ? c.name : "null");
    EXPECT_EQ(out, c.found ? c.address : "untouched");
  }

  std::string address;
  // The form without a list works on the interfaces of the running system.
  ASSERT_TRUE(Utils::getFirstIpForNicByName("Local Loopback", AF_INET, address));
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_FALSE(Utils::getFirstIpForNicByName("", AF_INET, address));
}

TEST(NetworkInterfaces, FirstViableNicSkipsLoopbackDownAndNonMulticast) {
  // The first three entries each miss one condition: lo is loopback, eth0 is down and eth1 has no
  // multicast. The entry eth2 has the wrong family for IPv4, so eth3 is the first match there.
  const std::vector<Utils::NetworkInterfaceInfo> nics = {
      makeNic("lo", AF_INET, "127.0.0.1", true, true, true),
      makeNic("eth0", AF_INET, "10.0.0.1", false, false, true),
      makeNic("eth1", AF_INET, "10.0.0.2", true, false, false),
      makeNic("eth2", AF_INET6, "fd00::3", true, false, true),
      makeNic("eth3", AF_INET, "10.0.0.4", true, false, true),
  };
  Utils::NetworkInterfaceInfo out;
  ASSERT_TRUE(Utils::getFirstViableNic(nics, out, AF_INET));
  EXPECT_STREQ(out.name, "eth3");
  ASSERT_TRUE(Utils::getFirstViableNic(nics, out, AF_INET6));
  EXPECT_STREQ(out.name, "eth2");

  Utils::NetworkInterfaceInfo untouched;
  strcpy(untouched.name, "marker");
  // Only the three unsuitable entries are passed, so nothing matches and the output must keep its
  // marker.
  EXPECT_FALSE(Utils::getFirstViableNic({nics[0], nics[1], nics[2]}, untouched, AF_INET));
  EXPECT_STREQ(untouched.name, "marker");
}

TEST(NetworkInterfaces, FamilyAvailability) {
  EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET, "lo"));
  EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET, "Local Loopback"));
  // A null name is not an error but asks without naming an interface.
  EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET, nullptr));
  EXPECT_FALSE(Utils::isIpFamilyAvailableOnInterface(AF_INET, "no-such-nic0"));
}

TEST(AddressText, CastTypesAndFamilies) {
  const struct {
    const char* text;
    int cast;
    int family;
  } cases[] = {
      {"192.168.1.10", 1, AF_INET},     {"239.255.255.250", 2, AF_INET}, {"224.0.0.1", 2, AF_INET},
      {"240.0.0.1", 1, AF_INET},        {"223.255.255.255", 1, AF_INET}, {"255.255.255.255", 1, AF_INET},
      {"fe80::1", 3, AF_INET6},         {"::1", 3, AF_INET6},            {"ff02::1", 4, AF_INET6},
      {"host", 0, -1},                  {"", 0, -1},                     {"10.1.2", 0, -1},
      {"fe80::1%lo", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::ipCastType(c.text), c.cast) << c.text;
    EXPECT_EQ(Utils::ipAddressFamily(c.text), c.family) << c.text;
    EXPECT_EQ(Utils::isIpAddress(c.text), c.family != -1) << c.text;
    EXPECT_EQ(Utils::isIpv4Address(c.text), c.family == AF_INET) << c.text;
    EXPECT_EQ(Utils::isIpv6Address(c.text), c.family == AF_INET6) << c.text;
  }
  EXPECT_EQ(Utils::ipCastType(nullptr), 0);
  EXPECT_EQ(Utils::ipAddressFamily(nullptr), -1);
  EXPECT_STREQ(Utils::localHostIp(AF_INET), "127.0.0.1");
  EXPECT_STREQ(Utils::localHostIp(AF_INET6), "::1");
  // Other families have no loopback text, so a caller must be ready for null.
  EXPECT_EQ(Utils::localHostIp(AF_UNIX), nullptr);
}

TEST(AddressText, DescribeAddressAndPortUsesDotForIpv6) {
  sockaddr_storage storage;
  // The results 16 and 28 are the sizes of sockaddr_in and sockaddr_in6, ready to be passed to
  // bind or sendto. A family of 0 leaves the choice to the text.
  ASSERT_EQ(Utils::makeIpDestination("10.1.2.3", 5000, &storage, 0), 16);
  EXPECT_EQ(Utils::describeAddressAndPort(&storage), "10.1.2.3:5000");
  ASSERT_EQ(Utils::makeIpDestination("fe80::1", 1900, &storage, 0), 28);
  // IPv6 text already contains colons, so a colon before the port would be ambiguous.
  EXPECT_EQ(Utils::describeAddressAndPort(&storage), "fe80::1.1900");
}

TEST(SocketAddresses, PeerAndFamilyOfSockets) {
  const int v4 = socket(AF_INET, SOCK_DGRAM, 0);
  const int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(v4, 0);
  ASSERT_GE(v6, 0);
  EXPECT_EQ(Utils::getSocketFamily(v4), AF_INET);
  EXPECT_EQ(Utils::getSocketFamily(v6), AF_INET6);
  EXPECT_EQ(Utils::getSocketFamily(-1), 0);
  // A socket that is not connected has no peer, which gives an empty string.
  EXPECT_EQ(Utils::getSocketPeerAddressAndPort(v4), "");

  sockaddr_storage peer;
  ASSERT_EQ(Utils::makeIpDestination("127.0.0.1", 9, &peer, 0), 16);
  // Connecting a datagram socket sends nothing and only records the peer, so no one has to listen
  // on port 9.
  ASSERT_EQ(connect(v4, reinterpret_cast<sockaddr*>(&peer), sizeof(sockaddr_in)), 0);
  EXPECT_EQ(Utils::getSocketPeerAddressAndPort(v4), "127.0.0.1:9");
  close(v4);
  close(v6);
  EXPECT_FALSE(Utils::getHostName().empty());
}

TEST(Destinations, LiteralsFillSocketAddresses) {
  unsigned char destination[28];
  // The fill pattern makes bytes that were not written visible. Without it the zero check on the
  // padding below could pass by luck.
  memset(destination, 0xAA, sizeof(destination));
  ASSERT_EQ(Utils::makeIpDestination("10.1.2.3", 5000, destination, 0), 16);
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(destination);
  EXPECT_EQ(v4->sin_family, AF_INET);
  // Port 5000 is 0x1388, and network order puts the high byte first.
  EXPECT_EQ(destination[2], 0x13);
  EXPECT_EQ(destination[3], 0x88);
  EXPECT_EQ(v4->sin_addr.s_addr, inet_addr("10.1.2.3"));
  // Bytes 8 to 15 are the unused tail of sockaddr_in, after the family, port and address.
  for (int i = 8; i < 16; ++i) {
    EXPECT_EQ(destination[i], 0) << i;
  }

  ASSERT_EQ(Utils::makeIpDestination("ff02::1", 1900, destination, 0), 28);
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(destination);
  EXPECT_EQ(v6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(v6->sin6_port), 1900);
  EXPECT_EQ(v6->sin6_scope_id, 0u);
  EXPECT_EQ(v6->sin6_addr.s6_addr[0], 0xFF);
}

TEST(Destinations, HostNamesResolveOrFailWithTheErrorLine) {
  CapturingLogger logger;
  const ScopedLogger installed(&logger);
  sockaddr_storage destination;
  // The family is fixed because localhost can also resolve to ::1, which would give 28.
  ASSERT_EQ(Utils::makeIpDestination("localhost", 80, &destination, AF_INET), 16);
  EXPECT_EQ(Utils::describeAddressAndPort(&destination), "127.0.0.1:80");

  // The top-level name invalid is reserved and does not resolve. The clock checks that the failure
  // arrives within the limit for lookups, since a slow name server could otherwise hold up the
  // caller.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Utils::makeIpDestination("no-such-host.invalid", 80, &destination, 0), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(Utils::kHostNameResolutionLimitMs));
  EXPECT_TRUE(logger.contains(ILogger::error, "IP", "failed to resolve address 'no-such-host.invalid'"));

  // A family that does not fit the text fails rather than yield a zero address.
  EXPECT_EQ(Utils::makeIpDestination(AF_INET, "::1", 80, &destination, 0), -1);
  EXPECT_EQ(Utils::makeIpDestination("", 80, &destination, 0), -1);
}

}  // namespace
