// The first of two velmserv programs on two hosts killed with SIGKILL at a random point of an
// administration client's change for a new trader (its accounts and product limits), and started
// again on the same directories, round after round. The second takes every change whole. After
// each restart the first has no partial file and either the whole change or none of it; a first
// that lost the change is behind the second's risk update counter and takes the second's risk
// files, so that both end with the same traders list and risk files, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "tests/system/thread_stacks.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
namespace tl = kx_deprecated_core_ns;
using kx_test::ReadText;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;

// The sanitizer build runs each round several times slower: fewer rounds keep it within the
// suite's time-out.
constexpr int kRounds = kx_test::kSanitizerBuild ? 6 : 20;
constexpr const char* kAdmin = "10.9.9.5";
// The servers' clocks: the 70 s before a server behind fetches its peer's risk files take 7 s, and
// the 30 s a change may take 3 s, which the pause around a kill on a loaded machine stays within
// (at 30 times, 1 s: the second timed the change out while the first was killed, and never
// stored it).
constexpr int kFastClock = 10;
// The unzip of the second's risk files is real work that the fast clock does not speed up: its
// wait is set to the tests' own deadline in real time, not left at 25 s of the fast clock (under
// a second), which a loaded machine exceeds, timing out every unzip and never converging.
constexpr int kUnzipWaitSeconds =
    kFastClock *
    static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(kx_test::kWaitDeadline).count());

// The risk files and the traders list of a data directory, by name.
std::map<std::string, std::string> RiskData(const fs::path& data) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".rsk" || name.rfind("KXTraders_", 0) == 0)
      files[name] = ReadText(entry.path());
  }
  return files;
}

// Listed in the traders list a start loads: a temporary list that a kill left before its rename
// is removed at the start, not loaded.
bool Listed(const fs::path& data, const std::string& trader) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(data, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("KXTraders_", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
    if (ReadText(entry.path()).find("M1; G1; " + trader + "; ") != std::string::npos) return true;
  }
  return false;
}

// The messages of a change for the new trader M1/G1/`trader` with one exchange-trader account
// "X<trader>" and one product limit on "FDAX", addressed to `server`, in the order a client sends
// them.
std::vector<std::function<void()>> ChangeTrain(ScriptedClient& client, uint32_t admin,
                                               uint32_t server, const std::string& trader) {
  const std::string key = "M1G1" + trader;
  const auto list = [&client, admin](auto record, int32_t code) {
    return [&client, admin, record, code]() mutable {
      record.trnCode = code;
      record.SetIP(InAddr(admin));
      client.Send("KXQEL.VQ.VS.1", record);
    };
  };
  tl::LCExchTraderLimitList accounts;
  tl::LCExchTrader account;
  account.iExchange = 0;
  std::strncpy(account.szMember, "XM", sizeof account.szMember - 1);
  std::strncpy(account.szGroup, "XG", sizeof account.szGroup - 1);
  std::strncpy(account.szTrader, ("X" + trader).c_str(), sizeof account.szTrader - 1);
  accounts.exchTraderVec = {account};
  tl::LCProductLimitList limits;
  tl::LCProductLimit limit;
  limit.stProduct.srs_exch_id = 0;
  limit.stProduct.prod_type = 1;
  std::strncpy(limit.stProduct.prod_chr, "FDAX", sizeof limit.stProduct.prod_chr);
  limit.iMaxPos = 20;
  limits.prodLimitList = {limit};
  return {
      [&client, admin] { client.Start(admin, "alice"); },
      [&client, admin, trader] { client.Begin(admin, "M1", "G1", trader.c_str()); },
      [&client, admin, key] { client.Limit<tl::LCTraderLimit>(18405, admin, 0, key.c_str()); },
      list(accounts, 18415),
      list(accounts, 18420),
      [&client, admin, key] { client.Limit<tl::LCTraderLimit>(18435, admin, 0, key.c_str()); },
      list(limits, 18440),
      list(limits, 18445),
      [&client, admin, server, key] {
        client.Limit<tl::LCTraderLimit>(18380, admin, server, key.c_str());
      },
  };
}

// The partial files of the first's data directory; a file the first holds empty as the second
// does (no locked accounts) is whole.
std::vector<std::string> PartialFiles(const fs::path& first, const fs::path& second) {
  std::vector<std::string> wrong;
  for (const std::string& file : kx_velmserv_test::PartialFiles(first)) {
    const size_t at = file.find(" (empty)");
    std::error_code absent;
    if (at == std::string::npos || fs::file_size(second / file.substr(0, at), absent) != 0 ||
        absent)
      wrong.push_back(file);
  }
  return wrong;
}

