/*
 * Tests the parts of the core start-up that need no running core: the diag switch, the version
 * text and the hook registered during static initialisation.
 */
#include "messaging/startup/kx_init.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "messaging/startup/diagnostic_hook.h"

namespace KX {
namespace {

TEST(KxInit, DiagSwitchAndItsPeriod) {
  struct Case {
    const char* arguments;
    bool present;
    uint32_t period;
  } const cases[] = {
      {"-x /DIAG:250 -y", true, 250},
      {"-diag", true, 1000},
      {"-diag:abc", true, 1000},
      {"-diag 0", true, 0},
      {"/diag 70", true, 70},
      {"-x diag", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t period = 0;
    EXPECT_EQ(ParseDiagSwitch(c.arguments, period), c.present) << c.arguments;
    // Without the switch the period is not written, so it is compared only when present; an
    // explicit 0 is kept and not replaced by 1000.
    if (c.present) {
      EXPECT_EQ(period, c.period) << c.arguments;
    }
  }
}

TEST(KxInit, CoreVersionTextNamesTheCoreVersionAndTheProgramDate) {
  const std::string text = GetCoreVersionText();
  EXPECT_NE(text.find("\r\nCore Version: 7.9.2.570\r\nExecutable Date: "), std::string::npos);
  // The date comes from ctime_r, whose text ends in a newline.
  EXPECT_EQ(text.back(), '\n');
}

TEST(KxInit, TheDiagnosticHookInstallerIsRegisteredAtLoad) {
  EXPECT_GE(DiagnosticHook::Instance().Count(), 1u);
}

}  // namespace
}  // namespace KX
