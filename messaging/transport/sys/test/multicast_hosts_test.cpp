// Two hosts as network namespaces joined by a veth pair: the interface list of a host and a PGM
// datagram sent to a multicast group from one host to the other. Needs root; skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/transport/sys/kxm_settings.h"
#include "messaging/transport/sys/multicast_socket.h"
#include "messaging/transport/sys/net_address.h"
#include "platform/program_runner.h"

namespace kxm::net {
namespace {

// Addresses are kept in host order here and turned with htonl wherever a socket structure or IP
// header is involved.
constexpr uint32_t kHostA = 0x0A4D0001;  // 10.77.0.1
constexpr uint32_t kHostB = 0x0A4D0002;  // 10.77.0.2
constexpr uint32_t kGroup = 0xEFC00001;  // 239.192.0.1

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kx_platform_ns::RunProgram(argv, 10000) == 0;
}

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id in the names keeps two runs on one machine from taking each other's
    // namespaces and links.
    const std::string id = std::to_string(getpid());
    m_a = "kxnb" + id + "a";
    m_b = "kxnb" + id + "b";
    const std::string va = "kxa" + id;
    const std::string vb = "kxb" + id;
    if (!Ip({"netns", "add", m_a}) || !Ip({"netns", "add", m_b})) {
      GTEST_SKIP() << "cannot create network namespaces here";
    }
    // Set before the first ASSERT, so a setup that fails further down still has its namespaces
    // removed by TearDown.
    m_made = true;
    ASSERT_TRUE(Ip({"link", "add", va, "type", "veth", "peer", "name", vb}));
    ASSERT_TRUE(Ip({"link", "set", va, "netns", m_a}));
    ASSERT_TRUE(Ip({"link", "set", vb, "netns", m_b}));
    ASSERT_TRUE(Ip({"-n", m_a, "addr", "add", "10.77.0.1/24", "dev", va}));
    // Only the first address of an interface is to be listed, so this one must not show up in the
    // sender's list.
    ASSERT_TRUE(Ip({"-n", m_a, "addr", "add", "10.77.0.9/24", "dev", va}));  // second address
    ASSERT_TRUE(Ip({"-n", m_b, "addr", "add", "10.77.0.2/24", "dev", vb}));
    ASSERT_TRUE(
        Ip({"-n", m_a, "link", "add", "kxdown", "type", "veth", "peer", "name", "kxdown1"}));
    // An address on an interface that is down must be neither listed nor taken as local; the
    // sender checks both.
    ASSERT_TRUE(Ip({"-n", m_a, "addr", "add", "10.88.0.1/24", "dev", "kxdown"}));  // stays down
    for (const auto& [ns, dev] : {std::pair{m_a, va}, std::pair{m_b, vb}}) {
      // A new namespace starts with its loopback down, and the expected interface list includes
      // 127.0.0.1.
      ASSERT_TRUE(Ip({"-n", ns, "link", "set", "lo", "up"}));
      ASSERT_TRUE(Ip({"-n", ns, "link", "set", dev, "up"}));
    }
  }
  void TearDown() override {
    if (m_made) {
      // The veth ends were moved into the namespaces and go away with them.
      Ip({"netns", "del", m_a});
      Ip({"netns", "del", m_b});
    }
  }

  // Runs body in a child process inside the namespace; the child's error text, empty when fine.
  // `ready` (optional) is written by the body through the given descriptor once it may be used.
  static pid_t Start(const std::string& ns, std::function<std::string(int ready_fd)> body,
                     int* out_fd, int* ready_fd) {
    // One pipe carries the error text, the other the ready signal. The read ends pass to the
    // caller, who must hand them to Finish to have them closed and the child reaped.
    int out[2];
    int ready[2];
    if (pipe(out) != 0 || pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      close(ready[0]);
      std::string error;
      const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      // setns changes the network of the calling thread only, so it is done in the child and the
      // test process stays where it was. It must come before body, because a socket belongs to the
      // namespace it was opened in.
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        error = "cannot enter " + ns;
      } else {
        error = body(ready[1]);
      }
      // The child leaves through _exit and never returns into the test, where it would go on to
      // run TearDown and delete the namespaces under the other processes.
      if (write(out[1], error.data(), error.size()) < 0) _exit(2);
      _exit(0);
    }
    // With the write ends still open in the parent, the read loop in Finish would never see the
    // end of the text.
    close(out[1]);
    close(ready[1]);
    *out_fd = out[0];
    *ready_fd = ready[0];
    return pid;
  }
  // Reads to the end of the pipe before waiting: a child blocked on a full pipe would never exit
  // if the order were the other way round.
  static std::string Finish(pid_t pid, int out_fd, int ready_fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out_fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out_fd);
    close(ready_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed writes no text, which would look like success without this suffix.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (child failed)";
    return text;
  }

  std::string m_a;
  std::string m_b;
  bool m_made = false;
};

