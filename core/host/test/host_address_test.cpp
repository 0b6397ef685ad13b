/*
 * Tests how a host's own IPv4 address is chosen from its network interfaces. The choice itself is
 * tested with made-up interface lists, so those results do not depend on the machine. A second
 * test calls the system functions on the real interfaces, and there checks only what holds on any
 * host with the usual loopback network.
 */
#include "core/host/host_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "core/test/core_test_support.h"

namespace {

using kx_core_ns::ChooseHostAddress;
using kx_platform_ns::HostInterface;

// Returns the address in network byte order, as inet_pton stores it. EXPECT is used because ASSERT
// cannot appear in a function that returns a value.
uint32_t Ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

// An empty list gives an interface that is up but has no address, which the choice must pass over.
HostInterface Up(std::initializer_list<const char*> addresses) {
  HostInterface h{"eth", true, {}};
  for (const char* a : addresses) h.ipv4Addresses.push_back(Ip(a));
  return h;
}

HostInterface Down(const char* address) {
  HostInterface h = Up({address});
  h.upAndRunning = false;
  return h;
}

TEST(ChooseHostAddress, FollowsInterfaceTextFallbackAndOrder) {
  struct Case {
    const char* name;
    std::vector<HostInterface> interfaces;
    const char* text;
    const char* expected;
    bool matched;
  };
  const std::vector<Case> cases = {
      {"link-local passed over, match",
       {Up({"169.254.1.1"}), Up({"10.0.0.5"})},
       "10.0.0.5",
       "10.0.0.5",
       true},
      {"no text takes first up, loopback",
       {Up({"127.0.0.1"}), Up({"10.0.0.5"})},
       "",
       "127.0.0.1",
       true},
      {"second matches", {Up({"10.0.0.5"}), Up({"10.0.0.6"})}, "10.0.0.6", "10.0.0.6", true},
      {"no match gives fallback",
       {Up({"10.0.0.5"}), Up({"10.0.0.6"})},
       "10.0.0.9",
       "10.0.0.5",
       false},
      {"only link-local gives none",
       {Up({"169.254.1.1"}), Up({"169.254.9.9"})},
       "10.0.0.9",
       "0.0.0.0",
       false},
      {"loopback is no fallback",
       {Up({"127.0.0.1"}), Up({"192.168.1.2"})},
       "10.0.0.9",
       "192.168.1.2",
       false},
      {"down and address-less skipped",
       {Down("10.0.0.1"), Up({}), Up({"10.0.0.2"})},
       "",
       "10.0.0.2",
       true},
      {"down interface never matches",
       {Down("10.0.0.1"), Up({"10.0.0.2"})},
       "10.0.0.1",
       "10.0.0.2",
       false},
      {"second address of an interface",
       {Up({"127.0.0.1", "127.0.0.3"})},
       "127.0.0.3",
       "127.0.0.3",
       true},
      {"nothing up", {Down("10.0.0.1")}, "", "0.0.0.0", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that forgets to set it fails the
    // case.
    bool matched = !c.matched;
    EXPECT_EQ(ChooseHostAddress(c.interfaces, c.text, matched), Ip(c.expected)) << c.name;
    EXPECT_EQ(matched, c.matched) << c.name;
  }
}

TEST(SysGetIPAddress, AcceptsLoopbackAliasAndConfiguredInterface) {
  kx_core_test::SettingMap settings;
  uint32_t address = 1;
  ASSERT_EQ(kx_core_ns::SysGetIPAddress(address, "127.0.0.2"), 1);
  EXPECT_EQ(address, Ip("127.0.0.2"));

  settings.Set(kx_core_ns::kLocalInterfaceSetting, "127.0.0.7");
  ASSERT_EQ(kx_core_ns::SysGetLocalIPAddress(address), 1);
  EXPECT_EQ(address, Ip("127.0.0.7"));

  // A foreign address is not accepted: the fallback (or 0) is the answer.
  ASSERT_EQ(kx_core_ns::SysGetIPAddress(address, "203.0.113.77"), 1);
  // The fallback differs between machines, so the test can only rule out the requested address,
  // which belongs to a range reserved for documentation.
  EXPECT_NE(address, Ip("203.0.113.77"));
}

}  // namespace
