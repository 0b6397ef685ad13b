// A velmserv program killed with SIGKILL at random points of a limit change train and started
// again on the same directories, round after round: after each restart no file of its data
// directory is partial (no left-over temporary file, no empty or unreadable traders list or risk
// file, every trader of the list has its risk file), it loads what it finds without a complaint,
// and it serves: validation requests are answered and a full change train is applied.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/system/thread_stacks.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;

constexpr const char* kServerAddress = "127.0.0.1";
constexpr int kRounds = 8;

class KillRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    UseDaemon(daemon);
  }
  kx_test::KxmdStandIn daemon;
};

TEST_F(KillRestartTest, AServerKilledDuringChangesRestartsWithWholeFilesAndServes) {
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerAddress}});
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.VS.VQ.>"}));
  ScriptedClient client(session.Session());
  const uint32_t admin = Address("127.0.0.5");
  int32_t validation = 0;
  const auto answers = [&] { return ValidationAnswered(client, session.subscriber, ++validation); };
  const auto clean = [&](const char* when) {
    const std::string text = server.AllText();
    for (const char* damage : kDamagedFileLines)
      EXPECT_EQ(text.find(damage), std::string::npos) << when << ": " << damage << "\n" << text;
    EXPECT_EQ(PartialFiles(server.Data()), std::vector<std::string>{}) << when << "\n" << text;
  };

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitReady(round + 1))
        << server.AllText() << kx_system_test::ThreadStacks(server.Pid()) << daemon.LogText()
        << kx_system_test::ThreadStacks(daemon.Pid());
    ASSERT_TRUE(answers()) << server.AllText();
    clean("after the restart");
    // The kill falls anywhere from the first record of the train to well after its last.
    client.Change(admin, Address(kServerAddress), std::string("T") + std::to_string(round));
    const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng));
    const auto until = std::chrono::steady_clock::now() + pause;
    (void)WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
    const kx_test::ChildEnd end = server.Kill();
    ASSERT_TRUE(end.m_signalled) << server.AllText();
  }

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady(kRounds + 1))
      << server.AllText() << kx_system_test::ThreadStacks(server.Pid()) << daemon.LogText()
      << kx_system_test::ThreadStacks(daemon.Pid());
  ASSERT_TRUE(answers()) << server.AllText();
  clean("after the last restart");
  client.Change(admin, Address(kServerAddress), "T99");
  EXPECT_TRUE(WaitUntil([&] {
    return fs::exists(server.Data() / "M1G1T99.rsk") &&
           kx_test::FilesText(server.Data(), "KXTraders_").find("M1; G1; T99; ") !=
               std::string::npos;
  })) << server.AllText();
  session.Close();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
  clean("after a full change and the stop");
}

}  // namespace
