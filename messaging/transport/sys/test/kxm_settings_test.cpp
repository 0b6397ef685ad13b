// Machine-level settings read from the environment and the installation's registry values.
#include "messaging/transport/sys/kxm_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "messaging/transport/sys/test/scoped_env.h"
#include "platform/registry.h"
#include "testsupport/temp_dir.h"

namespace kxm::sys {
namespace {

using testing::ScopedEnv;

// Each row sets the two variables and the two registry values, then compares home and log path
// with the strings at its end. A slash is added even to a home that has one, so "/opt/kxm/" gives
// "/opt/kxm//", and an empty KXM_HOME counts as unset.
TEST(KxmSettings, HomeAndLogDirectoriesFollowEnvironmentThenInstallationThenFallback) {
  using namespace kx_platform_ns;
  struct Case {
    const char* home_env;
    const char* log_env;
    const char* install_root;
    const char* log_file_dir;
    std::string home;
    std::string log;
  };
  // A root of 256 characters is not used: its row expects the same "./" as a row with no root at
  // all.
  const std::string too_long(256, 'x');
  const std::vector<Case> cases = {
      {"/opt/kxm", nullptr, "/ignored", nullptr, "/opt/kxm/", "/opt/kxm/../logfiles/"},
      {"/opt/kxm/", nullptr, nullptr, nullptr, "/opt/kxm//", "/opt/kxm//../logfiles/"},
      {nullptr, nullptr, "/srv/norvale", nullptr, "/srv/norvale/kxm/",
       "/srv/norvale/kxm/../logfiles/"},
      {nullptr, nullptr, nullptr, nullptr, "./", "./../logfiles/"},
      {nullptr, "/var/log/kxm", nullptr, "/ignored", "./", "/var/log/kxm/"},
      {"", nullptr, nullptr, "/var/log/inst", "./", "/var/log/inst/"},
      {nullptr, nullptr, too_long.c_str(), nullptr, "./", "./../logfiles/"},
  };
  kx_test::TempDir dir;
  ScopedEnv env;
  env.Set("KX_REGISTRY_FILE", dir.File("registry.ini").c_str());
  for (const auto& c : cases) {
    env.Set("KXM_HOME", c.home_env);
    env.Set("KXM_LOG_PATH", c.log_env);
    RegKey key;
    ASSERT_EQ(key.Create(RegKey::LocalMachine(), "Software\\Norvale\\Installation", KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    // The key outlives a row, so values written by the row before must go first. The results are
    // not checked because there may be nothing to delete.
    key.DeleteValue("INSTALLROOT");
    key.DeleteValue("LOGFILEDIR");
    if (c.install_root) {
      ASSERT_EQ(key.SetString("INSTALLROOT", c.install_root), ERROR_SUCCESS);
    }
    if (c.log_file_dir) {
      ASSERT_EQ(key.SetString("LOGFILEDIR", c.log_file_dir), ERROR_SUCCESS);
    }
    // The directories are computed once per process; without this reset every row would get the
    // first row's answer.
    ResetKXMDirectoryCache();
    EXPECT_EQ(GetKXMHome(), c.home);
    EXPECT_EQ(GetKXMLogPath(), c.log);
    // Computed once: later changes are not seen.
    env.Set("KXM_HOME", "/elsewhere");
    EXPECT_EQ(GetKXMHome(), c.home);
  }
  // A value of another type is ignored and the next fallback applies.
  RegKey key;
  // The key was created in mixed case and is opened here in lower case, so key names must match
  // without regard to case.
  ASSERT_EQ(key.Open(RegKey::LocalMachine(), "software\\norvale\\installation", KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("INSTALLROOT", 7), ERROR_SUCCESS);
  // The loop leaves KXM_HOME at "/elsewhere", which would win over the registry value under test.
  env.Set("KXM_HOME", nullptr);
  ResetKXMDirectoryCache();
  EXPECT_EQ(GetKXMHome(), "./");
  ResetKXMDirectoryCache();
}

}  // namespace
}  // namespace kxm::sys
