// The dotted form of an IPv4 address held in network byte order, "n/a" when it cannot be formed.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace kx_core_ns {

inline std::string AddressText(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = networkOrder;
  return ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "n/a";
}

}  // namespace kx_core_ns
