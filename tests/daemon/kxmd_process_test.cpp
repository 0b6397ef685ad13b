// The kxmd stand-in as a process: handshake, pool, well-known queues, restart and stop, idle
// connections, and the pools of killed daemons.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_owner.h"
#include "messaging/transport/pool/smq_queue.h"
#include "platform/kxm_daemon_config.h"
#include "platform/process_handle.h"
#include "testsupport/high_bytes.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using kx_test::KxmdClientConnection;
using kx_test::KxmdStandIn;

TEST(KxmdProcess, HandshakeHandsOutItsPoolWithTheWellKnownQueues) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  KxmdClientConnection client;
  ASSERT_TRUE(client.Connect(daemon.Port(), "scripted"));
  EXPECT_EQ(client.PoolName(), daemon.PoolName());

  kxm::client::ClientConfigValues values;
  ASSERT_TRUE(values.Parse(client.ConfigString().c_str()));
  EXPECT_EQ(values.m_daemonProtocolMajor, 2);
  EXPECT_EQ(values.m_daemonProtocolMinor, 0);
  EXPECT_EQ(values.m_local, 1);
  EXPECT_GT(values.m_clientReceiverQueueLimit, 0u);

  auto opened = kx_smq_ns::MMSharedPool::OpenPool(client.PoolName(), false);
  ASSERT_TRUE(opened.pool) << opened.status.result;
  for (const char* name : {kxm::ipc::KXMSubMgrQueueName(), kxm::ipc::PGMOutMgrQueueName(),
                           kxm::ipc::StatsQueueName(), kxm::ipc::ProxyQueueName()}) {
    kx_smq_ns::QueueWriter writer;
    kx_smq_ns::QueueKey key;
    key.m_name = name;
    EXPECT_TRUE(writer.Open(opened.pool, key)) << name;
  }
  EXPECT_TRUE(
      kx_test::WaitUntil([&] { return daemon.LogText().find("scripted") != std::string::npos; }));

  // A name with line ends and a terminal's escape is logged escaped, on its own line.
  KxmdClientConnection forger;
  ASSERT_TRUE(forger.Connect(daemon.Port(), "forger\n01.01.2026 | CRITICAL | FORGED\r\x1b[2J"));
  EXPECT_TRUE(kx_test::WaitUntil(
      [&] { return daemon.LogText().find("Client forger") != std::string::npos; }));
  const std::string text = daemon.LogText();
  EXPECT_EQ(text.find("\n01.01.2026"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("FORGED\r"), std::string::npos) << text;

  // Bytes from 0x80 on (C1 controls alone and in UTF-8, the line separator, a plain high byte),
  // which log viewers split lines at, are escaped the same way on connect and on disconnect.
  const std::string pid = std::to_string(::getpid());
  for (const auto& c : kx_test::kHighBytes) {
    const std::string shown = "Client probe" + std::string(c.shown) + "FORGED (pid " + pid + ")";
    KxmdClientConnection probe;
    ASSERT_TRUE(probe.Connect(daemon.Port(), std::string("probe") + c.raw + "FORGED")) << c.shown;
    ASSERT_TRUE(kx_test::WaitUntil([&] {
      return daemon.LogText().find(shown + " connected") != std::string::npos;
    })) << c.shown
        << "\n"
        << daemon.LogText();
    probe.Close();
    ASSERT_TRUE(kx_test::WaitUntil([&] {
      return daemon.LogText().find(shown + " disconnected") != std::string::npos;
    })) << c.shown
        << "\n"
        << daemon.LogText();
  }
  EXPECT_FALSE(kx_test::HasHighByte(daemon.LogText())) << daemon.LogText();
}

