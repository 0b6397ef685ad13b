// The host's network interfaces with their IPv4 addresses, read with getifaddrs.
#include "platform/interface_addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace kx_platform_ns {

// Flattens the kernel's list into one entry per IPv4 address, so an interface with two addresses
// appears twice and one with none is left out.
bool ListInterfaceAddrs(std::vector<InterfaceAddr>& out) {
  out.clear();
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return false;
  for (const ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    out.push_back({p->ifa_name ? p->ifa_name : "", p->ifa_flags, ntohl(sin->sin_addr.s_addr)});
  }
  freeifaddrs(head);
  return true;
}

}  // namespace kx_platform_ns