// The trader's change is wholly in `data`: listed, with a risk file holding its account and its
// product limit.
bool WhollyPresent(const fs::path& data, const std::string& trader) {
  const std::string risk = ReadText(data / ("M1G1" + trader + ".rsk"));
  return Listed(data, trader) && risk.find("X" + trader) != std::string::npos &&
         risk.find("FDAX") != std::string::npos;
}

TEST(TwoHostKillRestartTest, TheFirstKilledDuringChangesRestartsWholeAndConvergesWithTheSecond) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers({{"Cofrax.Core.Velmora.VelmServer.RiskReceive.Unzip-Timeout-Seconds",
                       std::to_string(kUnzipWaitSeconds)}},
                     {}, kFastClock);
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ServerRun& a = servers.Server(0);
  ServerRun& b = servers.Server(1);
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>"}));
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  const std::string firstSeesSecond = " on " + servers.Hosts().At(1).m_address + " is coming up";
  ASSERT_TRUE(a.WaitForMainLogLine(firstSeesSecond, 1)) << servers.AllText();
  ScriptedClient client(session.Session());
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1)) << servers.AllText();
  const uint32_t admin = Address(kAdmin);
  const uint32_t first = servers.ServerAddress(0);
  const uint32_t second = servers.ServerAddress(1);

  // KX_KILL_SEED replays the kill points of an earlier run.
  const char* given = std::getenv("KX_KILL_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device{}();
  std::cout << "kill points seed " << seed << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int kept = 0;
  // Both servers' texts, and where each server and daemon waits, when they do not converge.
  const auto stuck = [&] {
    std::string text = servers.AllText();
    for (int host = 0; host < 2; ++host)
      text += kx_system_test::ThreadStacks(servers.Server(host).Pid()) + "==== daemon on host " +
              std::to_string(host) + "\n" + servers.Daemon(host).LogText();
    return text;
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::string trader = "K" + std::to_string(round);
    SCOPED_TRACE("round " + std::to_string(round));
    // The kill falls after any number of the train's messages, up to a while after its end; the
    // rest of the train still reaches the second.
    const auto train = ChangeTrain(client, admin, first, trader);
    const size_t sentBefore = std::uniform_int_distribution<size_t>(1, train.size())(rng);
    const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng));
    for (size_t at = 0; at < sentBefore; ++at) train[at]();
    const auto until = std::chrono::steady_clock::now() + pause;
    (void)WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
    const kx_test::ChildEnd end = a.Kill();
    ASSERT_TRUE(end.m_signalled) << servers.AllText();
    for (size_t at = sentBefore; at < train.size(); ++at) train[at]();
    ASSERT_TRUE(WaitUntil([&] { return WhollyPresent(b.Data(), trader); })) << servers.AllText();
    // What the first left on disk, and loads again: the whole change or none of it.
    EXPECT_TRUE(!Listed(a.Data(), trader) || WhollyPresent(a.Data(), trader)) << servers.AllText();
    kept += Listed(a.Data(), trader) ? 1 : 0;

    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(a.WaitReady(round + 2))
        << servers.AllText() << kx_system_test::ThreadStacks(a.Pid()) << servers.Daemon(0).LogText()
        << kx_system_test::ThreadStacks(servers.Daemon(0).Pid());
    // A temporary file the killed run left is removed at the start; one of a write under way
    // goes with that write.
    const auto whole = [&] {
      EXPECT_TRUE(WaitUntil([&] { return PartialFiles(a.Data(), b.Data()).empty(); }))
          << ::testing::PrintToString(PartialFiles(a.Data(), b.Data())) << servers.AllText();
    };
    whole();
    const std::string text = a.AllText();
    for (const char* damage : kDamagedFileLines)
      EXPECT_EQ(text.find(damage), std::string::npos) << damage << "\n" << servers.AllText();
    ASSERT_TRUE(a.WaitForMainLogLine(firstSeesSecond, round + 2)) << stuck();

    // The second took every change and holds the higher counter: both end with its risk data
    // and its counter.
    ASSERT_TRUE(WaitUntil([&] { return RiskData(a.Data()) == RiskData(b.Data()); })) << stuck();
    EXPECT_TRUE(WaitUntil([&] {
      return AdvertisedRiskCounter(session.subscriber, first) == round + 1 &&
             AdvertisedRiskCounter(session.subscriber, second) == round + 1;
    })) << stuck();
    EXPECT_TRUE(WhollyPresent(a.Data(), trader));
    whole();
  }

  std::cout << "the first kept " << kept << " of " << kRounds << " changes" << std::endl;
  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

}  // namespace