TEST(KxmdProcess, RestartClosesClientsAndRemovesTheOldPool) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  KxmdClientConnection client;
  ASSERT_TRUE(client.Connect(daemon.Port()));
  const std::string first = client.PoolName();
  ASSERT_TRUE(daemon.Restart());
  EXPECT_TRUE(client.WaitClosedByDaemon());
  EXPECT_NE(daemon.PoolName(), first);
  EXPECT_FALSE(kx_smq_ns::MMSharedPool::OpenPool(first, false).pool);
  KxmdClientConnection again;
  ASSERT_TRUE(again.Connect(daemon.Port()));
  EXPECT_EQ(again.PoolName(), daemon.PoolName());

  const std::string second = daemon.PoolName();
  const kx_test::ChildEnd end = daemon.Stop();
  EXPECT_TRUE(end.m_finished);
  EXPECT_EQ(end.m_exitCode, 0);
  EXPECT_FALSE(kx_smq_ns::MMSharedPool::OpenPool(second, false).pool);
}

// Both the configuration port and the request port answer the query.
TEST(KxmdProcess, ProxyModeQueryFindsNoProxyDaemonsOnEitherPort) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  for (uint16_t port : {daemon.ConfigPort(), daemon.Port()}) {
    kx_platform_ns::KXMDaemonConfigSession session;
    ASSERT_TRUE(session.Connect("127.0.0.1", port));
    kx_platform_ns::KXMProxyConfig config;
    config.setNumberOfDaemons(-1);
    ASSERT_TRUE(session.GetProxyConfiguration(config)) << "port " << port;
    EXPECT_EQ(config.getNumberOfDaemons(), 0) << "port " << port;
  }
  // The handshake on the request port goes on as before.
  KxmdClientConnection client;
  EXPECT_TRUE(client.Connect(daemon.Port())) << daemon.LogText();
}

TEST(KxmdProcess, ConnectionsThatBreakTheProtocolAreClosed) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  // A process id that does not hold the connection: another process's clean-up is not its to
  // trigger.
  const pid_t other = kx_test::SpawnProgram({"/bin/sleep", "600"});
  ASSERT_GT(other, 0);
  KxmdClientConnection liar;
  const bool connected = liar.Connect(daemon.Port(), "liar", other);
  const bool closed = connected && liar.WaitClosedByDaemon();
  ::kill(other, SIGKILL);
  kx_test::WaitChild(other);
  EXPECT_TRUE(connected && closed);
  // A running thread's id: its process holds the connection, but the id is no process's.
  std::atomic<pid_t> thread{0};
  std::atomic<bool> done{false};
  std::thread running([&] {
    thread = ::gettid();
    kx_test::WaitUntil([&] { return done.load(); });
  });
  kx_test::WaitUntil([&] { return thread.load() != 0; });
  KxmdClientConnection threadClaim;
  const bool claimed = threadClaim.Connect(daemon.Port(), "thread", thread);
  EXPECT_TRUE(claimed && threadClaim.WaitClosedByDaemon());
  done = true;
  running.join();
  // A length over 64 KiB.
  KxmdClientConnection big;
  ASSERT_TRUE(big.Connect(daemon.Port()));
  const uint8_t oversized[4] = {0x01, 0x00, 0x01, 0x00};
  ASSERT_EQ(::send(big.Fd(), oversized, 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(big.WaitClosedByDaemon());
  // The daemon still serves the honest.
  KxmdClientConnection honest;
  EXPECT_TRUE(honest.Connect(daemon.Port()));
}

// A TCP connection to 127.0.0.1:port that sends nothing; -1 when it cannot be made.
int IdleConnection(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// True once the peer closed the connection (end of file or reset) within the deadline; what it
// sent before is skipped.
bool ClosedByPeer(int fd, std::chrono::milliseconds deadline) {
  return kx_test::WaitUntil(
      [fd] {
        char buffer[512];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      },
      deadline);
}

TEST(KxmdProcess, IdleConnectionsOnEitherPortLockNobodyOut) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4200 && files.rlim_max >= 4200) {
    files.rlim_cur = 4200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 4200) GTEST_SKIP() << "needs 4200 descriptors, has " << files.rlim_cur;
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  std::vector<int> idle;
  for (uint16_t port : {daemon.Port(), daemon.ConfigPort()}) {
    for (int i = 0; i < 2000; ++i) {
      const int fd = IdleConnection(port);
      ASSERT_GE(fd, 0) << "connection " << i << " to port " << port << ": " << std::strerror(errno);
      idle.push_back(fd);
    }
  }
  // The ten-second handshake deadline has not come: the idle ones only made way for newer ones.
  KxmdClientConnection client;
  EXPECT_TRUE(client.Connect(daemon.Port(), "patient")) << daemon.LogText();
  kx_platform_ns::KXMDaemonConfigSession session;
  ASSERT_TRUE(session.Connect("127.0.0.1", daemon.ConfigPort()));
  kx_platform_ns::KXMProxyConfig config;
  EXPECT_TRUE(session.GetProxyConfiguration(config));
  // The oldest made way first.
  EXPECT_TRUE(ClosedByPeer(idle.front(), std::chrono::milliseconds(5000)));
  for (int fd : idle) ::close(fd);
}

