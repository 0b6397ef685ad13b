// The host's network interfaces as the kernel lists them, for choosing the address by which this
// host is known on the messaging network.
#include "platform/host_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>

namespace kx_platform_ns {

// Folds the kernel's interface list into one entry per name, and tests separately whether an
// address belongs to this host by binding a short-lived UDP socket to it. The two functions share
// no state.
bool ListHostInterfaces(std::vector<HostInterface>& out, int& error) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    error = errno;
    return false;
  }
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // getifaddrs yields a node per address, so a name can recur; later nodes add to the entry made
    // by the first.
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const HostInterface& h) { return h.name == it->ifa_name; });
    if (found == out.end()) {
      out.push_back(HostInterface{it->ifa_name, false, {}});
      found = out.end() - 1;
    }
    constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;
    if ((it->ifa_flags & kUpRunning) == kUpRunning) found->upAndRunning = true;
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      found->ipv4Addresses.push_back(
          reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    }
  }
  ::freeifaddrs(list);
  error = 0;
  return true;
}

bool IsLocalIPv4Address(uint32_t addressNetworkOrder) {
  if (addressNetworkOrder == 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port stays 0, so the kernel picks a free one and a port already in use cannot make a local
  // address fail.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addressNetworkOrder;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kx_platform_ns
