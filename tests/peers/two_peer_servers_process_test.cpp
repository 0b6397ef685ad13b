// Two velmserv programs on the two hosts of the harness, each against its own daemon, on clocks
// run ten times faster: each logs the other coming up once however many status packets follow,
// a server killed is timed out by the other 30 s (of its clock) after it fell silent and comes
// up again when restarted; and a client's limit change made on the first while the second was
// down reaches the second's table, risk file and traders list by the risk-file stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;

// The status packets of the server at `address` the session has seen.
size_t StatusPacketsOf(Subscriber& subscriber, uint32_t address) {
  size_t count = 0;
  for (const Seen& seen : subscriber.All())
    for (const auto& packet : seen.packets)
      count += seen.trnCode == 18005 && packet.srvAddr.s_addr == address ? 1 : 0;
  return count;
}

int64_t WallMsOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + ms.count();
}

std::string DataFilesText(const ServerRun& server, const std::string& part) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(server.Data()))
    if (entry.path().filename().string().find(part) != std::string::npos)
      text += kx_test::ReadText(entry.path());
  return text;
}

TEST(TwoPeerServersProcessTest, EachComesUpOnceTimesOutWhenKilledAndComesUpAgainOnRestart) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  const std::string first = servers.Hosts().At(0).m_address;
  const std::string second = servers.Hosts().At(1).m_address;
  const std::string comingUp[2] = {" on " + second + " is coming up",
                                   " on " + first + " is coming up"};
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(servers.Server(host).WaitForLine(comingUp[host])) << servers.AllText();

  // Host 0's daemon carries the second server's packets to the first: several more of them
  // change nothing.
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>"}));
  const uint32_t secondAddress = servers.ServerAddress(1);
  ASSERT_TRUE(WaitUntil([&] { return StatusPacketsOf(session.subscriber, secondAddress) >= 4; }))
      << servers.AllText();
  for (int host = 0; host < 2; ++host) {
    const std::string main = servers.Server(host).MainLog();
    const std::string other = host == 0 ? second : first;
    EXPECT_EQ(Occurrences(main, comingUp[host]), 1u) << main;
    EXPECT_EQ(Occurrences(main, "Loading locked out accounts. Exch:EXCH0 IP:" + other), 1u) << main;
    EXPECT_LE(Occurrences(main, "Requesting Diffie Hellman params from Velmserver " + other), 1u)
        << main;
    // Two servers that never stored a change hold no risk files to compare: meeting at count 0
    // asks for none (a zip of nothing fails, and was asked again at every resync wait).
    EXPECT_EQ(Occurrences(main, "risk files request"), 0u) << main;
    EXPECT_EQ(Occurrences(main, "Failed to send risk"), 0u) << main;
  }

  // Killed, the second server falls silent: the first times it out once, 30 s of its clock
  // after the last packet it had, which came before the kill.
  const int64_t killedAt = WallMsOfDay();
  servers.Server(1).Kill();
  const std::string timedOut = "Velmserver on " + second + " timed out";
  ASSERT_TRUE(servers.Server(0).WaitForLine(timedOut)) << servers.AllText();
  const int64_t timedOutAt = LineTimeMs(servers.Server(0).AllText(), timedOut, 1);
  ASSERT_GE(timedOutAt, 0) << servers.Server(0).AllText();
  // The last packet came at most one broadcast period (7 s of the clock) before the kill.
  EXPECT_GE(timedOutAt - killedAt, (30000 - 7000 - 1000) / kClockRate)
      << servers.Server(0).AllText();

  // Restarted on its directories, it comes up again for the first, and the first for it.
  ASSERT_TRUE(servers.Server(1).Start());
  ASSERT_TRUE(servers.Server(1).WaitReady(2)) << servers.AllText();
  EXPECT_TRUE(servers.Server(0).WaitForMainLogLine(comingUp[0], 2)) << servers.AllText();
  EXPECT_TRUE(servers.Server(1).WaitForMainLogLine(comingUp[1], 2)) << servers.AllText();
  EXPECT_EQ(Occurrences(kx_test::FilesText(servers.Server(0).Logs(), "KX_"), timedOut), 1u)
      << servers.AllText();

  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

