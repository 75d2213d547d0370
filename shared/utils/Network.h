// Network interfaces, address texts and socket addresses. Free functions that
// keep no state: every call reads the system's interface list anew, so a
// caller follows address changes at its next call.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace Utils {

// One address of one interface.
struct NetworkInterfaceInfo {
  char name[256] = {};          // the system's name (eth0, lo, ...)
  char friendlyName[256] = {};  // display name from the prefix table, else empty
  char description[256] = {};   // interface type; empty on this platform
  int family = 0;               // AF_INET, AF_INET6, the link-level family, 0 without address
  char address[128] = {};       // numeric text for AF_INET/AF_INET6 (with "%zone" when scoped), else empty
  bool available = false;       // up and running
  bool loopback = false;
  bool supportsMulticast = false;
  char hardwareAddress[128] = {};  // always empty
};

// Address cast types returned by ipCastType.
enum IpCastType_t { kNotAnAddress = 0, kIpv4Unicast = 1, kIpv4Multicast = 2, kIpv6Unicast = 3, kIpv6Multicast = 4 };

// The first prefix-table row whose prefix begins the name gives "Friendly rest"
// (or "Friendly" when the name equals the prefix); "" when no row matches.
std::string friendlyNameForInterface(const char* name);

// Every interface address with its friendly name; empty when the list cannot be read.
std::vector<NetworkInterfaceInfo> getNics();

// The first entry of the family that is available, not loopback and supports
// multicast; false (out untouched) when there is none.
bool getFirstViableNic(NetworkInterfaceInfo& out, int family);
bool getFirstViableNic(const std::vector<NetworkInterfaceInfo>& nics, NetworkInterfaceInfo& out, int family);

// The first entry of the family whose system name equals the name.
bool getNicByName(const char* name, int family, NetworkInterfaceInfo& out);

// The address of the first entry of the family whose name or friendly name
// equals the name and that has an address. A null or empty name matches
// nothing, so an unconfigured name never picks an arbitrary interface.
bool getFirstIpForNicByName(const char* name, int family, std::string& out);
bool getFirstIpForNicByName(const std::vector<NetworkInterfaceInfo>& nics, const char* name, int family,
                            std::string& out);

// Whether a UDP socket of the family binds to the interface's address (or to
// the family's loopback address when no interface is named).
bool isIpFamilyAvailableOnInterface(int family, const char* nicName);

// The host name, empty when it cannot be read.
std::string getHostName();

// "a.b.c.d:port" for IPv4, "address.port" for any other family.
std::string describeAddressAndPort(const sockaddr_storage* address);
// The connected peer in the same form; empty without a peer.
std::string getSocketPeerAddressAndPort(int socket);
// AF_INET or AF_INET6 from the length of the socket's local address, else 0.
int getSocketFamily(int socket);

// AF_INET or AF_INET6 for a literal of that family, -1 for anything else.
int ipAddressFamily(const char* text);
bool isIpv4Address(const char* text);
bool isIpv6Address(const char* text);
bool isIpAddress(const char* text);
int ipCastType(const char* text);
// "127.0.0.1", "::1", or null for another family.
const char* localHostIp(int family);

// How long makeIpDestination waits for a host name to resolve.
constexpr int kHostNameResolutionLimitMs = 2500;

// Fills destination (at least 28 bytes) with the socket address of host and
// port and returns its length (16 or 28), or -1. A host name is resolved with
// a time limit of kHostNameResolutionLimitMs; preferredFamily (AF_INET or
// AF_INET6, 0 for either) picks among its addresses.
int makeIpDestination(const char* host, int port, void* destination, int preferredFamily);
// The same with the text's family given: AF_INET or AF_INET6 parse the text in
// that family without resolving; any other family resolves it as a host name.
int makeIpDestination(int family, const char* host, int port, void* destination, int preferredFamily);

}  // namespace Utils
