/*
 * Lists the machine's network interfaces by turning each named entry of the getifaddrs list into
 * one record appended to the caller's vector. An interface with both an IPv4 and an IPv6 address
 * therefore appears more than once under the same name.
 */
#include "shared/utils/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace PlatformNetwork {

namespace {

void copyText(char* target, size_t size, const char* text) {
  // One byte is kept for the terminator, so a 16-byte target takes at most 15 characters; size
  // must be at least 1.
  const size_t length = strnlen(text, size - 1);
  memcpy(target, text, length);
  target[length] = '\0';
}

void fillAddress(const sockaddr* address, Utils::NetworkInterfaceInfo& info) {
  info.family = address->sa_family;
  // Other families, such as a link-layer entry, keep their family number but get no address text.
  if (info.family != AF_INET && info.family != AF_INET6) {
    return;
  }
  const socklen_t length = info.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address without a name lookup.
  if (getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
    copyText(info.address, sizeof(info.address), host);
  }
}

}  // namespace

bool listInterfaceAddresses(std::vector<Utils::NetworkInterfaceInfo>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_name[0] == '\0') {
      continue;
    }
    Utils::NetworkInterfaceInfo info;
    copyText(info.name, sizeof(info.name), entry->ifa_name);
    info.available = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    info.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    info.supportsMulticast = (entry->ifa_flags & IFF_MULTICAST) != 0;
    // An interface without an address is still listed.
    if (entry->ifa_addr != nullptr) {
      fillAddress(entry->ifa_addr, info);
    }
    out.push_back(info);
  }
  freeifaddrs(list);
  return true;
}

}  // namespace PlatformNetwork
