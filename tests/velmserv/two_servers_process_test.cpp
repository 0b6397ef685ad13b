// Two velmserv programs on the two hosts of the harness, each against its own daemon: each one
// sees the other's status broadcasts across the link and logs it coming up, and a scripted
// session on host 1 receives host 0's broadcasts.
#include <gtest/gtest.h>

#include <string>

#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

using kx_velmserv_test::TwoServers;

TEST(TwoServersProcessTest, EachServerSeesTheOtherComeUp) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  for (int host = 0; host < 2; ++host) {
    const std::string other = servers.Hosts().At(1 - host).m_address;
    EXPECT_TRUE(servers.Server(host).WaitForLine(" on " + other + " is coming up"))
        << servers.AllText();
  }
  ASSERT_TRUE(servers.BecomeClientOf(1));
  kx_velmserv_test::ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>"}));
  const uint32_t first = servers.ServerAddress(0);
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    for (const auto& seen : session.subscriber.On("KXQEL.SrvSts.0", 18005))
      for (const auto& packet : seen.packets)
        if (packet.srvAddr.s_addr == first) return true;
    return false;
  })) << servers.AllText();
  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

}  // namespace
