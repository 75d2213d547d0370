/*
 * Looks up network interfaces, classifies address texts and builds socket addresses. Interface
 * queries start from getNics, which takes the platform's list and adds friendly names; the
 * overloads that accept a list let a caller run several lookups on one snapshot. Text checks rest
 * on inet_pton, so only numeric literals pass. makeIpDestination uses those checks to choose
 * between parsing a literal and waiting for a host name to resolve, which can block the calling
 * thread up to the time limit.
 */
#include "shared/utils/Network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "shared/utils/NetworkInterfaces.h"
#include "shared/utils/AddressResolver.h"
#include "shared/log/Logger.h"

namespace Utils {

namespace {

struct FriendlyPrefix {
  const char* prefix;
  const char* friendlyName;
};

// Tried in order: longer prefixes come before the shorter ones they begin with.
constexpr FriendlyPrefix kFriendlyPrefixes[] = {
    {"rmnet_data", "Bridge"},
    {"rmnet_ipa", "rmnet_ipa"},
    {"bridge", "Bridge"},
    {"ip_vti", "ip_vti"},
    {"ip6tnl", "ip6tnl"},
    {"vmnet", "Virtual Net"},
    {"dummy", "Dummy Interface"},
    {"rmnet", "Cellular/USB"},
    {"swlan", "Secure Wireless LAN"},
    {"wlan", "Wi-Fi"},
    {"plip", "PLIP"},
    {"awdl", "AirDrop"},
    {"utun", "PLIP"},
    {"epdg", "ePDG"},
    {"p2p", "Peer-to-Peer"},
    {"ppp", "PPP"},
    {"eth", "Ethernet"},
    {"ens", "Ethernet"},
    {"tun", "Tunnel"},
    {"stf", "Six-to-Four"},
    {"gif", "Generic Tunnel"},
    {"EHC", "Enhanced Host Controller"},
    {"XHC", "Extended Host Controller"},
    {"lo", "Local Loopback"},
    {"en", "Ethernet"},
    {"tr", "Token Ring"},
    {"sl", "SLIP"},
    {"ax", "AX.25"},
    {"fw", "Firewire"},
    {"zt", "ZeroTier One"},
};

// The size must be at least 1, since size - 1 would wrap at 0. Longer text is cut: a 256-byte
// field keeps 255 bytes and the terminating NUL.
void copyText(char* target, size_t size, const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  memcpy(target, text.data(), length);
  target[length] = '\0';
}

bool parsesAs(int family, const char* text) {
  if (text == nullptr) {
    return false;
  }
  // An in6_addr has 16 bytes, so it also holds the 4 bytes written for AF_INET. The result is
  // compared with 1 because inet_pton returns 0 for bad text and -1 for an unknown family.
  in6_addr scratch;
  return inet_pton(family, text, &scratch) == 1;
}

// The first resolved address of AF_INET/AF_INET6 matching the preferred family
// (any when 0), as numeric text; the family, or -1 when none came in time.
int resolveHostName(const char* host, int preferredFamily, std::string& addressText) {
  std::vector<int> families;
  if (preferredFamily == AF_INET || preferredFamily == AF_INET6) {
    families.push_back(preferredFamily);
  } else {
    families = {AF_INET, AF_INET6};
  }
  // The resolver is reference counted: it is created on the heap and given up with releaseRef, not
  // deleted, and its results are read before that.
  AsyncAddressResolver* resolver = new AsyncAddressResolver(host, &families);
  int family = -1;
  if (resolver->start() && resolver->waitForResult(kHostNameResolutionLimitMs) == AsyncAddressResolver::kResolved) {
    for (const sockaddr_storage& address : resolver->getResults()) {
      const int candidate = address.ss_family;
      // Results keep the resolver's order. A preferred family other than 0, AF_INET or AF_INET6
      // still asks for both families but then matches no result, so the answer is -1.
      if ((candidate != AF_INET && candidate != AF_INET6) || (preferredFamily != 0 && candidate != preferredFamily)) {
        continue;
      }
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = candidate == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
      if (inet_ntop(candidate, raw, text, sizeof(text)) != nullptr) {
        addressText = text;
        family = candidate;
      }
      // Only the first matching address is tried; if it cannot be written as text, the family
      // stays -1 and later results are not looked at.
      break;
    }
  }
  // Reached on success, failed start and timeout alike, so the reference taken above is given back
  // on each path.
  resolver->releaseRef();
  return family;
}

}  // namespace

std::string friendlyNameForInterface(const char* name) {
  if (name == nullptr) {
    return "";
  }
  // The first match wins, so order in the table matters: "rmnet_data3" meets "rmnet_data" first
  // and becomes "Bridge 3". Were "rmnet" placed earlier, the name would become "Cellular/USB
  // _data3".
  for (const FriendlyPrefix& row : kFriendlyPrefixes) {
    const size_t length = strlen(row.prefix);
    if (strncmp(name, row.prefix, length) != 0) {
      continue;
    }
    if (name[length] == '\0') {
      return row.friendlyName;
    }
    // What follows the prefix is kept, which tells interfaces of one kind apart: "wlan0" becomes
    // "Wi-Fi 0" and "wlan1" becomes "Wi-Fi 1".
    return std::string(row.friendlyName) + " " + (name + length);
  }
  return "";
}

std::vector<NetworkInterfaceInfo> getNics() {
  std::vector<NetworkInterfaceInfo> nics;
  // On failure an empty list is returned rather than nics, so entries added before the failure are
  // not passed on.
  if (!PlatformNetwork::listInterfaceAddresses(nics)) {
    return {};
  }
  for (NetworkInterfaceInfo& nic : nics) {
    copyText(nic.friendlyName, sizeof(nic.friendlyName), friendlyNameForInterface(nic.name));
  }
  return nics;
}

bool getFirstViableNic(const std::vector<NetworkInterfaceInfo>& nics, NetworkInterfaceInfo& out, int family) {
  for (const NetworkInterfaceInfo& nic : nics) {
    // The list holds one entry per address, so the family has to match on the same entry as the
    // flags. Among several fitting entries the system's order decides.
    if (nic.family == family && nic.available && !nic.loopback && nic.supportsMulticast) {
      out = nic;
      return true;
    }
  }
  return false;
}

bool getFirstViableNic(NetworkInterfaceInfo& out, int family) { return getFirstViableNic(getNics(), out, family); }

bool getNicByName(const char* name, int family, NetworkInterfaceInfo& out) {
  if (name == nullptr) {
    return false;
  }
  for (const NetworkInterfaceInfo& nic : getNics()) {
    if (nic.family == family && strcmp(nic.name, name) == 0) {
      // Copied out because the list from getNics lives only as long as this loop.
      out = nic;
      return true;
    }
  }
  return false;
}

bool getFirstIpForNicByName(const std::vector<NetworkInterfaceInfo>& nics, const char* name, int family,
                            std::string& out) {
  if (name == nullptr || name[0] == '\0') {
    return false;
  }
  for (const NetworkInterfaceInfo& nic : nics) {
    // Entries without an address are passed over, so a later entry of the same interface can still
    // answer. Either form of the name works, "wlan0" or "Wi-Fi 0".
    if (nic.family == family && nic.address[0] != '\0' &&
        (strcmp(nic.name, name) == 0 || strcmp(nic.friendlyName, name) == 0)) {
      out = nic.address;
      return true;
    }
  }
  return false;
}

bool getFirstIpForNicByName(const char* name, int family, std::string& out) {
  return getFirstIpForNicByName(getNics(), name, family, out);
}

// Tests by doing: it opens a datagram socket, binds it and closes it again. A named interface
// without an address of the family fails before a socket is opened.
bool isIpFamilyAvailableOnInterface(int family, const char* nicName) {
  std::string address;
  if (nicName != nullptr && nicName[0] != '\0') {
    if (!getFirstIpForNicByName(nicName, family, address)) {
      return false;
    }
  } else {
    // Any family other than AF_INET is handled as IPv6 here and in the choice of socket family
    // below, so the two agree.
    address = family == AF_INET ? "127.0.0.1" : "::1";
  }
  const int socketFamily = family == AF_INET ? AF_INET : AF_INET6;
  const int sock = socket(socketFamily, SOCK_DGRAM, 0);
  if (sock < 0) {
    return false;
  }
  sockaddr_storage local;
  // Zeroing leaves the port at 0, so the system picks a free one and the bind cannot fail because
  // some fixed port is taken.
  memset(&local, 0, sizeof(local));
  socklen_t length = 0;
  bool parsed = false;
  if (socketFamily == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
    v4->sin_family = AF_INET;
    parsed = inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1;
    length = sizeof(sockaddr_in);
  } else {
    // A scoped address ("fe80::1%eth0") binds on its zone's interface.
    const size_t zone = address.find('%');
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
    v6->sin6_family = AF_INET6;
    // inet_pton does not accept a zone, so only the part before '%' is parsed. Without a zone,
    // find gives npos and substr keeps the whole text.
    parsed = inet_pton(AF_INET6, address.substr(0, zone).c_str(), &v6->sin6_addr) == 1;
    if (zone != std::string::npos) {
      // The zone name becomes an interface index, which a link-local address needs to bind;
      // "fe80::1%eth0" looks up "eth0".
      v6->sin6_scope_id = if_nametoindex(address.c_str() + zone + 1);
    }
    length = sizeof(sockaddr_in6);
  }
  const bool bound = parsed && bind(sock, reinterpret_cast<sockaddr*>(&local), length) == 0;
  // The socket was only a probe, so it is closed whether or not the bind succeeded.
  close(sock);
  return bound;
}

std::string getHostName() {
  char name[256] = {};
  // The last byte is left out of the size and stays zero, so a name cut to fit is still
  // terminated.
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return "";
  }
  return name;
}