TEST(KxmdProcess, ConnectionsPastTheHandshakeDeadlineAreClosed) {
  KxmdStandIn daemon({"--handshake-timeout-ms=200"});
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  KxmdClientConnection client;
  ASSERT_TRUE(client.Connect(daemon.Port()));
  const int silent = IdleConnection(daemon.Port());
  const int query = IdleConnection(daemon.ConfigPort());
  ASSERT_GE(silent, 0);
  ASSERT_GE(query, 0);
  // Half-way through: the protocol version sent, the identity never.
  const int halfway = IdleConnection(daemon.Port());
  ASSERT_GE(halfway, 0);
  const std::string version =
      KxmdClientConnection::AdminMessage({{"KXMNG_PROTOCOL_VERSION", "2.0"}});
  ASSERT_EQ(::send(halfway, version.data(), version.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(version.size()));
  for (int fd : {silent, query, halfway}) EXPECT_TRUE(ClosedByPeer(fd, kx_test::kWaitDeadline));
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return daemon.LogText().find("did not finish their handshake within 200 ms") !=
           std::string::npos;
  })) << daemon.LogText();
  // A client through its handshake may stay silent for its whole life.
  EXPECT_FALSE(ClosedByPeer(client.Fd(), std::chrono::milliseconds(0)));
  for (int fd : {silent, query, halfway}) ::close(fd);
}

TEST(KxmdProcess, TheRequestPortAnswersAQueryThatArrivesInPieces) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const int fd = IdleConnection(daemon.Port());
  ASSERT_GE(fd, 0);
  for (const std::string piece : {"Ge", "tProxyConf", "iguration\n"}) {
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(piece.size()));
    std::this_thread::yield();
  }
  std::string answer;
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) answer.append(buffer, static_cast<size_t>(n));
    return answer.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(answer, "NumberOfDaemons=0\n");
  ::close(fd);
}

// How many handshakes the identifying storm completes: its share of 32 and a further 16.
constexpr int kStormHandshakes = 48, kStormRefused = 16;

