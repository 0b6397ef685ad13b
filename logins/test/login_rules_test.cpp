// The rules of the login decision that need no messaging, and the request table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "logins/login_decision.h"
#include "logins/login_request_queue.h"
#include "logins/test/login_test_support.h"
#include "messages/server/login_req.h"

namespace {

using namespace kx_login_test;

// The member and group must match a whole word in exact case, so KXADM1, kxadm and xxx fail. The
// trader is matched by prefix: MGR1 passes because it starts with MGR, while VIE is too short for
// VIEWER and TMGR has the letters in the wrong place.
TEST(IsAdministrativeTrader, MembersGroupAndTraderPrefixes) {
  struct Case {
    const char *member, *group, *trader;
    bool administrative;
  };
  for (const Case& c :
       {Case{"KXADM", "G", "T", true}, Case{"KXNET", "G", "T", true},
        Case{"KXRISK", "G", "T", true}, Case{"M", "XXX", "T", true}, Case{"M", "G", "MGR", true},
        Case{"M", "G", "MGR1", true}, Case{"M", "G", "VIEWER", true}, Case{"M", "G", "VIE", false},
        Case{"kxadm", "G", "T", false}, Case{"M", "xxx", "mgr", false},
        Case{"KXADM1", "XX", "T", false}, Case{"M", "G", "TMGR", false}}) {
    // The streamed triple names the failing row, since every row reports from this same line.
    EXPECT_EQ(IsAdministrativeTrader(c.member, c.group, c.trader), c.administrative)
        << c.member << "/" << c.group << "/" << c.trader;
  }
}

TEST_F(LoginTest, CheckLoginsModeWordsAndTheDefault) {
  CheckLoginsMode mode;
  EXPECT_FALSE(mode.Parse(nullptr));
  EXPECT_FALSE(mode.Parse("Always"));
  // Two rejected words, null and a wrong-case one, leave the mode at kAlways.
  EXPECT_EQ(mode.m_value, CheckLoginsMode::kAlways);
  EXPECT_EQ(GetCheckLoginsMode().m_value, CheckLoginsMode::kAlways);  // not set: silent
  struct Case {
    const char* word;
    CheckLoginsMode::Value value;
  };
  for (const Case& c :
       {Case{"use_login_type", CheckLoginsMode::kUseLoginType},
        Case{"always", CheckLoginsMode::kAlways}, Case{"never", CheckLoginsMode::kNever},
        Case{"NEVER", CheckLoginsMode::kAlways}}) {
    m_env.Set(kCheckLoginsSetting, c.word);
    EXPECT_EQ(GetCheckLoginsMode().m_value, c.value) << c.word;
  }
  // The list must match in full, so the unset read, the three good words and the direct Parse
  // failures add no entry under this code.
  EXPECT_EQ(Logged(10000935),
            (std::vector<std::string>{
                "bad value for Cofrax.Core.Velm.VelmServer.Security.Check-Logins: \"NEVER\""}));
}

TEST_F(LoginTest, TrustedServersComeFromTheSettingOnly) {
  EXPECT_FALSE(IsTrustedServer(inet_addr("10.1.1.1")));
  m_env.Set(kTrustedServersSetting, " 10.1.1.1,10.1.1.2; bogus\t10.1.1.3 ");
  for (const char* address : {"10.1.1.1", "10.1.1.2", "10.1.1.3"})
    EXPECT_TRUE(IsTrustedServer(inet_addr(address))) << address;
  EXPECT_FALSE(IsTrustedServer(inet_addr("10.1.1.4")));
  EXPECT_FALSE(IsTrustedServer(0));
}

TEST_F(LoginTest, RequestTableHandsOutSlotsOneTo99AndDropsTheHundredth) {
  kx_core_ns::LoginReq login;
  std::strcpy(login.passwd, "secret");
  kx_core_ns::Request request(&login);
  const kx_stream_ns::QELmSubject inbox(10400, "KXTEST.REPLY.client");
  std::vector<unsigned> slots;
  // Expects an empty table at the start, as the first slot handed out must be 1.
  for (int i = 0; i < 99; ++i) slots.push_back(AddRequest(request, inbox));
  EXPECT_EQ(slots.front(), 1u);
  EXPECT_EQ(slots.back(), 99u);
  EXPECT_EQ(RequestsInProgress(), 99u);
  // Slot numbers start at 1, which leaves 0 free to mean that no slot was available.
  EXPECT_EQ(AddRequest(request, inbox), 0u);
  EXPECT_EQ(Logged(10001177), (std::vector<std::string>{"AddRequest::overflow"}));

  kx_core_ns::Request copy;
  std::string replyInbox;
  ASSERT_EQ(GetRequest(42, copy, replyInbox), 1);
  EXPECT_EQ(replyInbox, "KXTEST.REPLY.client");
  ASSERT_NE(copy.PayloadAs<kx_core_ns::LoginReq>(), nullptr);
  EXPECT_STREQ(copy.PayloadAs<kx_core_ns::LoginReq>()->passwd, "secret");
  EXPECT_EQ(GetRequest(100, copy, replyInbox), 0);

  // Releasing returns 1 even for a number outside the table, so the result does not tell whether
  // anything was freed.
  EXPECT_EQ(ReleaseRequest(100), 1);
  EXPECT_EQ(ReleaseRequest(42), 1);
  EXPECT_EQ(ReleaseRequest(42), 1);  // already free
  // A free slot within range still returns 1, unlike slot 100 above; the empty reply inbox is what
  // tells it apart.
  ASSERT_EQ(GetRequest(42, copy, replyInbox), 1);
  EXPECT_TRUE(replyInbox.empty());  // a freed slot keeps no request
  // With the other 98 slots still taken, 42 is the sole one that can be handed out.
  EXPECT_EQ(AddRequest(request, inbox), 42u);
  for (unsigned slot = 1; slot < kLoginRequestSlots; ++slot) ReleaseRequest(slot);
  EXPECT_EQ(RequestsInProgress(), 0u);
}

}  // namespace
