// The link between the two hosts taken down while each server takes limit changes from a client of
// its own host, then brought back: each times the other out, applies its own client's changes
// alone, and once the link is back the server with the lower risk update counter takes the risk
// files of the other, so that both hold the same traders and risk files; the changes it lost stay
// in its audit log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_test::ReadText;
using kx_test::TwoHosts;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;

constexpr const char* kRoleDir = "KX_LINK_ROLE_DIR";
constexpr const char* kRoleServer = "KX_LINK_ROLE_SERVER";
constexpr const char* kRoleData = "KX_LINK_ROLE_DATA";
constexpr const char* kFirstClient = "10.9.9.5";
constexpr const char* kSecondClient = "10.9.9.6";

// True once the trader's risk file and its line in the traders list are in `data`.
bool Applied(const fs::path& data, const std::string& trader) {
  return fs::exists(data / ("M1G1" + trader + ".rsk")) &&
         kx_test::FilesText(data, "KXTraders_").find("M1; G1; " + trader + "; ") !=
             std::string::npos;
}

std::set<std::string> RiskFiles(const fs::path& data) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().extension() == ".rsk") names.insert(entry.path().filename().string());
  return names;
}

// Started by the test below on the second host: one change for trader TB from its own client to
// the second server, then waits until the server applied it.
TEST(LinkDownRole, ClientOfTheSecondServer) {
  const char* dir = std::getenv(kRoleDir);
  const char* server = std::getenv(kRoleServer);
  const char* data = std::getenv(kRoleData);
  if (dir == nullptr || server == nullptr || data == nullptr)
    GTEST_SKIP() << "started by the link-down test";
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.VS.VQ.>"}));
  ScriptedClient client(session.Session());
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1));
  client.Change(Address(kSecondClient), Address(server), "TB");
  EXPECT_TRUE(WaitUntil([&] { return Applied(data, "TB"); }));
  session.Close();
  kx_test::WriteText(fs::path(dir) / "done", "");
}

TEST(LinkDownTest, BothSidesTakeChangesAndConvergeOnTheHigherCounter) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ServerRun& a = servers.Server(0);
  ServerRun& b = servers.Server(1);
  const TwoHosts& hosts = servers.Hosts();
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>"}));
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  const std::string firstText = hosts.At(0).m_address;
  const std::string secondText = hosts.At(1).m_address;
  const std::string comingUp[2] = {" on " + secondText + " is coming up",
                                   " on " + firstText + " is coming up"};
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(servers.Server(host).WaitForLine(comingUp[host])) << servers.AllText();
  ScriptedClient client(session.Session());
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1)) << servers.AllText();

  // The link goes down: each server times the other out (30 s of its clock).
  ASSERT_TRUE(hosts.SetLink(0, false));
  EXPECT_TRUE(a.WaitForLine("Velmserver on " + secondText + " timed out")) << servers.AllText();
  EXPECT_TRUE(b.WaitForLine("Velmserver on " + firstText + " timed out")) << servers.AllText();

  // Each side takes changes alone: three on the first, one on the second.
  kx_test::TempDir roleDir;
  const pid_t role =
      hosts.SpawnSelf(1, "LinkDownRole.ClientOfTheSecondServer",
                      {std::string(kRoleDir) + "=" + roleDir.Path().string(),
                       std::string(kRoleServer) + "=" + secondText,
                       std::string(kRoleData) + "=" + b.Data().string(),
                       "KXM_SMQ_REQUEST_PORT=" + std::to_string(servers.Daemon(1).Port()),
                       "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR"},
                      roleDir.File("stderr"));
  ASSERT_GT(role, 0);
  const uint32_t first = servers.ServerAddress(0);
  const uint32_t second = servers.ServerAddress(1);
  for (const char* trader : {"T1", "T2", "T3"}) {
    client.Change(Address(kFirstClient), first, trader);
    ASSERT_TRUE(WaitUntil([&] { return Applied(a.Data(), trader); })) << trader << "\n"
                                                                      << servers.AllText();
  }
  const kx_test::ChildEnd roleEnd = kx_test::WaitChild(role, std::chrono::seconds(60));
  ASSERT_TRUE(roleEnd.m_finished && roleEnd.m_exitCode == 0 && fs::exists(roleDir.Path() / "done"))
      << ReadText(roleDir.File("stderr")) << servers.AllText();
  for (const char* trader : {"T1", "T2", "T3"}) EXPECT_FALSE(Applied(b.Data(), trader)) << trader;
  EXPECT_FALSE(Applied(a.Data(), "TB"));
  ASSERT_TRUE(WaitUntil([&] {
    const int64_t counter = AdvertisedRiskCounter(session.subscriber, first);
    return counter >= 3;
  })) << servers.AllText();
  const int64_t winner = AdvertisedRiskCounter(session.subscriber, first);

  // The link comes back: each sees the other come up again, the second, behind, takes the
  // first's risk files after its 70 s (of its clock), and both end with the first's state.
  ASSERT_TRUE(hosts.SetLink(0, true));
  EXPECT_TRUE(a.WaitForMainLogLine(comingUp[0], 2)) << servers.AllText();
  EXPECT_TRUE(b.WaitForMainLogLine(comingUp[1], 2)) << servers.AllText();
  EXPECT_TRUE(b.WaitForLine("Requesting risk files (via datastream) from VS " + firstText))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    return AdvertisedRiskCounter(session.subscriber, second) == winner;
  })) << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    return ReadText(b.Data() / "KXTraders_UAT.dat") == ReadText(a.Data() / "KXTraders_UAT.dat");
  })) << servers.AllText();
  EXPECT_EQ(RiskFiles(b.Data()), RiskFiles(a.Data()));
  for (const std::string& name : RiskFiles(a.Data()))
    EXPECT_EQ(ReadText(b.Data() / name), ReadText(a.Data() / name)) << name;
  EXPECT_EQ(AdvertisedRiskCounter(session.subscriber, first), winner);

  // The second's own change is gone from its tables but stays in its audit log; the first never
  // saw it.
  const std::string lost = std::string("Risk Params updated by Velmora: ") + kSecondClient;
  EXPECT_NE(kx_test::FilesText(b.Data(), "Risk_Audit_UAT").find(lost), std::string::npos)
      << kx_test::FilesText(b.Data(), "Risk_Audit_UAT");
  EXPECT_EQ(kx_test::FilesText(a.Data(), "Risk_Audit_UAT").find(lost), std::string::npos);
  EXPECT_NE(kx_test::FilesText(a.Data(), "Risk_Audit_UAT")
                .find(std::string("Risk Params updated by Velmora: ") + kFirstClient),
            std::string::npos);

  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

}  // namespace