// One local process storming the request port, started by the storm tests below:
// KX_STORM=flood connects without end, keeping its newest 400 connections silent;
// KX_STORM=identify completes kStormHandshakes handshakes with its own pid and keeps every
// connection, waits for the daemon to close those past its share, then writes to KX_STORM_DONE
// how many were closed and how many of them were told why. Both run until they are killed.
TEST(KxmdStormChild, Role) {
  const char* role = std::getenv("KX_STORM");
  if (role == nullptr) GTEST_SKIP() << "started by the storm tests";
  const auto port = static_cast<uint16_t>(std::atoi(std::getenv("KX_STORM_PORT")));
  if (std::string(role) == "flood") {
    std::vector<int> open;
    for (size_t next = 0;; ++next) {
      const int fd = IdleConnection(port);
      if (fd < 0) continue;
      if (open.size() < 400) {
        open.push_back(fd);
      } else {
        ::close(open[next % 400]);
        open[next % 400] = fd;
      }
    }
  }
  std::vector<std::unique_ptr<KxmdClientConnection>> held;
  for (int i = 0; i < kStormHandshakes; ++i) {
    held.push_back(std::make_unique<KxmdClientConnection>());
    held.back()->Connect(port, "storm");
  }
  const std::string reason = "Refused: process " + std::to_string(::getpid()) + " holds 32";
  int closed = 0, told = 0;
  kx_test::WaitUntil([&] {
    closed = told = 0;
    for (const auto& connection : held) {
      if (!connection->WaitClosedByDaemon(std::chrono::milliseconds(0))) continue;
      ++closed;
      if (connection->Received().find(reason) == 0) ++told;
    }
    return closed >= kStormRefused;
  });
  const std::string done = std::getenv("KX_STORM_DONE");
  std::ofstream(done + ".tmp") << closed << " " << told << "\n";
  std::filesystem::rename(done + ".tmp", done);
  for (;;) ::pause();
}

// Clients of other processes that connect while one process storms the daemon: each gets through
// its handshake, and the daemon sees it connected.
void ExpectWellBehavedClientsServed(KxmdStandIn& daemon, const std::string& name) {
  constexpr int kClients = 30;
  // Generous for a loaded machine, where a connection refused by a full backlog is tried again
  // after 1 s and 3 s; a client locked out is closed or waits for ever.
  constexpr auto kServedWithin = std::chrono::seconds(10);
  std::vector<std::thread> clients;
  std::vector<int> served(kClients, 0);
  std::vector<long long> tookMs(kClients, 0);
  std::vector<int> attempts(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      KxmdClientConnection client;
      const auto start = std::chrono::steady_clock::now();
      // A client whose thread stalls between its connect and its version, while the storm
      // displaces silent connections, loses that connection and connects again, as the
      // library's daemon monitor does.
      const bool connected = kx_test::WaitUntil(
          [&] {
            ++attempts[i];
            return client.Connect(daemon.Port(), name + std::to_string(i));
          },
          kServedWithin);
      const auto took = std::chrono::steady_clock::now() - start;
      tookMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      // Still open once the daemon has had its identity: not refused after the handshake.
      served[i] = connected && kx_test::WaitUntil([&] {
                    return daemon.LogText().find("Client " + name + std::to_string(i) + " (pid") !=
                           std::string::npos;
                  }) &&
                  !ClosedByPeer(client.Fd(), std::chrono::milliseconds(0));
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_TRUE(served[i]) << name << i << ": handshake took " << tookMs[i] << " ms in "
                           << attempts[i] << " attempts";
}

TEST(KxmdProcess, AConnectStormFromOneProcessLocksNoOtherClientOut) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const pid_t storm = kx_test::SpawnSelf(
      "KxmdStormChild.Role", {"KX_STORM=flood", "KX_STORM_PORT=" + std::to_string(daemon.Port())});
  ASSERT_GT(storm, 0);
  // Under way once the daemon makes room for newer connections.
  const bool storming = kx_test::WaitUntil(
      [&] { return daemon.LogText().find("to make room for new ones") != std::string::npos; });
  if (storming) ExpectWellBehavedClientsServed(daemon, "flooded");
  ::kill(storm, SIGKILL);
  kx_test::WaitChild(storm);
  EXPECT_TRUE(storming) << daemon.LogText();
}

// Refusals the daemon's log reports for one process: the sum of the counts of its lines.
int RefusalsLoggedFor(const std::string& log, pid_t pid, const std::string& program) {
  const std::string named = " connections of process " + std::to_string(pid) + " (" + program +
                            "), which held 32 connections already";
  int total = 0;
  for (size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) {
    const size_t count = log.rfind("Refused ", at);
    if (count != std::string::npos) total += std::atoi(log.c_str() + count + 8);
  }
  return total;
}

