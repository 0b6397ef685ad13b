// The kxmd stand-in as a process: handshake, pool, well-known queues, restart and stop.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/smq_queue.h"
#include "platform/kxm_daemon_config.h"
#include "testsupport/kxmd_stand_in.h"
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

TEST(KxmdProcess, ProxyModeQueryFindsNoProxyDaemons) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  kx_platform_ns::KXMDaemonConfigSession session;
  ASSERT_TRUE(session.Connect("127.0.0.1", daemon.ConfigPort()));
  kx_platform_ns::KXMProxyConfig config;
  config.setNumberOfDaemons(-1);
  ASSERT_TRUE(session.GetProxyConfiguration(config));
  EXPECT_EQ(config.getNumberOfDaemons(), 0);
}

TEST(KxmdProcess, ConnectionsThatBreakTheProtocolAreClosed) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  // A process id that does not hold the connection: another process's clean-up is not its to
  // trigger.
  KxmdClientConnection liar;
  ASSERT_TRUE(liar.Connect(daemon.Port(), "liar", 1));
  EXPECT_TRUE(liar.WaitClosedByDaemon());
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
  EXPECT_TRUE(end.m_finished);
  EXPECT_EQ(end.m_exitCode, 0);
  ::close(notify);
}

}  // namespace
