// IPv4 endpoints and the host's interface addresses for the multicast transport.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/interface_addrs.h"

namespace kxm::net {

// An IPv4 endpoint kept exactly as the socket calls take it (family, port and address in
// network order, zeroed padding).
class Address {
 public:
  Address();
  Address(uint32_t host_address, uint16_t host_port);
  Address(const Address& other);
  Address& operator=(const Address& other);
  virtual ~Address() = default;

  virtual Address* Clone() const;

  void SetHostAddress(uint32_t host_address);
  void SetHostPort(uint16_t host_port);
  uint32_t HostAddress() const { return ntohl(m_addr.sin_addr.s_addr); }
  uint16_t HostPort() const { return ntohs(m_addr.sin_port); }
  std::string ToString() const;

  const sockaddr_in& SockAddr() const { return m_addr; }

 private:
  sockaddr_in m_addr;
};

// The addresses that getIPs lists from an interface table: the first IPv4 address of every
// interface that is up, loopback interfaces last. Host byte order.
std::vector<uint32_t> SelectInterfaceAddresses(
    const std::vector<kx_platform_ns::InterfaceAddr>& table);

// Fills the list with the host's interface addresses (host byte order), rebuilt on every call.
void getIPs(std::vector<uint32_t>& out);

// True for exactly "127.0.0.1" or for the dotted address of one of the host's interfaces.
bool IsLocalAddress(const char* dotted);

// The first interface address in network byte order, 0 when there is none.
uint32_t GetFirstLocalAddress();
// The dotted text of the first interface address, empty when there is none.
std::string GetFirstLocalAddressText();

// Sockets need no start-up here; kept so the library start reads the same on every platform.
inline bool StartWinsock() { return true; }

}  // namespace kxm::net