TEST(KxmdProcess, OneProcessHoldingManyClientConnectionsLocksNoOtherClientOut) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  kx_test::TempDir dir;
  const std::string done = dir.File("done");
  const pid_t storm =
      kx_test::SpawnSelf("KxmdStormChild.Role", {"KX_STORM=identify", "KX_STORM_DONE=" + done,
                                                 "KX_STORM_PORT=" + std::to_string(daemon.Port())});
  ASSERT_GT(storm, 0);
  const bool stormed = kx_test::WaitUntil([&] { return std::filesystem::exists(done); });
  if (stormed) {
    std::string program;  // read once the child has run its program
    std::getline(std::ifstream("/proc/" + std::to_string(storm) + "/comm"), program);
    // Past its share, each handshake was closed with the reason, and the log names the process.
    int closed = 0, told = 0;
    std::ifstream(done) >> closed >> told;
    EXPECT_EQ(closed, kStormRefused);
    EXPECT_EQ(told, kStormRefused);
    EXPECT_TRUE(kx_test::WaitUntil([&] {
      return RefusalsLoggedFor(daemon.LogText(), storm, program) == kStormRefused;
    })) << daemon.LogText();
    ExpectWellBehavedClientsServed(daemon, "beside");
  }
  // All its connections close at once: the daemon goes on serving.
  ::kill(storm, SIGKILL);
  kx_test::WaitChild(storm);
  if (stormed) ExpectWellBehavedClientsServed(daemon, "after");
  EXPECT_TRUE(stormed);
}

TEST(KxmdProcess, AProcessClaimingAnothersPidTakesNoneOfItsPlaces) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  // A child claims this process's pid on more connections than one process may hold.
  const pid_t victim = ::getpid();
  const kx_test::ChildEnd liar = kx_test::RunInChild([&] {
    for (int i = 0; i < 40; ++i) {
      KxmdClientConnection claim;
      if (!claim.Connect(daemon.Port(), "liar", victim) || !claim.WaitClosedByDaemon()) ::_exit(1);
    }
  });
  EXPECT_TRUE(liar.m_finished && liar.m_exitCode == 0);
  // This process's own connection is served and kept.
  KxmdClientConnection own;
  ASSERT_TRUE(own.Connect(daemon.Port(), "victim"));
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return daemon.LogText().find("Client victim (pid " + std::to_string(victim)) !=
           std::string::npos;
  }));
  EXPECT_FALSE(own.WaitClosedByDaemon(std::chrono::milliseconds(0)));
}