TEST(TwoPeerServersProcessTest, AChangeMadeWhileTheSecondWasDownReachesItsTableAndFiles) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  // The servers' environment is "UAT": its traders list travels with the risk files too.
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ServerRun& a = servers.Server(0);
  ServerRun& b = servers.Server(1);
  // An administration client reaches every server: the second starts after the change, so it
  // can learn of it only from the first.
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(a.WaitReady()) << servers.AllText();
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>"}));
  ScriptedClient client(session.Session());
  const uint32_t firstAddress = servers.ServerAddress(0);
  const uint32_t secondAddress = servers.ServerAddress(1);
  // The administration listener of the first server exists once it answers.
  ASSERT_TRUE(WaitUntil([&] {
    client.Validate(1);
    return WaitUntil([&] { return !session.subscriber.On(kAdminSubject, 18386).empty(); },
                     std::chrono::milliseconds(500));
  })) << servers.AllText();
  ASSERT_TRUE(WaitUntil([&] {
    return AdvertisedRiskCounter(session.subscriber, firstAddress) >= 0;
  })) << servers.AllText();
  const int64_t before = AdvertisedRiskCounter(session.subscriber, firstAddress);

  const uint32_t admin = Address("10.9.9.5");
  client.Start(admin, "alice");
  client.Begin(admin);
  client.ChangeRecords(admin, firstAddress);
  client.Validate(77);
  ASSERT_TRUE(WaitUntil([&] {
    return fs::exists(a.Data() / "M1G1T1.rsk") &&
           kx_test::ReadText(a.Data() / "KXTraders_UAT.dat").find("M1; G1; T1; ") !=
               std::string::npos;
  })) << servers.AllText();
  ASSERT_TRUE(WaitUntil([&] {
    return AdvertisedRiskCounter(session.subscriber, firstAddress) > before;
  })) << servers.AllText();
  const int64_t counter = AdvertisedRiskCounter(session.subscriber, firstAddress);

  // The second comes up behind, fetches the risk files of the first after its 70 s and ends
  // with the same counter, risk file and traders list.
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.WaitReady()) << servers.AllText();
  EXPECT_TRUE(b.WaitForLine("Requesting risk files (via datastream) from VS " +
                            servers.Hosts().At(0).m_address))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    return AdvertisedRiskCounter(session.subscriber, secondAddress) == counter;
  })) << servers.AllText();
  EXPECT_EQ(kx_test::ReadText(b.Data() / "M1G1T1.rsk"), kx_test::ReadText(a.Data() / "M1G1T1.rsk"))
      << servers.AllText();
  EXPECT_NE(kx_test::ReadText(b.Data() / "KXTraders_UAT.dat").find("M1; G1; T1; "),
            std::string::npos)
      << servers.AllText();
  EXPECT_FALSE(fs::exists(b.Data() / "OldRskFiles" / "M1G1T1.rsk"));
  EXPECT_EQ(b.AllText().find("Received M1G1T1 LIMITS"), std::string::npos);

  // The first audited the client's change.
  const std::string audit = DataFilesText(a, "Risk_Audit_UAT");
  EXPECT_NE(audit.find("Risk Params updated by Velmora: 10.9.9.5 User: alice"), std::string::npos)
      << audit;

  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

// Both servers started, with this process an administration client on host 0.
class PairWithClient : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_SKIP_UNLESS_TWO_HOSTS();
    ASSERT_TRUE(servers.Ready()) << servers.Error();
    ASSERT_TRUE(servers.BecomeClientOf(0));
    ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
    ASSERT_TRUE(session.Open({"KXQEL.VS.VQ.>"}));
    client.emplace(session.Session());
  }

  // Both stop on SIGTERM, each ending by itself with 0.
  void StopBoth() {
    session.Close();
    for (int host = 0; host < 2; ++host) {
      const kx_test::ChildEnd end = servers.Server(host).Stop();
      EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
    }
  }

  // Staggered outages with unequal numbers of changes: the second down while the first takes two
  // (of traders FA1 and FA2), then the first down and the second started again, serving.
  void FirstAheadThenDown() {
    b.Kill();
    ASSERT_TRUE(ValidationAnswered(*client, session.subscriber, 1)) << servers.AllText();
    for (const std::string trader : {"FA1", "FA2"}) {
      client->Change(admin, servers.ServerAddress(0), trader);
      ASSERT_TRUE(a.WaitForLine("Received M1G1" + trader + " LIMITS from Velmora"))
          << servers.AllText();
    }
    a.Kill();
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.WaitReady(2)) << servers.AllText();
    ASSERT_TRUE(ValidationAnswered(*client, session.subscriber, 2)) << servers.AllText();
  }

  TwoServers servers;
  ServerRun& a = servers.Server(0);
  ServerRun& b = servers.Server(1);
  ScriptedSession session;
  std::optional<ScriptedClient> client;
  const uint32_t admin = Address("10.9.9.5");
};

