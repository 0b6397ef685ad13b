/*
 * Tests how many days a password has left and how logons are accepted or refused. The days-left
 * cases read a shadow file written by the test and pass a fixed day number, so the results do not
 * depend on the clock. The logon test runs in two roles: the parent writes a password file and a
 * PAM service file, then starts the same test again with pam_wrapper preloaded, and that child
 * makes the real checks. The child's exit code carries its result back to the parent.
 */
#include "core/host/account_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/test/core_test_support.h"
#include "testsupport/pam_wrapper.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"

namespace {

using kx_core_test::LogCapture;
using kx_core_test::SettingMap;
using kx_test::TempDir;

constexpr unsigned kLogonFailedId = 10000346;

TEST(PasswordDaysLeft, ComesFromShadowFixture) {
  TempDir dir;
  const auto path = dir.Path() / "shadow";
  // name:password:lastchg:min:max:warn:inactive:expire:
  std::ofstream(path) << "root:*:19000:0:99999:7:::\n"
                         "ageing:$6$x:20000:0:42:7:::\n"
                         "expired:$6$x:19000:0:30:7:::\n"
                         "nomax:$6$x:20000:0::7:::\n"
                         "bigmax:$6$x:20000:0:100000:7:::\n"
                         "nochange:$6$x::0:42:7:::\n"
                         "mustchange:$6$x:0:0:42:7:::\n";
  auto source = kx_platform_ns::MakeShadowFileSource(path.string());
  struct Case {
    const char* account;
    int expected;
  };
  const long today = 20040;
  // With today at 20040, "ageing" gives 20000 + 42 - 20040 = 2, while "expired" ended on day 19030
  // and is held at 0 instead of going negative. A maximum that is empty, 99999 or 100000 means no
  // expiry and gives -1, as does an empty last-change field. A last change of 0 gives 0.
  for (const Case& c : {Case{"ageing", 2}, Case{"root", -1}, Case{"expired", 0}, Case{"nomax", -1},
                        Case{"bigmax", -1}, Case{"nochange", -1}, Case{"mustchange", 0}}) {
    EXPECT_EQ(kx_core_ns::PasswordDaysLeft(*source, c.account, today), c.expected) << c.account;
  }
  LogCapture log;
  // An unknown account returns the same -1 as a password that does not expire, so only the logged
  // message tells the two apart.
  EXPECT_EQ(kx_core_ns::PasswordDaysLeft(*source, "missing", today), -1);
  EXPECT_EQ(log.Count(10000349), 1u);
}

TEST(PasswordDaysLeft, OverlongAccountNameIsRefused) {
  EXPECT_EQ(kx_core_ns::SysGetPasswordDaysLeft(std::string(128, 'a').c_str()), -1);
  EXPECT_EQ(kx_core_ns::SysGetPasswordDaysLeft(""), -1);
}

// Runs the logon checks in a child process under pam_wrapper, which must be preloaded.
TEST(AccountLogon, AcceptedAndRefusedThroughPam) {
  // Only the child has this variable set. The branch must come before the parent's setup and
  // return at its end, or the child would start a child of its own.
  if (std::getenv("KX_PAM_CHILD") != nullptr) {
    SettingMap settings;
    settings.Set(kx_core_ns::kPamServiceSetting, "kxtest");
    EXPECT_TRUE(kx_core_ns::SysValidateAccount("trader1", "s3cret"));
    const auto token = kx_core_ns::SysLogonAccount("trader1", "s3cret");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->account, "trader1");

    // This is the longest password accepted: 31 characters pass here, and the same text with one
    // more is refused below.
    const std::string limit31(31, 'p');
    EXPECT_TRUE(kx_core_ns::SysValidateAccount("longpw", limit31.c_str()));
    struct Refusal {
      std::string account, password;
    };
    // "otherservice" has the right password, but its entry is for another service. The last case
    // exceeds the limit through its name, with 32 characters.
    for (const Refusal& r :
         {Refusal{"trader1", "wrong"}, Refusal{"nobody", "s3cret"}, Refusal{"trader1", ""},
          Refusal{"otherservice", "s3cret"}, Refusal{"longpw", limit31 + "p"},
          Refusal{std::string(32, 'u'), "x"}}) {
      LogCapture log;
      EXPECT_FALSE(kx_core_ns::SysValidateAccount(r.account.c_str(), r.password.c_str()))
          << r.account;
      ASSERT_EQ(log.Count(kLogonFailedId), 1u) << r.account;
      // The password must not appear in the log. An empty string is found at position 0 of any
      // text, so the empty password is replaced by a byte that the message is not expected to
      // hold.
      EXPECT_EQ(log.Lines()[0].text.find(r.password.empty() ? "\x01" : r.password),
                std::string::npos);
    }
    EXPECT_TRUE(kx_core_ns::SysAccountKnown("trader1"));
    EXPECT_FALSE(kx_core_ns::SysAccountKnown("nobody"));
    // The change must take effect within the same process, so the service name cannot be kept from
    // an earlier check.
    settings.Set(kx_core_ns::kPamServiceSetting, "unknownservice");
    EXPECT_FALSE(kx_core_ns::SysValidateAccount("trader1", "s3cret"));
    // An account check that fails does not make the name a real account.
    EXPECT_FALSE(kx_core_ns::SysAccountKnown("trader1"));
    return;
  }
  const std::string libDir = kx_test::FindPamWrapperDir();
  if (libDir.empty()) GTEST_SKIP() << "pam_wrapper with pam_matrix is not installed";
  KX_SKIP_UNDER_SANITIZERS("PAM opens pam_wrapper's preloaded modules with RTLD_DEEPBIND");
  TempDir dir;
  const auto passdb = dir.Path() / "passdb";
  // Each line is name:password:service, and an entry counts only for the service it names.
  std::ofstream(passdb) << "trader1:s3cret:kxtest\n"
                        << "longpw:" << std::string(31, 'p') << ":kxtest\n"
                        << "otherservice:s3cret:elsewhere\n";
  std::filesystem::create_directory(dir.Path() / "services");
  {
    std::ofstream service(dir.Path() / "services" / "kxtest");
    // Both types are needed: "auth" checks the password and "account" checks whether the account
    // may be used.
    for (const char* type : {"auth", "account"}) {
      service << type << " required " << libDir
              << "/pam_wrapper/pam_matrix.so passdb=" << passdb.string() << "\n";
    }
  }
  // The test name must match this TEST exactly, or the new process would not run the child branch.
  const kx_test::ChildEnd end = kx_test::RunSelf(
      "AccountLogon.AcceptedAndRefusedThroughPam",
      {"LD_PRELOAD=" + libDir + "/libpam_wrapper.so", "PAM_WRAPPER=1",
       "PAM_WRAPPER_SERVICE_DIR=" + (dir.Path() / "services").string(), "KX_PAM_CHILD=1"});
  ASSERT_TRUE(end.m_finished);
  EXPECT_EQ(end.m_exitCode, 0) << "the child's failures are printed above";
}

}  // namespace
