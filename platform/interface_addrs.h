// The host's network interfaces with their IPv4 addresses, read with getifaddrs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx_platform_ns {

struct InterfaceAddr {
  std::string name;        // interface name (an alias label such as "lo:1" where one is set)
  unsigned flags = 0;      // IFF_* flags of the interface
  uint32_t ipv4_host = 0;  // IPv4 address in host byte order
};

// Every IPv4 address of every interface, in the order the kernel lists them. Returns false
// (with errno set) when the interface list cannot be read.
[[nodiscard]] bool ListInterfaceAddrs(std::vector<InterfaceAddr>& out);

}  // namespace kx_platform_ns
