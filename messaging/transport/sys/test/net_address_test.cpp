/*
 * Checks the IPv4 address type and the choice of a host's own addresses. Address takes and returns
 * host order but stores network order. The selection rule is tested on a fixed table, while the
 * lookups run against the interfaces of the machine and are compared with each other, since their
 * values are not known beforehand.
 */
#include "messaging/transport/sys/net_address.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <utility>

namespace kxm::net {
namespace {

TEST(NetAddress, KeepsFamilyPortAndAddressInNetworkOrder) {
  const Address a(0xC0A80102, 0x1234);
  const sockaddr_in& sa = a.SockAddr();
  EXPECT_EQ(sa.sin_family, AF_INET);
  // Looking at the bytes in memory shows the stored order whatever the byte order of the machine.
  const auto* port = reinterpret_cast<const uint8_t*>(&sa.sin_port);
  const auto* addr = reinterpret_cast<const uint8_t*>(&sa.sin_addr);
  EXPECT_EQ(port[0], 0x12);
  EXPECT_EQ(port[1], 0x34);
  EXPECT_EQ((std::vector<uint8_t>(addr, addr + 4)), (std::vector<uint8_t>{192, 168, 1, 2}));
  EXPECT_EQ(a.ToString(), "192.168.1.2");
  EXPECT_EQ(a.HostAddress(), 0xC0A80102u);
  EXPECT_EQ(a.HostPort(), 0x1234);

  Address b;
  EXPECT_EQ(b.ToString(), "0.0.0.0");
  b = a;
  b = std::as_const(b);  // self-assignment
  const uint8_t zeros[8] = {};
  EXPECT_EQ(b.SockAddr().sin_family, AF_INET);
  EXPECT_EQ(std::memcmp(b.SockAddr().sin_zero, zeros, 8), 0);
  EXPECT_EQ(b.ToString(), "192.168.1.2");
  // The caller owns the clone, so it goes straight into a unique_ptr.
  std::unique_ptr<Address> c(a.Clone());
  EXPECT_EQ(c->HostPort(), 0x1234);
  b.SetHostAddress(0x7F000001);
  EXPECT_EQ(b.ToString(), "127.0.0.1");
}

TEST(NetAddress, ListsFirstAddressOfEachInterfaceThatIsUpWithLoopbackLast) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  const std::vector<kx_platform_ns::InterfaceAddr> table = {
      {"lo", up | IFF_LOOPBACK, 0x7F000001},
      {"eth0", 0, 0x0A000001},  // down
      {"eth1", up, 0x0A000102},
      {"eth1", up, 0x0A000103},    // second address of the same interface
      {"eth1:1", up, 0x0A000104},  // a labelled alias counts as its own interface
      {"lo", up | IFF_LOOPBACK, 0x7F000002},
  };
  // eth0 is down, and the second entries of eth1 and lo repeat a name already taken. lo comes
  // first in the table but moves to the end.
  EXPECT_EQ(SelectInterfaceAddresses(table),
            (std::vector<uint32_t>{0x0A000102, 0x0A000104, 0x7F000001}));
  EXPECT_TRUE(SelectInterfaceAddresses({}).empty());
}

TEST(NetAddress, LocalAddressTests) {
  EXPECT_TRUE(IsLocalAddress("127.0.0.1"));
  EXPECT_FALSE(IsLocalAddress("192.0.2.77"));  // documentation range: never a host's address
  EXPECT_FALSE(IsLocalAddress("not an address"));
  EXPECT_FALSE(IsLocalAddress(nullptr));

  std::vector<uint32_t> ips;
  getIPs(ips);
  // A machine with no interface up is allowed: the first address is then 0 and its text empty.
  if (ips.empty()) {
    EXPECT_EQ(GetFirstLocalAddress(), 0u);
    EXPECT_EQ(GetFirstLocalAddressText(), "");
    return;
  }
  // getIPs lists host order and GetFirstLocalAddress gives network order, hence the htonl.
  EXPECT_EQ(GetFirstLocalAddress(), htonl(ips.front()));
  const std::string first = GetFirstLocalAddressText();
  EXPECT_EQ(first, Address(ips.front(), 0).ToString());
  for (uint32_t ip : ips) EXPECT_TRUE(IsLocalAddress(Address(ip, 0).ToString().c_str()));
}

}  // namespace
}  // namespace kxm::net
