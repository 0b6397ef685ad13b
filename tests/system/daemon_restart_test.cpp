// Two servers on two hosts, each against its own daemon; the daemon of the first host restarts
// (SIGHUP: it drops every client and builds a new pool). Its server logs the lost and the
// regained daemon, waits its start delay again and completes its start-up once more; the other
// server, whose daemon stayed, sees no daemon advisory but is told that messages of the first host
// may have been dropped; afterwards each sees the other's status and a change from an
// administration client reaches both.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

using kx_test::WaitUntil;
using namespace kx_velmserv_test;

// The default log of the server: the shared "KX_" log files of its log directory.
std::string DefaultLog(const ServerRun& server) { return kx_test::FilesText(server.Logs(), "KX_"); }

TEST(DaemonRestartTest, OneHostsDaemonRestartsItsServerRecoversAndTheServersSeeEachOtherAgain) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  ServerRun& a = servers.Server(0);
  ServerRun& b = servers.Server(1);
  const std::string addressA = servers.Hosts().At(0).m_address;
  const std::string addressB = servers.Hosts().At(1).m_address;
  ASSERT_TRUE(a.WaitForLine(" on " + addressB + " is coming up")) << servers.AllText();
  ASSERT_TRUE(b.WaitForLine(" on " + addressA + " is coming up")) << servers.AllText();

  ASSERT_TRUE(servers.Daemon(0).Restart()) << servers.Daemon(0).LogText();
  EXPECT_TRUE(a.WaitForLine("KXM Advisory: DaemonDisconnected")) << servers.AllText();
  EXPECT_TRUE(a.WaitForLine("Received DaemonDisconnected advisory, shutting down timers"))
      << servers.AllText();
  EXPECT_TRUE(a.WaitForLine("KXM Advisory: DaemonConnected")) << servers.AllText();
  ASSERT_TRUE(a.WaitForLine("Received DaemonConnected advisory, restarting WatchDog timer"))
      << servers.AllText();
  ASSERT_TRUE(a.WaitForMainLogLine("Ready to run, completing initialization", 2))
      << servers.AllText();

  // A's daemon was gone for a moment: A heard nothing of B, and B nothing of A, for a while.
  // Each one that timed the other out logs it coming up again.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string text = a.MainLog();
    return Occurrences(text, " on " + addressB + " is coming up") ==
           1 + Occurrences(DefaultLog(a), "Velmserver on " + addressB + " timed out");
  })) << servers.AllText();

  // A's status broadcasts reach the other host again.
  ASSERT_TRUE(servers.BecomeClientOf(1));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>"}));
  const uint32_t fromA = servers.ServerAddress(0);
  const auto broadcastsOfA = [&] {
    return CountSeen(session.subscriber.On("KXQEL.SrvSts.0", 18005), [&](const Seen& seen) {
      for (const auto& packet : seen.packets)
        if (packet.srvAddr.s_addr == fromA && packet.pid == static_cast<uint32_t>(a.Pid()))
          return true;
      return false;
    });
  };
  EXPECT_TRUE(WaitUntil([&] { return broadcastsOfA() >= 2; })) << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    return Occurrences(b.MainLog(), " on " + addressA + " is coming up") ==
           1 + Occurrences(DefaultLog(b), "Velmserver on " + addressA + " timed out");
  })) << servers.AllText();
  // A change from an administration client on B's host reaches both servers again: A's
  // subscriptions were renewed with its new daemon.
  ASSERT_TRUE(session.Listen("KXQEL.VS.VQ.>"));
  ScriptedClient client(session.Session());
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1)) << servers.AllText();
  client.Change(Address("127.0.0.5"), fromA, "T7");
  for (const ServerRun* server : {&a, &b})
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(server->Data() / "M1G1T7.rsk"); }))
        << servers.AllText();
  // B's own daemon stayed: B had no daemon advisory. A's came back under a new run, and what
  // the old one held unsent went with it: B was told of dropped messages.
  EXPECT_EQ(Occurrences(b.AllText(), "KXM Advisory: Daemon"), 0u) << servers.AllText();
  EXPECT_NE(b.AllText().find("KXM Advisory: DataDropped"), std::string::npos) << servers.AllText();
  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

}  // namespace
