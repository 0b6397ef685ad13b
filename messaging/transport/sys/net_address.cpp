// IPv4 endpoints and the host's interface addresses for the multicast transport.
#include "messaging/transport/sys/net_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::net {

Address::Address() : Address(0, 0) {}

Address::Address(uint32_t host_address, uint16_t host_port) {
  std::memset(&m_addr, 0, sizeof m_addr);
  m_addr.sin_family = AF_INET;
  m_addr.sin_port = htons(host_port);
  m_addr.sin_addr.s_addr = htonl(host_address);
}

Address::Address(const Address& other) : Address() { *this = other; }

Address& Address::operator=(const Address& other) {
  // On self-assignment the memset would wipe the port and address before they are read.
  if (this != &other) {
    std::memset(&m_addr, 0, sizeof m_addr);
    m_addr.sin_family = AF_INET;
    m_addr.sin_port = other.m_addr.sin_port;
    m_addr.sin_addr = other.m_addr.sin_addr;
  }
  return *this;
}

Address* Address::Clone() const { return new Address(*this); }

void Address::SetHostAddress(uint32_t host_address) {
  m_addr.sin_addr.s_addr = htonl(host_address);
}

void Address::SetHostPort(uint16_t host_port) { m_addr.sin_port = htons(host_port); }

std::string Address::ToString() const {
  // INET_ADDRSTRLEN has room for the longest dotted address and its terminator. The port is not
  // part of the text.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &m_addr.sin_addr, text, sizeof text);
  return text;
}

std::vector<uint32_t> SelectInterfaceAddresses(
    const std::vector<kx_platform_ns::InterfaceAddr>& table) {
  std::vector<uint32_t> regular;
  std::vector<uint32_t> loopback;
  std::vector<std::string_view> seen;
  for (const auto& entry : table) {
    // Tested before the name is recorded, so a row that is down does not use up its interface's
    // one place.
    if ((entry.flags & IFF_UP) == 0) continue;
    bool listed = false;
    for (auto name : seen) listed = listed || name == entry.name;
    if (listed) continue;  // only the first address of an interface
    seen.push_back(entry.name);
    ((entry.flags & IFF_LOOPBACK) ? loopback : regular).push_back(entry.ipv4_host);
  }
  regular.insert(regular.end(), loopback.begin(), loopback.end());
  return regular;
}

void getIPs(std::vector<uint32_t>& out) {
  static std::mutex lock;
  // One lock for the whole process, so concurrent callers list the interfaces one after another.
  std::lock_guard guard(lock);
  // Cleared first, so a failed listing leaves the caller with an empty list and not with old
  // addresses.
  out.clear();
  std::vector<kx_platform_ns::InterfaceAddr> table;
  if (!kx_platform_ns::ListInterfaceAddrs(table)) {
    const int err = errno;  // before the log call, which may change it
    KXM_LOG(0, 10118735, "No addresses were found in getIPs; error %s", std::strerror(err));
    return;
  }
  out = SelectInterfaceAddresses(table);
  if (out.empty())
    KXM_LOG(0, 10118735, "No addresses were found in getIPs; error %s", "no interface is up");
}

bool IsLocalAddress(const char* dotted) {
  if (dotted == nullptr) return false;
  // Answered without the interface table, so it holds even when loopback is down. Other 127.x.x.x
  // addresses must be found in the table.
  if (std::strcmp(dotted, "127.0.0.1") == 0) return true;
  in_addr parsed{};
  if (inet_aton(dotted, &parsed) == 0) return false;
  std::vector<uint32_t> ips;
  getIPs(ips);
  for (uint32_t ip : ips) {
    if (ip == ntohl(parsed.s_addr)) return true;
  }
  return false;
}

uint32_t GetFirstLocalAddress() {
  std::vector<uint32_t> ips;
  getIPs(ips);
  // The front entry is a loopback address only when no other interface is up. The list is in host
  // order, hence the swap; the text variant below passes it unswapped because Address swaps it
  // itself.
  return ips.empty() ? 0 : htonl(ips.front());
}

std::string GetFirstLocalAddressText() {
  std::vector<uint32_t> ips;
  getIPs(ips);
  return ips.empty() ? std::string() : Address(ips.front(), 0).ToString();
}

}  // namespace kxm::net
