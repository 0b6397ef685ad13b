/*
 * Checks MulticastSocket against real raw PGM sockets on loopback and, for send errors, against a
 * replaced send function. Tests that need a raw socket first try to open one and skip when that is
 * refused. In the sending tests a second raw socket, opened before the first send, plays the
 * receiver and picks out this process's datagrams by a payload that contains the process id.
 * CapturedLog collects the log lines, so failures are checked by id and text. The send function is
 * shared by all sockets and has to be put back after use.
 */
#include "messaging/transport/sys/multicast_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "messaging/transport/sys/kxm_settings.h"
#include "messaging/transport/sys/test/captured_log.h"

namespace kxm::net {
namespace {

using kxm::sys::testing::CapturedLog;

// PGM sockets need CAP_NET_RAW; without it these tests say so and skip.
bool CanOpenRawPgm() {
  const int fd = socket(AF_INET, SOCK_RAW, kPgmProtocol);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on. The errno printed is the one left by the failed
// socket call.
#define SKIP_WITHOUT_RAW_SOCKETS()                                              \
  if (!CanOpenRawPgm())                                                         \
  GTEST_SKIP() << "raw IPv4 sockets of protocol 113 need root or CAP_NET_RAW: " \
               << std::strerror(errno)

// T must be the type the kernel uses for the option, such as int for the TTL or in_addr for
// IP_MULTICAST_IF. A failed call is reported and gives a zeroed value.
template <class T>
T Option(int fd, int level, int name) {
  T value{};
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0) << std::strerror(errno);
  return value;
}

TEST(MulticastSocket, OpensBoundToALocalInterfaceWithTtlAndLoopSettings) {
  SKIP_WITHOUT_RAW_SOCKETS();
  const Address local(0x7F000001, 0);
  CapturedLog log;
  MulticastSocket s;
  ASSERT_TRUE(s.Create(local, sys::GetMulticastTTL(), /*non_blocking=*/true, false));
  EXPECT_TRUE(log.lines().empty());
  const int fd = s.Handle();
  EXPECT_EQ(Option<int>(fd, SOL_SOCKET, SO_TYPE), SOCK_RAW);
  EXPECT_EQ(Option<int>(fd, SOL_SOCKET, SO_PROTOCOL), kPgmProtocol);
  EXPECT_EQ(Option<int>(fd, IPPROTO_IP, IP_MULTICAST_TTL), 64)
      << "hosts on other subnets are reached by default";
  EXPECT_EQ(Option<int>(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
  EXPECT_EQ(Option<in_addr>(fd, IPPROTO_IP, IP_MULTICAST_IF).s_addr, htonl(0x7F000001));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(0x7F000001));
  EXPECT_TRUE(s.IsNonBlocking());
  EXPECT_EQ(s.LocalAddress().ToString(), "127.0.0.1");

  ASSERT_TRUE(s.SetSendBufferSize(1 << 20));
  // The exact size is not compared because Linux doubles the requested value and caps it at a
  // system limit.
  EXPECT_GT(Option<int>(fd, SOL_SOCKET, SO_SNDBUF), 0);

  MulticastSocket narrow;
  ASSERT_TRUE(narrow.Create(local, 1, false, false));
  EXPECT_EQ(Option<int>(narrow.Handle(), IPPROTO_IP, IP_MULTICAST_TTL), 1);
  EXPECT_FALSE(narrow.IsNonBlocking());
  EXPECT_EQ(narrow.Close(), 0);
  EXPECT_EQ(narrow.Handle(), -1);
}

TEST(MulticastSocket, TtlComesFromTheSetting) {
  unsetenv("KXM_MULTICAST_TTL");
  EXPECT_EQ(sys::GetMulticastTTL(), 64);
  // Whole numbers from 1 to 255 are taken; everything else gives 64. "12x" is refused as a whole
  // and not read as 12.
  for (const auto& [text, ttl] : std::vector<std::pair<std::string, int>>{
           {"1", 1}, {"255", 255}, {"0", 64}, {"256", 64}, {"-5", 64}, {"12x", 64}, {"", 64}}) {
    setenv("KXM_MULTICAST_TTL", text.c_str(), 1);
    EXPECT_EQ(sys::GetMulticastTTL(), ttl) << text;
  }
  unsetenv("KXM_MULTICAST_TTL");
}

TEST(MulticastSocket, CreateFailuresAreLoggedAtTheStepThatFailed) {
  SKIP_WITHOUT_RAW_SOCKETS();
  CapturedLog log;
  MulticastSocket s;
  EXPECT_FALSE(s.Create(Address(0xC0000233, 0), 1, true, false));  // 192.0.2.51: not ours
  // One id only: Create stops at the failed bind and logs nothing for later steps.
  ASSERT_EQ(log.ids(), std::vector<uint32_t>{10118718});
  EXPECT_EQ(log.lines()[0].text, "Failed to Bind to multicast interface 192.0.2.51. Error " +
                                     std::to_string(EADDRNOTAVAIL));
  log.clear();
  MulticastSocket t;
  // The loopback address can be bound, so this call gets past the step that failed above. A TTL of
  // 300 does not fit the one-byte field and is refused, which gives a different id.
  EXPECT_FALSE(t.Create(Address(0x7F000001, 0), 300, true, false));
  EXPECT_EQ(log.ids(), std::vector<uint32_t>{10118720});
}

TEST(MulticastSocket, SendsOneDatagramPerCall) {
  SKIP_WITHOUT_RAW_SOCKETS();
  // A raw receiver of the same protocol sees the datagram with the IP header in front.
  const int rx = socket(AF_INET, SOCK_RAW, kPgmProtocol);
  // The receiver has to exist before the send, since a raw socket gets only what arrives after it
  // was opened.
  ASSERT_GE(rx, 0);
  MulticastSocket s;
  ASSERT_TRUE(s.Create(Address(0x7F000001, 0), 1, true, false));
  const std::string payload = "pgm-odata-" + std::to_string(getpid());
  EXPECT_EQ(s.SendTo(payload.data(), static_cast<int>(payload.size()), Address(0x7F000001, 0)),
            static_cast<int>(payload.size()));
  bool seen = false;
  // The receiver sees every PGM datagram that reaches this host, so up to 100 are looked at before
  // giving up.
  for (int i = 0; i < 100 && !seen; ++i) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[2048];
    const ssize_t n = recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const auto* ip = reinterpret_cast<const iphdr*>(buf);
    const size_t header = ip->ihl * 4u;
    seen = static_cast<size_t>(n) == header + payload.size() &&
           std::memcmp(buf + header, payload.data(), payload.size()) == 0;
  }
  close(rx);
  EXPECT_TRUE(seen);
}

// The datagrams of this process's tag seen by a raw receiver within a few seconds: each payload
// with the destination address its IP header carries (host order).
std::vector<std::pair<std::string, uint32_t>> Receive(int rx, const std::string& tag, size_t want) {
  std::vector<std::pair<std::string, uint32_t>> seen;
  // Returns early with fewer than want entries when nothing arrives for 5 seconds or recv fails,
  // so callers must check the size.
  while (seen.size() < want) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[2048];
    const ssize_t n = recv(rx, buf, sizeof buf, 0);
    if (n <= 0) break;
    const auto* ip = reinterpret_cast<const iphdr*>(buf);
    const std::string payload(buf + ip->ihl * 4u, buf + n);
    // rfind from position 0 tests for a prefix; datagrams of other processes are dropped here and
    // do not count towards want.
    if (payload.rfind(tag, 0) == 0) seen.emplace_back(payload, ntohl(ip->daddr));
  }
  return seen;
}

TEST(MulticastSocket, ABatchSendsOneDatagramPerPacketInOrderAndNamedSendsStillGoWhereTheySay) {
  SKIP_WITHOUT_RAW_SOCKETS();
  const int rx = socket(AF_INET, SOCK_RAW, kPgmProtocol);
  ASSERT_GE(rx, 0);
  MulticastSocket s;
  ASSERT_TRUE(s.Create(Address(0x7F000001, 0), 1, true, false));
  const std::string tag = "batch-" + std::to_string(getpid()) + "-";
  std::vector<std::string> payloads;
  // The padding grows by 7 characters per packet, from 0 to 28, so joined, cut or swapped packets
  // would not compare equal.
  for (int i = 0; i < 5; ++i) payloads.push_back(tag + std::to_string(i) + std::string(i * 7, 'x'));
  std::vector<iovec> packets;
  // Each entry points into a string in payloads, which must not change or grow until the batches
  // are sent.
  for (auto& p : payloads) packets.push_back({p.data(), p.size()});
  // Three to one address, two to another (the socket connects anew), then a named send to the
  // first while the socket is connected to the second.
  EXPECT_EQ(s.SendBatch(packets.data(), 3, Address(0x7F000001, 0)), 3);
  EXPECT_EQ(s.SendBatch(packets.data() + 3, 2, Address(0x7F000002, 0)), 2);
  const std::string named = tag + "named";
  EXPECT_EQ(s.SendTo(named.data(), static_cast<int>(named.size()), Address(0x7F000001, 0)),
            static_cast<int>(named.size()));
  const auto seen = Receive(rx, tag, 6);
  close(rx);
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].first, payloads[i]);
    EXPECT_EQ(seen[i].second, i < 3 ? 0x7F000001u : 0x7F000002u);
  }
  EXPECT_EQ(seen[5].first, named);
  EXPECT_EQ(seen[5].second, 0x7F000001u);
}

