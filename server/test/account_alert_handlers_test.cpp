// The lock-out and alert handlers: what a message changes depends on its code, its exchange and
// its update count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logins/email_alert_settings.h"
#include "logins/login_decision.h"
#include "logins/test/login_test_support.h"
#include "messages/server/email_alert.h"
#include "messages/server/login_req.h"
#include "server/account_alert_handlers.h"
#include "server/module_calls.h"
#include "server/server_state.h"
#include "stream/carriers.h"

namespace {

namespace ks = kx_server_ns;
namespace mc = kx_server_ns::module_calls;

// The login service writes its files in a directory of the test's own.
class LoginServiceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_environment.m_dataDir = m_dir.Path().string() + "/";
    m_environment.m_configDir = m_dir.Path().string() + "/";
    kx_core_ns::SetLoginEnvironment(&m_environment);
    kx_login_test::ClearLockedAccounts();
  }
  void TearDown() override {
    kx_login_test::ClearLockedAccounts();
    kx_core_ns::SetLoginEnvironment(nullptr);
  }
  kx_test::TempDir m_dir;
  kx_login_test::TestEnvironment m_environment;
};

std::vector<std::string> Lockout(int32_t trnCode, int32_t exchange) {
  kx_core_ns::LoginReq login;
  std::strcpy(login.memberId, "M1");
  std::strcpy(login.groupId, "G1");
  std::strcpy(login.traderId, "T1");
  kx_core_ns::Reply reply;
  reply.header.trnCode = trnCode;
  reply.header.exchange = exchange;
  reply.SetPayload(&login, false);
  mc::RecordModuleCalls(true);
  ks::HandleAccountLockout(reply);
  return mc::RecordedModuleCalls();
}

TEST_F(LoginServiceFiles, OnlyServedExchangesLockOrUnlockWhileAccountListsApplyToAll) {
  ks::ResetServerState();
  ks::GetServerState().servedExchanges = {4};
  using V = std::vector<std::string>;
  EXPECT_EQ(Lockout(18544, 5), V{});
  EXPECT_EQ(Lockout(18545, 5), V{});
  EXPECT_EQ(Lockout(18544, 4), (V{"LockAccount(4 T1)", "SaveLockedAccounts"}));
  EXPECT_TRUE(kx_core_ns::IsAccountLockedOut(4, "M1", "G1", "T1", in_addr{}));
  EXPECT_EQ(Lockout(18545, 4), V{"ApplyAccountMessage(18545)"});
  EXPECT_EQ(Lockout(18542, 5), V{"ApplyAccountMessage(18542)"});
  EXPECT_EQ(Lockout(18543, 5), V{"SaveLockedAccounts"});
  EXPECT_EQ(Lockout(18541, 5), V{});
  mc::RecordModuleCalls(false);
  ks::ResetServerState();
}

TEST_F(LoginServiceFiles, AlertTrainOfTheLocalCountOrNewerIsTakenAnOlderOneIgnored) {
  kx_core_ns::SetEmailAlertUpdateCount(0);
  const auto handle = [](int32_t trnCode, int32_t count) {
    kx_core_ns::EmailAlert alert;
    alert.trnCode = trnCode;
    alert.trnNumber = count;
    mc::RecordModuleCalls(true);
    const int taken = ks::HandleAlertMessage(alert);
    auto calls = mc::RecordedModuleCalls();
    calls.erase(calls.begin());  // the count asked for
    return std::pair{taken, calls};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(handle(18561, -1), (std::pair{0, V{}}));
  EXPECT_EQ(handle(18561, 0), (std::pair{1, V{"ClearEmailAlertAddresses"}}));
  EXPECT_EQ(handle(18562, 3), (std::pair{1, V{"SetEmailAlertAddresses"}}));
  EXPECT_EQ(handle(18563, 3),
            (std::pair{1, V{"SetEmailAlertUpdateCount(3)", "WriteEmailAlertFile"}}));
  EXPECT_EQ(kx_core_ns::GetEmailAlertUpdateCount(), 3);
  mc::RecordModuleCalls(false);
}

}  // namespace