// Two staggered outages: a change taken by the second server while the first was down, another
// by the first while the second was down. Both reach the same update count with different files;
// when they meet, each compares the other's files, says which traders differ, and takes nothing.
TEST_F(PairWithClient, ServersMeetingAtOneCountWithDifferentFilesSaySoOnBoth) {
  a.Kill();
  ASSERT_TRUE(ValidationAnswered(*client, session.subscriber, 1)) << servers.AllText();
  client->Change(admin, servers.ServerAddress(1), "FX");
  ASSERT_TRUE(b.WaitForLine("Received M1G1FX LIMITS from Velmora")) << servers.AllText();
  b.Kill();
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(a.WaitReady(2)) << servers.AllText();
  ASSERT_TRUE(ValidationAnswered(*client, session.subscriber, 2)) << servers.AllText();
  client->Change(admin, servers.ServerAddress(0), "FY");
  ASSERT_TRUE(a.WaitForLine("Received M1G1FY LIMITS from Velmora")) << servers.AllText();
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.WaitReady(2)) << servers.AllText();

  const std::string fork = " differs from this server's at the same update count ";
  const std::string traders = ": traders M1G1FX, M1G1FY";
  for (int host = 0; host < 2; ++host) {
    ServerRun& server = servers.Server(host);
    const std::string other = servers.Hosts().At(1 - host).m_address;
    EXPECT_TRUE(server.WaitForLine("Risk data of VS " + other + fork)) << servers.AllText();
    EXPECT_TRUE(server.WaitForLine(traders)) << servers.AllText();
  }
  EXPECT_TRUE(fs::exists(a.Data() / "M1G1FY.rsk"));
  EXPECT_FALSE(fs::exists(a.Data() / "M1G1FX.rsk"));
  EXPECT_TRUE(fs::exists(b.Data() / "M1G1FX.rsk"));
  EXPECT_FALSE(fs::exists(b.Data() / "M1G1FY.rsk"));

  StopBoth();
}

// Both stay up: the first server cannot store one change, which the second takes, and the
// second cannot store the next one, which the first takes before it hears the second's newer
// count. Both reach the same update count with different files; each compares the other's files
// after a change it did not store, and says which traders differ.
TEST_F(PairWithClient, ServersThatEachRefusedAChangeTheOtherTookSaySoWhileBothStayUp) {
  const auto count = [](const ServerRun& server, const std::string& text) {
    return Occurrences(server.MainLog(), text);
  };
  // Each server publishes its status once its start-up, its administration listener with it, is
  // complete: the first change goes once each has heard the other's.
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(servers.Server(host).WaitForLine(" on " + servers.Hosts().At(1 - host).m_address +
                                                 " is coming up"))
        << servers.AllText();
  // A change both hold (the second may have it from the first's files), and the comparison of
  // their meeting done or made moot by that fetch.
  client->Change(admin, servers.ServerAddress(0), "F0");
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(WaitUntil([&] {
      const ServerRun& server = servers.Server(host);
      return count(server, " matches this server's at update count 1") +
                 count(server, ".zip completed") !=
             0;
    })) << servers.AllText();
  const std::string refused = "Limits from Velmora 10.9.9.5 not stored";
  const std::string ahead = "Limit change from Velmora 10.9.9.5 refused: VS ";
  std::string fa;
  std::string fb;
  bool forked = false;
  for (int round = 1; round <= 5 && !forked; ++round) {
    fa = std::string("FA") + std::to_string(round);
    fb = std::string("FB") + std::to_string(round);
    // A folder where a trader's risk file goes: that trader's change cannot be stored there.
    fs::create_directories(a.Data() / ("M1G1" + fa + ".rsk") / "in-the-way");
    fs::create_directories(b.Data() / ("M1G1" + fb + ".rsk") / "in-the-way");
    const size_t aheadBefore = count(a, ahead);
    const size_t installsBefore = count(a, ".zip completed");
    // The first server holds both trains in its queue before it reads either of them.
    ASSERT_EQ(::kill(a.Pid(), SIGSTOP), 0);
    client->Change(admin, servers.ServerAddress(0), fa);
    client->Change(admin, servers.ServerAddress(0), fb);
    EXPECT_TRUE(b.WaitForLine("Received M1G1" + fa + " LIMITS from Velmora")) << servers.AllText();
    EXPECT_TRUE(WaitUntil([&] { return count(b, refused) == static_cast<size_t>(round); }))
        << servers.AllText();
    ASSERT_EQ(::kill(a.Pid(), SIGCONT), 0);
    // Its listeners' queues are read in no set order: where the second's newer count came first,
    // the first refuses the second change as behind its peer and fetches; the round is tried
    // again once it is level.
    ASSERT_TRUE(WaitUntil([&] {
      return count(a, "Received M1G1" + fb + " LIMITS") != 0 || count(a, ahead) > aheadBefore;
    })) << servers.AllText();
    forked = count(a, "Received M1G1" + fb + " LIMITS") != 0;
    std::filesystem::remove_all(a.Data() / ("M1G1" + fa + ".rsk"));
    std::filesystem::remove_all(b.Data() / ("M1G1" + fb + ".rsk"));
    if (!forked) {
      ASSERT_TRUE(WaitUntil([&] { return count(a, ".zip completed") > installsBefore; }))
          << servers.AllText();
    }
  }
  ASSERT_TRUE(forked) << servers.AllText();

  const std::string fork = " differs from this server's at the same update count ";
  for (int host = 0; host < 2; ++host) {
    ServerRun& server = servers.Server(host);
    const std::string other = servers.Hosts().At(1 - host).m_address;
    EXPECT_TRUE(server.WaitForLine("Risk data of VS " + other + fork)) << servers.AllText();
    EXPECT_TRUE(server.WaitForLine(": traders M1G1" + fa + ", M1G1" + fb)) << servers.AllText();
  }
  EXPECT_TRUE(fs::is_regular_file(a.Data() / ("M1G1" + fb + ".rsk")));
  EXPECT_TRUE(fs::is_regular_file(b.Data() / ("M1G1" + fa + ".rsk")));

  StopBoth();
}