// CPU time the process has used so far (user and system).
std::chrono::milliseconds CpuTimeOf(pid_t pid) {
  const std::string stat = kx_test::ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::atoll(field.c_str());  // utime, stime
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

constexpr int kFatDescriptors = 16000;

// A process of another user holding kFatDescriptors descriptors, started by the test below
// (KX_FAT_DONE): writes the file once it holds them all, then waits to be killed.
TEST(KxmdFatChild, Role) {
  const char* done = std::getenv("KX_FAT_DONE");
  if (done == nullptr) GTEST_SKIP() << "started by the descriptor-claim test";
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFatDescriptors + 64);
  ::setrlimit(RLIMIT_NOFILE, &files);
  const int null = ::open("/dev/null", O_RDONLY);
  for (int i = 0; i < kFatDescriptors; ++i)
    if (::dup(null) < 0) ::_exit(1);
  // Written once another user's: the folder is not that user's to write.
  const int note = ::open(done, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (note < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  if (::write(note, "ready\n", 6) != 6) ::_exit(3);
  for (;;) ::pause();
}

// Claims of a process that holds thousands of descriptors cost the daemon the same as any
// other: a client's handshake beside them is answered, and the daemon's CPU time for 200 of them
// stays far under what reading every descriptor of each claim took (about 15 s).
TEST(KxmdProcess, ClaimsOfAProcessHoldingThousandsOfDescriptorsCostTheDaemonLittle) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (::geteuid() != 0 || files.rlim_max < kFatDescriptors + 64)
    GTEST_SKIP() << "needs root and " << kFatDescriptors + 64 << " descriptors";
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  kx_test::TempDir dir;
  const std::string done = dir.File("done");
  const pid_t fat = kx_test::SpawnSelf("KxmdFatChild.Role", {"KX_FAT_DONE=" + done});
  ASSERT_GT(fat, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      kx_test::WaitChild(pid);
    }
  } reap{fat};
  ASSERT_TRUE(kx_test::WaitUntil([&] { return kx_test::ReadText(done) == "ready\n"; }));
  const auto before = CpuTimeOf(daemon.Pid());
  std::vector<std::unique_ptr<KxmdClientConnection>> claims;
  for (int i = 0; i < 200; ++i) {
    claims.push_back(std::make_unique<KxmdClientConnection>());
    ASSERT_TRUE(claims.back()->Connect(daemon.Port(), "claimer", fat)) << i;
  }
  KxmdClientConnection honest;
  ASSERT_TRUE(honest.Connect(daemon.Port(), "honest"));
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return daemon.LogText().find("Client honest (pid") != std::string::npos;
  })) << daemon.LogText();
  // Every claim was checked and refused: the process is another user's and does not hold them.
  for (const auto& claim : claims) EXPECT_TRUE(claim->WaitClosedByDaemon());
  const auto spent = CpuTimeOf(daemon.Pid()) - before;
  // The walk of every descriptor cost 21 s here; the sanitizers slow the bounded check down.
  const auto allowed = std::chrono::milliseconds(kx_test::kSanitizerBuild ? 6000 : 1500);
  EXPECT_LT(spent, allowed) << spent.count() << " ms";
}

// Refusals caused by clients are counted and logged at most once a second for each reason:
// a loop of false claims and one of connections to a full table write a few lines, whose counts
// add up to every refusal.
TEST(KxmdProcess, RefusalsAreLoggedOnceASecondWithTheirCounts) {
  KxmdStandIn daemon({"--max-clients=1"});
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const pid_t other = kx_test::SpawnProgram({"/bin/sleep", "600"});
  ASSERT_GT(other, 0);
  const auto started = std::chrono::steady_clock::now();
  constexpr int kClaims = 100, kConnections = 300;
  for (int i = 0; i < kClaims; ++i) {
    KxmdClientConnection claim;
    ASSERT_TRUE(claim.Connect(daemon.Port(), "liar", other));
    ASSERT_TRUE(claim.WaitClosedByDaemon());
  }
  ::kill(other, SIGKILL);
  kx_test::WaitChild(other);
  KxmdClientConnection client;  // the one client the table holds
  ASSERT_TRUE(client.Connect(daemon.Port(), "only"));
  ASSERT_TRUE(kx_test::WaitUntil(
      [&] { return daemon.LogText().find("Client only (pid") != std::string::npos; }));
  for (int i = 0; i < kConnections; ++i) {
    const int fd = IdleConnection(daemon.Port());
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The count each line of `text` gives, summed, and the number of lines.
  const auto counted = [&](const std::string& before, const std::string& after, int& lines) {
    const std::string log = daemon.LogText();
    int total = 0;
    lines = 0;
    for (size_t at = log.find(after); at != std::string::npos; at = log.find(after, at + 1)) {
      const size_t count = log.rfind(before, at);
      if (count == std::string::npos) continue;
      total += std::atoi(log.c_str() + count + before.size());
      ++lines;
    }
    return total;
  };
  int claimLines = 0, fullLines = 0;
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return counted("| ", " connections claimed a pid that does not hold them", claimLines) ==
               kClaims &&
           counted("Too many connections, refused ", " clients connected)", fullLines) ==
               kConnections;
  })) << daemon.LogText();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  EXPECT_LE(claimLines, seconds + 2) << daemon.LogText();
  EXPECT_LE(fullLines, seconds + 2) << daemon.LogText();
}

