// The host's network interfaces as the kernel lists them (getifaddrs), for choosing the
// address by which this host is known on the messaging network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx_platform_ns {

struct HostInterface {
  std::string name;
  bool upAndRunning = false;
  std::vector<uint32_t> ipv4Addresses;  // network byte order, kernel order
};

// Interfaces in kernel order with their IPv4 addresses; false with errno in `error` on failure.
[[nodiscard]] bool ListHostInterfaces(std::vector<HostInterface>& out, int& error);

// True when a socket can be bound to the address, i.e. it is an address of this host
// (loopback aliases such as 127.0.0.2 included).
[[nodiscard]] bool IsLocalIPv4Address(uint32_t addressNetworkOrder);

}  // namespace kx_platform_ns