// How the second server's acknowledged change meets the first's files.
struct InstallCase {
  const char* name;
  // The first server's two changes, and the second's.
  const char* firstTraders[2];
  const char* secondTrader;
  // The second is killed and started again after acknowledging its change.
  bool restarted;
  // The second runs the test build of the program and kills itself at this step of its install
  // (then starts again as the program): the step at which the record of its change goes.
  const char* killedAt;
};

void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

class InstallAfterAcknowledged : public PairWithClient,
                                 public ::testing::WithParamInterface<InstallCase> {};

// Staggered outages with unequal numbers of changes: two taken by the first server while the
// second was down, then one by the second while the first was down. The second, behind, takes
// the first's files, which lack the change it acknowledged: it says so at once, naming the trader,
// and once only: also when it was killed and started again in between, when it is killed as the
// record of its change goes (the line is written before), and when the first holds a trader whose
// key differs from its trader's only in case (another trader, whose file moves aside).
TEST_P(InstallAfterAcknowledged, AServerWhoseInstallDropsAChangeItAcknowledgedSaysSo) {
  const InstallCase& c = GetParam();
  const std::string lost = std::string("M1G1") + c.secondTrader;
  b.Kill();
  ASSERT_TRUE(ValidationAnswered(*client, session.subscriber, 1)) << servers.AllText();
  for (const std::string trader : c.firstTraders) {
    client->Change(admin, servers.ServerAddress(0), trader);
    ASSERT_TRUE(a.WaitForLine("Received M1G1" + trader + " LIMITS from Velmora"))
        << servers.AllText();
  }
  a.Kill();
  if (c.killedAt != nullptr) {
#ifdef KX_VELMSERV_TEST_PATH
    b.UseProgram(KX_VELMSERV_TEST_PATH);
    b.AddEnvironment(std::string("KX_TEST_KILL_AT_STEP=") + c.killedAt);
#else
    GTEST_SKIP() << "needs the test build of the server";
#endif
  }
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.WaitReady(2)) << servers.AllText();
  ASSERT_TRUE(ValidationAnswered(*client, session.subscriber, 2)) << servers.AllText();
  client->Change(admin, servers.ServerAddress(1), c.secondTrader);
  ASSERT_TRUE(b.WaitForLine("Received " + lost + " LIMITS from Velmora")) << servers.AllText();
  if (c.restarted) {
    b.Kill();
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.WaitReady(3)) << servers.AllText();
  }
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(a.WaitReady(2)) << servers.AllText();

  const std::string said = "Risk files of VS " + servers.Hosts().At(0).m_address +
                           " at update count 2 replace changes acknowledged here at 1: traders " +
                           lost;
  if (c.killedAt != nullptr) {
    ASSERT_TRUE(WaitUntil([&] { return b.Ended(); }, std::chrono::seconds(90)))
        << servers.AllText();
    const kx_test::ChildEnd end = b.Wait();
    EXPECT_TRUE(end.m_signalled) << servers.AllText();
    EXPECT_NE(b.MainLog().find(said), std::string::npos) << servers.AllText();
    b.UseProgram("");
    b.AddEnvironment("KX_TEST_KILL_AT_STEP=");
    ASSERT_TRUE(b.Start());
  }
  EXPECT_TRUE(b.WaitForLine(said)) << servers.AllText();
  // Said before the first file moved (a kill part-way leaves the peer's files to compare with
  // nothing): the line comes before the install's end; the file is moved aside after it.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(b.Data() / (lost + ".rsk")); }))
      << servers.AllText();
  EXPECT_TRUE(fs::exists(b.Data() / "OldRskFiles" / (lost + ".rsk"))) << servers.AllText();
  const std::string log = b.MainLog();
  EXPECT_LT(log.find(said), log.find(".zip completed", log.rfind("Ready to run"))) << log;
  EXPECT_EQ(Occurrences(log, "acknowledged here"), 1u) << log;
  EXPECT_EQ(Occurrences(a.AllText(), "acknowledged here"), 0u) << servers.AllText();

  StopBoth();
}