TEST_F(TwoHosts, InterfaceListAndMulticastDatagramBetweenHosts) {
  const std::string payload = "odata-" + std::to_string(getpid());

  int rx_out = -1;
  int rx_ready = -1;
  const pid_t receiver = Start(
      m_b,
      [&](int ready) -> std::string {
        const int fd = socket(AF_INET, SOCK_RAW, kPgmProtocol);
        if (fd < 0) return "receiver socket: " + std::string(std::strerror(errno));
        ip_mreq join{};
        // The interface is named by its address, so the group is joined on the veth and not on a
        // default route, which this namespace lacks.
        join.imr_multiaddr.s_addr = htonl(kGroup);
        join.imr_interface.s_addr = htonl(kHostB);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
          return "join failed";
        // Sent only after the join, since the parent starts the sender as soon as it sees this
        // byte.
        if (write(ready, "r", 1) != 1) return "ready";
        pollfd p{fd, POLLIN, 0};
        // The 10 seconds apply to each wait, not to the whole loop. Datagrams with another length
        // or payload are passed over.
        while (poll(&p, 1, 10000) > 0) {
          char buf[2048];
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          const auto* ip = reinterpret_cast<const iphdr*>(buf);
          // The header length field counts 32-bit words: 5 means 20 bytes, and the payload starts
          // there.
          const size_t header = ip->ihl * 4u;
          if (static_cast<size_t>(n) != header + payload.size() ||
              std::memcmp(buf + header, payload.data(), payload.size()) != 0) {
            continue;
          }
          // The sender takes its TTL from GetMulticastTTL, so this holds only while the
          // environment leaves that at 64.
          if (ip->ttl != 64) return "TTL on the wire " + std::to_string(ip->ttl);
          if (ip->saddr != htonl(kHostA)) return "wrong source";
          if (ip->daddr != htonl(kGroup)) return "wrong group";
          return "";
        }
        return "no datagram arrived";
      },
      &rx_out, &rx_ready);
  ASSERT_GT(receiver, 0);
  pollfd p{rx_ready, POLLIN, 0};
  // poll also returns 1 when the receiver ends early and its pipe closes. The test then goes on,
  // and Finish reports the receiver's own error text.
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "receiver never became ready";

  int tx_out = -1;
  int tx_ready = -1;
  const pid_t sender = Start(
      m_a,
      [&](int) -> std::string {
        std::vector<uint32_t> ips;
        getIPs(ips);
        if (ips != std::vector<uint32_t>{kHostA, 0x7F000001}) {
          std::string listed;
          for (uint32_t ip : ips) listed += Address(ip, 0).ToString() + " ";
          return "interface list: " + listed;
        }
        if (!IsLocalAddress("10.77.0.1") || IsLocalAddress("10.88.0.1"))
          return "local address test";
        if (!ProbeMulticast()) return "probe failed";
        MulticastSocket s;
        Address local;
        // GetFirstLocalAddress answers in network order while SetHostAddress takes host order.
        local.SetHostAddress(ntohl(GetFirstLocalAddress()));
        if (!s.Create(local, sys::GetMulticastTTL(), true, false)) return "create failed";
        if (!s.SetSendBufferSize(4194304)) return "send buffer";
        // Sent several times: a datagram that leaves before the receiver's join has taken effect
        // on a loaded machine is lost, and the receiver takes the first that arrives.
        for (int i = 0; i < 20; ++i) {
          const int n =
              s.SendTo(payload.data(), static_cast<int>(payload.size()), Address(kGroup, 0));
          if (n != static_cast<int>(payload.size())) return "send returned " + std::to_string(n);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
      },
      &tx_out, &tx_ready);
  ASSERT_GT(sender, 0);
  // EXPECT and not ASSERT, so the receiver is still read and reaped when the sender has failed.
  EXPECT_EQ(Finish(sender, tx_out, tx_ready), "");
  EXPECT_EQ(Finish(receiver, rx_out, rx_ready), "");
}

}  // namespace
}  // namespace kxm::net