int g_calls = 0;
// Refuses three times with a full buffer, then claims 1000 bytes whatever length was asked for.
ssize_t FullThenShort(int, const void*, size_t, int, const sockaddr*, socklen_t) {
  if (++g_calls <= 3) {
    errno = EAGAIN;
    return -1;
  }
  return 1000;
}
ssize_t Refused(int, const void*, size_t, int, const sockaddr*, socklen_t) {
  errno = EPERM;
  return -1;
}

// Create is not called: the replaced functions ignore the descriptor, so this test needs no
// privilege and sends nothing.
TEST(MulticastSocket, RetriesWhileTheBufferIsFullAndReportsShortAndFailedSends) {
  CapturedLog log;
  MulticastSocket s;
  char packet[1024] = {};
  const auto previous = MulticastSocket::SetSendFunction(&FullThenShort);
  EXPECT_EQ(s.SendTo(packet, 1024, Address(0xEF000001, 0)), 1000);
  // Three refusals and the short send make 4 calls. The short count is returned as it is and
  // logged; the rest of the packet is not sent in a further call.
  EXPECT_EQ(g_calls, 4);
  MulticastSocket::SetSendFunction(&Refused);
  // EPERM, unlike EAGAIN, ends the send with -1 and its own log id.
  EXPECT_EQ(s.SendTo(packet, 1024, Address(0xEF000001, 0)), -1);
  MulticastSocket::SetSendFunction(previous);
  ASSERT_EQ(log.ids(), (std::vector<uint32_t>{10118730, 10118729}));
  EXPECT_EQ(log.lines()[0].text,
            "Multicast Send failed! Sent 1000 bytes, expected to send 1024 bytes!");
  EXPECT_EQ(log.lines()[1].text, "Unable to send multicast data. Error " + std::to_string(EPERM));
}

TEST(MulticastSocket, ProbeAnswersWhetherMulticastCanBeOpened) {
  if (!CanOpenRawPgm()) {
    EXPECT_FALSE(ProbeMulticast());
    GTEST_SKIP() << "no CAP_NET_RAW: the probe correctly reports no multicast";
  }
  EXPECT_TRUE(ProbeMulticast());
}

}  // namespace
}  // namespace kxm::net