INSTANTIATE_TEST_SUITE_P(
    PairWithClient, InstallAfterAcknowledged,
    ::testing::Values(InstallCase{"UpThroughout", {"FA1", "FA2"}, "FB1", false, nullptr},
                      InstallCase{"RestartedInBetween", {"FA1", "FA2"}, "FB1", true, nullptr},
                      InstallCase{"KilledAsItsRecordGoes", {"FA1", "FA2"}, "FB1", false, "forgot"},
                      InstallCase{
                          "KeysDifferingOnlyInCase", {"AB1", "AB2"}, "ab1", false, nullptr}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return info.param.name; });

// The second server's clock six hours ahead of the first's, as at two sites.
class PairInTwoTimeZones : public PairWithClient {
 protected:
  void SetUp() override {
    servers.Server(1).AddEnvironment("TZ=XST-6");
    PairWithClient::SetUp();
  }
};

// Both servers take the same change of an existing trader's account, each stamping the trader's
// credit limit with its own clock. When a record of no change in progress, refused on both,
// makes them compare their files, each finds the same limits as its peer's.
TEST_F(PairInTwoTimeZones, ServersThatTookTheSameChangeByTheirOwnClocksMatch) {
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(servers.Server(host).WaitForLine(" on " + servers.Hosts().At(1 - host).m_address +
                                                 " is coming up"))
        << servers.AllText();
  for (const char* account : {"A1", "A2"}) {
    client->Change(admin, servers.ServerAddress(0), "FF", account);
    const size_t times = std::string(account) == "A1" ? 1 : 2;
    for (int host = 0; host < 2; ++host)
      ASSERT_TRUE(
          servers.Server(host).WaitForMainLogLine("Received M1G1FF LIMITS from Velmora", times))
          << servers.AllText();
  }
  ASSERT_NE(kx_test::ReadText(a.Data() / "M1G1FF.rsk"), kx_test::ReadText(b.Data() / "M1G1FF.rsk"));
  client->Limit<kx_deprecated_core_ns::LCTraderLimit>(18380, admin, servers.ServerAddress(0),
                                                      "M1G1FF");
  for (int host = 0; host < 2; ++host) {
    ServerRun& server = servers.Server(host);
    const std::string other = servers.Hosts().At(1 - host).m_address;
    EXPECT_TRUE(
        server.WaitForLine("Risk data of VS " + other + " matches this server's at update count 2"))
        << servers.AllText();
    EXPECT_EQ(Occurrences(server.AllText(), "differs from this server's"), 0u) << servers.AllText();
  }

  StopBoth();
}

// A deletion acknowledged on the second server while the first was down, after the first took
// two changes while the second was down. The second, behind, takes the first's files, which bring
// the deleted trader back: it says so at once, naming the trader.
TEST_F(PairWithClient, AServerWhoseInstallBringsBackATraderWhoseDeletionItAcknowledgedSaysSo) {
  client->Change(admin, servers.ServerAddress(0), "FD");
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(servers.Server(host).WaitForLine("Received M1G1FD LIMITS from Velmora"))
        << servers.AllText();
  ASSERT_NO_FATAL_FAILURE(FirstAheadThenDown());
  client->Delete(admin, servers.ServerAddress(1), "M1G1FD");
  ASSERT_TRUE(b.WaitForLine("Deleting M1G1FD LIMITS")) << servers.AllText();
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(a.WaitReady(2)) << servers.AllText();

  const std::string said = "Risk files of VS " + servers.Hosts().At(0).m_address +
                           " at update count 3 replace changes acknowledged here at 2: traders "
                           "M1G1FD";
  EXPECT_TRUE(b.WaitForLine(said)) << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    return kx_test::ReadText(b.Data() / "KXTraders_UAT.dat").find("M1; G1; FD; ") !=
           std::string::npos;
  })) << servers.AllText();

  StopBoth();
}
}  // namespace