// A connect-and-close loop of one process: every client is logged or counted, and the lines stay
// within the process's share of each second. A client closed before the daemon read its identity
// is refused as a false claim.
TEST(KxmdProcess, ClientLinesPastTheirShareOfASecondAreCounted) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const auto started = std::chrono::steady_clock::now();
  constexpr int kClients = 600, kShare = 32;
  for (int i = 0; i < kClients; ++i) {
    KxmdClientConnection client;
    ASSERT_TRUE(client.Connect(daemon.Port(), "looper"));
  }
  unsigned long long connects = 0, disconnects = 0, refused = 0, lines = 0;
  const auto tally = [&] {
    std::istringstream in(daemon.LogText());
    connects = disconnects = refused = lines = 0;
    for (std::string line; std::getline(in, line);) {
      const size_t text = line.rfind("| ");
      if (text == std::string::npos) continue;
      const char* at = line.c_str() + text + 2;
      unsigned long long c = 0, d = 0;
      if (line.find("Client looper (pid") != std::string::npos) {
        ++lines;
        ++(line.find(") connected on") != std::string::npos ? connects : disconnects);
      } else if (std::sscanf(at, "%llu more clients connected, %llu", &c, &d) == 2) {
        connects += c;
        disconnects += d;
      } else if (line.find("claimed a pid that does not hold them") != std::string::npos &&
                 std::sscanf(at, "%llu", &c) == 1) {
        refused += c;
      }
    }
    return connects + refused == kClients && disconnects == connects;
  };
  EXPECT_TRUE(kx_test::WaitUntil(tally))
      << connects << " connects, " << disconnects << " disconnects, " << refused << " refused\n"
      << daemon.LogText();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  // Windows of four seconds, each with four seconds' share.
  EXPECT_LE(lines, static_cast<unsigned long long>(seconds / 4 + 2) * 4 * kShare)
      << daemon.LogText();
}

TEST(KxmdProcess, StartRemovesPoolsOfKilledDaemonsOnly) {
  const std::string prefix = "kxstale" + std::to_string(::getpid());
  const auto exists = [](const std::string& pool) {
    return std::filesystem::exists("/dev/shm/" + kx_smq_ns::ObjectName(pool).substr(1));
  };
  KxmdStandIn killed({"--pool-prefix=" + prefix});
  ASSERT_TRUE(killed.Started()) << killed.LogText();
  const std::string left = killed.PoolName();
  KxmdStandIn running({"--pool-prefix=" + prefix});
  ASSERT_TRUE(running.Started()) << running.LogText();
  killed.Kill();
  // Whatever happens below, the killed daemon's pool does not outlive the test.
  struct Removal {
    std::string pool;
    ~Removal() { kx_smq_ns::SMQPoolOwner::RemoveIfStale(pool); }
  } removal{left};
  ASSERT_TRUE(exists(left));

  KxmdStandIn next({"--pool-prefix=" + prefix});
  ASSERT_TRUE(next.Started()) << next.LogText();
  EXPECT_FALSE(exists(left));
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return next.LogText().find("Removed pool " + left) != std::string::npos;
  })) << next.LogText();
  // The living remove their own pools when they stop.
  for (KxmdStandIn* daemon : {&running, &next}) {
    const std::string pool = daemon->PoolName();
    EXPECT_TRUE(exists(pool));
    const kx_test::ChildEnd end = daemon->Stop();
    EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << daemon->LogText();
    EXPECT_FALSE(exists(pool));
  }
}