std::string describeAddressAndPort(const sockaddr_storage* address) {
  if (address == nullptr) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = {};
  // Large enough for the longest result: 45 characters of IPv6 text, a separator, 5 port digits
  // and the NUL make 52.
  char described[62] = {};
  if (address->ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    snprintf(described, sizeof(described), "%s:%d", text, ntohs(v4->sin_port));
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    // A dot sets off the port because the address already contains colons: ::1 with port 5060
    // gives "::1.5060".
    snprintf(described, sizeof(described), "%s.%d", text, ntohs(v6->sin6_port));
  }
  return described;
}

std::string getSocketPeerAddressAndPort(int socket) {
  sockaddr_storage peer;
  memset(&peer, 0, sizeof(peer));
  socklen_t length = sizeof(peer);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return "";
  }
  return describeAddressAndPort(&peer);
}

int getSocketFamily(int socket) {
  sockaddr_storage local;
  socklen_t length = sizeof(local);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  if (length == sizeof(sockaddr_in)) {
    return AF_INET;
  }
  if (length == sizeof(sockaddr_in6)) {
    return AF_INET6;
  }
  return 0;
}

// A host name gives -1, and that value makes makeIpDestination resolve the text. IPv6 text with a
// "%zone" also gives -1, since inet_pton refuses it.
int ipAddressFamily(const char* text) {
  if (isIpv4Address(text)) {
    return AF_INET;
  }
  if (isIpv6Address(text)) {
    return AF_INET6;
  }
  return -1;
}

