// The lock-out and alert handlers: what a message changes depends on its code, its exchange and
// its update count.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "logins/email_alert_settings.h"
#include "logins/locked_accounts.h"
#include "logins/login_decision.h"
#include "logins/test/login_test_support.h"
#include "messages/server/email_alert.h"
#include "messages/server/login_req.h"
#include "server/account_alert_handlers.h"
#include "server/module_calls.h"
#include "server/pending_requests.h"
#include "server/server_state.h"
#include "server/test/server_test_support.h"
#include "stream/carriers.h"

namespace {

namespace ks = kx_server_ns;
namespace mc = kx_server_ns::module_calls;

// The login service writes its files in a directory of the test's own.
class LoginServiceFiles : public ::testing::Test {
 protected:
  // The directories are filled in before the environment is installed, and the locked accounts,
  // which outlive a single test, are cleared so that each test starts without any.
  void SetUp() override {
    m_environment.m_dataDir = m_dir.Path().string() + "/";
    m_environment.m_configDir = m_dir.Path().string() + "/";
    kx_core_ns::SetLoginEnvironment(&m_environment);
    // Every account counts as known, so a refusal in these tests comes from the text of the
    // identity and not from an unknown account.
    kx_core_ns::SetAccountKnownCheck([](const char*) { return true; });
    kx_login_test::ClearLockedAccounts();
  }
  void TearDown() override {
    // The flush comes first, while the environment and its directory are still in place; the
    // environment is withdrawn last because it is a member of the fixture that is about to be
    // destroyed.
    kx_core_ns::FlushLockedAccountsSave();
    kx_login_test::ClearLockedAccounts();
    kx_core_ns::SetAccountKnownCheck(nullptr);
    kx_core_ns::SetLoginEnvironment(nullptr);
  }
  kx_test::TempDir m_dir;
  kx_login_test::TestEnvironment m_environment;
};

// Hands one reply carrying this identity straight to the handler and returns the module calls of
// that message alone, since recording starts afresh each time. Locks made by one call stay for the
// next, so the order of calls in a test matters.
std::vector<std::string> Lockout(int32_t trnCode, int32_t exchange, const char* member = "M1",
                                 const char* group = "G1", const char* trader = "T1") {
  kx_core_ns::LoginReq login;
  std::strncpy(login.memberId, member, sizeof login.memberId - 1);
  std::strncpy(login.groupId, group, sizeof login.groupId - 1);
  std::strncpy(login.traderId, trader, sizeof login.traderId - 1);
  kx_core_ns::Reply reply;
  reply.header.trnCode = trnCode;
  reply.header.exchange = exchange;
  reply.SetPayload(&login, false);
  mc::RecordModuleCalls(true);
  ks::HandleAccountLockout(reply);
  return mc::RecordedModuleCalls();
}

TEST_F(LoginServiceFiles, OnlyServedExchangesLockOrUnlockAndOnlyRequestedListsApply) {
  const kx_server_test::DirectoriesConfig config;  // no administration list: unlocks from anyone
  ks::ResetServerState();
  ks::GetServerState().servedExchanges = {4};
  using V = std::vector<std::string>;
  // Exchange 5 is not served, so neither the lock-out nor the unlock gets as far as a module call.
  EXPECT_EQ(Lockout(18544, 5), V{});
  EXPECT_EQ(Lockout(18545, 5), V{});
  EXPECT_EQ(Lockout(18544, 4), (V{"LockAccount(4 T1)", "ScheduleLockedAccountsSave"}));
  // The recorded call shows only that the lock was asked for; this checks that the login service
  // really holds it.
  EXPECT_TRUE(kx_core_ns::IsAccountLockedOut(4, "M1", "G1", "T1", in_addr{}));
  EXPECT_EQ(Lockout(18545, 4), V{"ApplyAccountMessage(18545)"});
  // A list is taken only while this server's request of that exchange's list is pending, on any
  // exchange it asked about.
  EXPECT_EQ(Lockout(18542, 5), V{});
  EXPECT_EQ(Lockout(18543, 5), V{});
  // Exchange 5 is still not served: for lists the pending request decides, not the served set.
  ks::NotePendingRequest(ks::PendingRequest::kAccountList, 5);
  EXPECT_EQ(Lockout(18542, 5), V{"ApplyAccountMessage(18542)"});
  // A second part of the same list is taken too, so the first one does not use up the pending
  // request. The closing 18543 then schedules the save.
  EXPECT_EQ(Lockout(18542, 5), V{"ApplyAccountMessage(18542)"});
  EXPECT_EQ(Lockout(18543, 5), V{"ScheduleLockedAccountsSave"});
  // The request noted for exchange 5 does not open exchange 6, and 18541 reaches no module even
  // for exchange 5.
  EXPECT_EQ(Lockout(18542, 6), V{});
  EXPECT_EQ(Lockout(18541, 5), V{});
  mc::RecordModuleCalls(false);
  ks::ResetServerState();
  ks::ClearPendingRequests();
}

// A peer's lock-out of an identity the login service refuses is neither saved nor announced: the
// file stays as it was and no "Account lockout!" line is written, so a line feed in the identity
// forges no line.
TEST_F(LoginServiceFiles, ARefusedLockoutIsNeitherSavedNorLogged) {
  const kx_server_test::CapturedLogs& logs = kx_server_test::CapturedLogs::Instance();
  ks::ResetServerState();
  ks::GetServerState().servedExchanges = {4};
  using V = std::vector<std::string>;
  const std::string announced = "Account lockout! Exch:";
  // The captured log is shared by the whole process, so the checks compare with counts taken
  // beforehand instead of expecting absolute numbers.
  const size_t before = logs.Count(announced);
  const size_t named = logs.Count("Trader:M1G1T1 IP:");
  struct Case {
    const char* member;
    const char* group;
    const char* trader;
  };
  // One fault per row: a semicolon in the member, a space in the group, a line feed in the trader,
  // and an identity that is wholly empty.
  const Case refused[] = {
      {"M;1", "G1", "T1"}, {"M1", "G 1", "T1"}, {"M1", "G1", "T1\nX"}, {"", "", ""}};
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.member) + "|" + c.group + "|" + c.trader);
    // LockAccount is still recorded, as the refusal happens inside it; what must be absent is the
    // ScheduleLockedAccountsSave after it.
    EXPECT_EQ(Lockout(18544, 4, c.member, c.group, c.trader),
              V{"LockAccount(4 " + std::string(c.trader) + ")"});
  }
  EXPECT_EQ(logs.Count(announced), before) << logs.Text();
  // Had the trader "T1\nX" been logged as it stands, its second line would begin with "X IP:".
  EXPECT_EQ(logs.Count("X IP:"), 0u) << logs.Text();
  EXPECT_FALSE(std::filesystem::exists(kx_core_ns::LockedAccountsFilePath()));

  // The same call with a well-formed identity does save and announce, which shows that the silence
  // above came from the refusal.
  EXPECT_EQ(Lockout(18544, 4), (V{"LockAccount(4 T1)", "ScheduleLockedAccountsSave"}));
  // Waiting for the announcement first lets the count below be read at once, as both texts belong
  // to the same line.
  EXPECT_TRUE(logs.WaitFor("Account lockout! Exch:", before + 1));
  EXPECT_EQ(logs.Count("Trader:M1G1T1 IP:"), named + 1) << logs.Text();
  EXPECT_TRUE(kx_test::WaitUntil(
      [] { return std::filesystem::exists(kx_core_ns::LockedAccountsFilePath()); }));
  mc::RecordModuleCalls(false);
  ks::ResetServerState();
}