// A program that started a daemon and ends without stopping it (killed, or leaving through
// _exit) takes the daemon and its pool with it.
TEST(KxmdProcess, ADaemonStopsWhenTheProgramThatStartedItEnds) {
  for (const bool killed : {true, false}) {
    kx_test::TempDir dir;
    const std::string note = dir.File("started");
    kx_test::RunInChild([&] {
      auto* daemon = new KxmdStandIn();  // never destroyed: the program ends before
      std::ofstream(note) << daemon->Pid() << ' ' << daemon->PoolName() << ' '
                          << daemon->Dir().Path().string() << '\n';
      if (killed) ::kill(::getpid(), SIGKILL);
      ::_exit(0);
    });
    pid_t pid = -1;
    std::string pool, path;
    std::ifstream(note) >> pid >> pool >> path;
    ASSERT_GT(pid, 0) << "killed=" << killed;
    const bool stopped = kx_test::WaitUntil([&] { return kx_platform_ns::IsProcessGone(pid); });
    if (!stopped) ::kill(pid, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    const bool poolLeft = !stopped || kx_smq_ns::MMSharedPool::OpenPool(pool, false).pool;
    kx_smq_ns::SMQPoolOwner::RemoveIfStale(pool);
    EXPECT_TRUE(stopped) << "killed=" << killed;
    EXPECT_FALSE(poolLeft) << "killed=" << killed;
  }
}

TEST(KxmdProcess, AConfigurationThatIsNoRegularFileOrTooLargeStopsTheStart) {
  kx_test::TempDir dir;
  const std::string fifo = dir.File("fifo.cfg"), large = dir.File("large.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(large).close();
  std::filesystem::resize_file(large, 2 << 20);  // sparse: past the bound, takes no disk
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {{fifo, "not a regular file"}, {large, "larger than"}};
  for (const auto& c : cases) {
    const std::string err = dir.File("stderr");
    // No writer ever opens the FIFO: a reader that waited for one would hang to the deadline.
    const pid_t pid = kx_test::SpawnProgram(
        {kx_test::KxmdPath(), "--config=" + c.path, "--port=0", "--daemon-port=0"}, {}, "", err);
    ASSERT_GT(pid, 0);
    const kx_test::ChildEnd end = kx_test::WaitChild(pid, std::chrono::seconds(30));
    EXPECT_TRUE(end.m_finished) << c.path;
    EXPECT_NE(end.m_exitCode, 0) << c.path;
    EXPECT_NE(kx_test::ReadText(err).find("cannot read " + c.path + ": " + c.reason),
              std::string::npos)
        << kx_test::ReadText(err);
  }
}

TEST(KxmdProcess, UnderTheServiceManagerReadinessFollowsListening) {
  kx_test::TempDir dir;
  const std::string socketPath = dir.File("notify");
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_directories(dir.Path() / "logs");
  const pid_t pid =
      kx_test::SpawnProgram({kx_test::KxmdPath(), "--port=0", "--daemon-port=0", "--syslog=false",
                             "--log-dir=" + dir.File("logs"), "--state-file=" + dir.File("state")},
                            {"NOTIFY_SOCKET=" + socketPath});
  ASSERT_GT(pid, 0);
  // Stopped on every road out of the test, a failed assertion included.
  struct Reap {
    pid_t pid;
    bool reaped = false;
    ~Reap() {
      if (!reaped) kx_test::StopChild(pid, [this] { ::kill(pid, SIGTERM); });
    }
  } reap{pid};
  std::string ready;
  ASSERT_TRUE(kx_test::WaitUntil([&] {
    char buffer[512];
    const ssize_t n = ::recv(notify, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) ready.assign(buffer, static_cast<size_t>(n));
    return ready.find("READY=1") != std::string::npos;
  }));
  // Ready means listening: the state file is written before, and a client gets its pool.
  const std::string state = kx_test::ReadText(dir.File("state"));
  const size_t at = state.find("port=");
  ASSERT_NE(at, std::string::npos);
  KxmdClientConnection client;
  EXPECT_TRUE(client.Connect(static_cast<uint16_t>(std::stoi(state.substr(at + 5)))));
  ::kill(pid, SIGTERM);
  const kx_test::ChildEnd end = kx_test::WaitChild(pid);
  reap.reaped = true;
  EXPECT_TRUE(end.m_finished);
  EXPECT_EQ(end.m_exitCode, 0);
  ::close(notify);
}

}  // namespace
