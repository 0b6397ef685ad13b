// The kxmd stand-in as a process: handshake, pool, well-known queues, restart and stop.
#include <gtest/gtest.h>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/smq_queue.h"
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

}  // namespace