// Starts from a local count of 0: -1 is older and ignored, 0 is equal and taken, 3 is newer and
// taken.
TEST_F(LoginServiceFiles, AlertTrainOfTheLocalCountOrNewerIsTakenAnOlderOneIgnored) {
  kx_core_ns::SetEmailAlertUpdateCount(0);
  const auto handle = [](int32_t trnCode, int32_t count) {
    kx_core_ns::EmailAlert alert;
    alert.trnCode = trnCode;
    alert.trnNumber = count;
    mc::RecordModuleCalls(true);
    const int taken = ks::HandleAlertMessage(alert);
    auto calls = mc::RecordedModuleCalls();
    // Relies on the handler asking for the count before anything else, even for a message it then
    // ignores; otherwise the erase would remove a call under test.
    calls.erase(calls.begin());  // the count asked for
    return std::pair{taken, calls};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(handle(18561, -1), (std::pair{0, V{}}));
  EXPECT_EQ(handle(18561, 0), (std::pair{1, V{"ClearEmailAlertAddresses"}}));
  // The addresses of count 3 are set while the local count is still 0; the closing 18563 is what
  // moves the count to 3 and writes the file.
  EXPECT_EQ(handle(18562, 3), (std::pair{1, V{"SetEmailAlertAddresses"}}));
  EXPECT_EQ(handle(18563, 3),
            (std::pair{1, V{"SetEmailAlertUpdateCount(3)", "WriteEmailAlertFile"}}));
  EXPECT_EQ(kx_core_ns::GetEmailAlertUpdateCount(), 3);
  mc::RecordModuleCalls(false);
}

}  // namespace
