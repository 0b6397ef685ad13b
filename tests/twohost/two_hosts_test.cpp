// The two-host harness itself: a UDP multicast datagram sent in one host reaches the other over
// the veth pair, the kxmd stand-in serves clients of its own host only, and the namespaces go
// with the harness.
#include "testsupport/two_hosts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using kx_test::TwoHosts;

constexpr uint16_t kPort = 47123;

// An unset variable reads as the empty string; Role relies on that to tell a plain run of the
// binary from a child started by a test.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

in_addr_t Parse(const std::string& dotted) { return ::inet_addr(dotted.c_str()); }

// Joins the group on the host's address and writes the first datagram's source address.
int ReceiveOne() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kPort);
  // The address stays zero, so the socket takes datagrams sent to the group; bound to the host's
  // own address it would miss them.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 2;
  ip_mreq join{};
  join.imr_multiaddr.s_addr = Parse(Env("KX_TWOHOST_GROUP"));
  join.imr_interface.s_addr = Parse(Env("KX_TWOHOST_ADDRESS"));
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return 3;
  // Written only once the membership holds: the parent waits for this file before it starts the
  // sender.
  kx_test::WriteText(Env("KX_TWOHOST_DIR") + "/joined", "1");
  pollfd in{fd, POLLIN, 0};
  // Gives up with code 4 after 60 seconds of silence, so that the parent's WaitChild is not left
  // waiting.
  if (::poll(&in, 1, 60000) != 1) return 4;
  char text[64] = {};
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  if (::recvfrom(fd, text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) <=
      0)
    return 5;
  // The file's existence ends the sender's loop; its content is read only after both children have
  // ended.
  kx_test::WriteText(Env("KX_TWOHOST_DIR") + "/received",
                     std::string(::inet_ntoa(from.sin_addr)) + " " + text);
  return 0;
}

// Sends to the group through the host's address until the receiver has its datagram.
int SendUntilReceived() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr through{};
  through.s_addr = Parse(Env("KX_TWOHOST_ADDRESS"));
  // Without this the routing table would choose the outgoing interface; here the host's own
  // address names it.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through) != 0) return 2;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kPort);
  group.sin_addr.s_addr = Parse(Env("KX_TWOHOST_GROUP"));
  const std::string done = Env("KX_TWOHOST_DIR") + "/received";
  // Each poll sends one more datagram, which makes up for a lost one or a failed sendto. The
  // receiver takes just the first, and its file shows up here because both hosts share the
  // directory.
  const bool received = kx_test::WaitUntil([&] {
    ::sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    return std::filesystem::exists(done);
  });
  return received ? 0 : 4;
}

// Connects to the stand-in's request port and writes the pool name it got.
int ConnectToKxmd() {
  kx_test::KxmdClientConnection connection;
  const bool connected =
      connection.Connect(static_cast<uint16_t>(std::stoi(Env("KX_TWOHOST_PORT"))));
  // A refused connection is a result and not an error: the function returns 0 either way, and the
  // test compares the text.
  kx_test::WriteText(Env("KX_TWOHOST_DIR") + "/pool",
                     connected ? connection.PoolName() : "refused");
  return 0;
}

// Runs in a child process, which the tests start by this test's name with a role in its
// environment. A role other than receive or send connects. A skipped test counts as passed, so a
// child without a role would show only by its absent result file.
TEST(TwoHostsChild, Role) {
  const std::string role = Env("KX_TWOHOST_ROLE");
  if (role.empty()) GTEST_SKIP() << "started by the TwoHosts tests";
  const int code = role == "receive" ? ReceiveOne()
                   : role == "send"  ? SendUntilReceived()
                                     : ConnectToKxmd();
  // The code tells which step failed: from receive, 2 is the bind, 3 the join, 4 the wait and 5 an
  // empty or failed read.
  ASSERT_EQ(code, 0) << role << ": " << std::strerror(errno);
}

// KX_TWOHOST_PORT is not among these: the caller adds it for the connect role, where std::stoi
// throws on an empty string.
std::vector<std::string> Environment(const TwoHosts& hosts, int host, const std::string& role,
                                     const kx_test::TempDir& dir) {
  return {"KX_TWOHOST_ROLE=" + role, "KX_TWOHOST_GROUP=" + hosts.Group(),
          "KX_TWOHOST_ADDRESS=" + hosts.At(host).m_address,
          "KX_TWOHOST_DIR=" + dir.Path().string()};
}

TEST(TwoHosts, AMulticastDatagramCrossesThePairAndTheNamespacesGoWithTheHarness) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  kx_test::TempDir dir;
  // Copied out because the harness is destroyed at the end of the inner block, and the names are
  // looked for after it.
  std::string netns[2];
  {
    TwoHosts hosts;
    ASSERT_TRUE(hosts.Ready()) << hosts.Error();
    netns[0] = hosts.At(0).m_netns;
    netns[1] = hosts.At(1).m_netns;
    EXPECT_NE(netns[0], netns[1]);
    EXPECT_NE(hosts.At(0).m_address, hosts.At(1).m_address);

    const pid_t receiver = hosts.SpawnSelf(
        1, "TwoHostsChild.Role", Environment(hosts, 1, "receive", dir), dir.File("receiver.err"));
    ASSERT_TRUE(kx_test::WaitUntil([&] { return std::filesystem::exists(dir.File("joined")); }))
        << kx_test::ReadText(dir.File("receiver.err"));
    const kx_test::ChildEnd sender = hosts.RunSelf(
        0, "TwoHostsChild.Role", Environment(hosts, 0, "send", dir), dir.File("sender.err"));
    const kx_test::ChildEnd received = kx_test::WaitChild(receiver);
    EXPECT_EQ(sender.m_exitCode, 0) << kx_test::ReadText(dir.File("sender.err"));
    EXPECT_EQ(received.m_exitCode, 0) << kx_test::ReadText(dir.File("receiver.err"));
    // From the other host's address: the datagram crossed the pair.
    EXPECT_EQ(kx_test::ReadText(dir.File("received")), hosts.At(0).m_address + " hello");
  }
  std::string list;
  // A failed command has to stop the test here, since an empty list would satisfy both checks
  // below.
  ASSERT_EQ(TwoHosts::RunCommand({TwoHosts::IpPath(), "netns", "list"}, &list), 0);
  EXPECT_EQ(list.find(netns[0]), std::string::npos) << list;
  EXPECT_EQ(list.find(netns[1]), std::string::npos) << list;
}

TEST(TwoHosts, TheKxmdStandInServesClientsOfItsOwnHostOnly) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready()) << hosts.Error();
  const auto kxmd = hosts.StartKxmd(0);
  ASSERT_TRUE(kxmd->Started()) << kxmd->LogText();
  for (const auto& [host, expected] :
       {std::pair<int, std::string>{0, kxmd->PoolName()}, {1, "refused"}}) {
    // A new directory for each pass keeps the first client's pool file from being read as the
    // second's.
    kx_test::TempDir dir;
    auto environment = Environment(hosts, host, "connect", dir);
    environment.push_back("KX_TWOHOST_PORT=" + std::to_string(kxmd->Port()));
    const kx_test::ChildEnd end =
        hosts.RunSelf(host, "TwoHostsChild.Role", environment, dir.File("err"));
    EXPECT_EQ(end.m_exitCode, 0) << kx_test::ReadText(dir.File("err"));
    EXPECT_EQ(kx_test::ReadText(dir.File("pool")), expected) << "client in host " << host;
  }
  // The pid is the daemon's own (not a wrapper's): signals reach it.
  EXPECT_TRUE(kxmd->Stop().m_finished);
}

}  // namespace