bool isIpv4Address(const char* text) { return parsesAs(AF_INET, text); }

bool isIpv6Address(const char* text) { return parsesAs(AF_INET6, text); }

bool isIpAddress(const char* text) { return isIpv4Address(text) || isIpv6Address(text); }

int ipCastType(const char* text) {
  in_addr v4;
  if (text != nullptr && inet_pton(AF_INET, text, &v4) == 1) {
    const uint8_t firstOctet = reinterpret_cast<const uint8_t*>(&v4.s_addr)[0];
    return firstOctet >= 224 && firstOctet <= 239 ? kIpv4Multicast : kIpv4Unicast;
  }
  in6_addr v6;
  if (text != nullptr && inet_pton(AF_INET6, text, &v6) == 1) {
    return v6.s6_addr[0] == 0xFF ? kIpv6Multicast : kIpv6Unicast;
  }
  return kNotAnAddress;
}

// The texts are string literals, so the caller must not free them.
const char* localHostIp(int family) {
  if (family == AF_INET) {
    return "127.0.0.1";
  }
  if (family == AF_INET6) {
    return "::1";
  }
  return nullptr;
}

int makeIpDestination(const char* host, int port, void* destination, int preferredFamily) {
  return makeIpDestination(ipAddressFamily(host), host, port, destination, preferredFamily);
}

int makeIpDestination(int family, const char* host, int port, void* destination, int preferredFamily) {
  std::string addressText = host ? host : "";
  if (!addressText.empty() && family != AF_INET && family != AF_INET6) {
    // addressText is both the input and the output. It is overwritten only when an address was
    // found, so after a failed lookup the log line below still shows the host name.
    family = resolveHostName(addressText.c_str(), preferredFamily, addressText);
  }
  if (destination != nullptr && family == AF_INET6) {
    sockaddr_in6 v6;
    memset(&v6, 0, sizeof(v6));
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, addressText.c_str(), &v6.sin6_addr) == 1) {
      // The destination is written only after the text has parsed, so a failed call leaves it as
      // it was.
      memcpy(destination, &v6, sizeof(v6));
      return sizeof(v6);
    }
  } else if (destination != nullptr && family == AF_INET) {
    sockaddr_in v4;
    memset(&v4, 0, sizeof(v4));
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addressText.c_str(), &v4.sin_addr) == 1) {
      memcpy(destination, &v4, sizeof(v4));
      return sizeof(v4);
    }
  }
  // Also reached when the caller's family does not fit the text: a zero
  // address would be reported as a usable destination.
  g_logger->e("IP", "failed to resolve address '%s'", addressText.c_str());
  return -1;
}

}  // namespace Utils
