// The main routine's pieces that need no daemon: the start delay switch, the registry value's
// spelling, and the start deadline that lets start-up complete once.
#include "server/service_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "server/module_calls.h"
#include "server/server_clock.h"
#include "server/server_state.h"
#include "server/test/server_test_support.h"
#include "testsupport/temp_dir.h"

namespace {

namespace pf = kx_platform_ns;
using kx_server_ns::ParseStartDelay;

// Each row gives an argument list and the delay it must yield. The result is 5 when no switch
// takes effect, and a given number is held between 0 and 120, so 500 becomes 120 and -4 becomes 0.
TEST(StartDelay, SleepSwitchCases) {
  struct Case {
    // Laid out like argv, with the program name at index 0. The vector has no null pointer after
    // its last element, so the parser must go by the count it is given; the row ending in a bare
    // "-SLEEP" depends on that.
    std::vector<const char*> args;
    int delay;
  } cases[] = {
      {{"velmserv"}, 5},
      {{"velmserv", "-SLEEP", "0"}, 0},
      {{"velmserv", "-SLEEP", "500"}, 120},
      {{"velmserv", "-SLEEP", "120"}, 120},
      {{"velmserv", "-SLEEP"}, 5},                      // last argument: ignored
      {{"velmserv", "-SLEEPY", "7"}, 7},                // a suffixed switch counts
      {{"velmserv", "-SLEEP", "3", "-SLEEP", "9"}, 9},  // the later wins
      {{"velmserv", "-SLEEP", "-4"}, 0},                // negative: no wait
      {{"velmserv", "-sleep", "9"}, 5},                 // the switch is upper case
      {{"-SLEEP", "9"}, 5},                             // the first argument is not scanned
      {{"velmserv", "-SLEEP", "abc"}, 0},               // atoi of no digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStartDelay(static_cast<int>(c.args.size()), c.args.data()), c.delay)
        << c.args.size() << " arguments, last " << c.args.back();
  }
}

// Gives each test a registry file of its own in a temporary directory, found through
// KX_REGISTRY_FILE. Store writes through the registry interface while File reads the raw text, so
// a test can check the exact spelling on disk.
class RegistryValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // that case is kept as empty text.
    previous = std::getenv("KX_REGISTRY_FILE") ? std::getenv("KX_REGISTRY_FILE") : "";
    ::setenv("KX_REGISTRY_FILE", dir.File("registry.ini").c_str(), 1);
  }
  void TearDown() override { ::setenv("KX_REGISTRY_FILE", previous.c_str(), 1); }
  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // runs on.
  void Store(const std::string& name, uint32_t value) {
    pf::RegKey key;
    ASSERT_EQ(key.Create(pf::RegKey::LocalMachine(), kx_server_ns::kServicesRegistryKey,
                         pf::KEY_ALL_ACCESS),
              pf::ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(name, value), pf::ERROR_SUCCESS);
  }
  std::string File() const { return kx_test::ReadText(dir.File("registry.ini")); }
  kx_test::TempDir dir;
  std::string previous;
};

TEST_F(RegistryValueTest, OnlyTheExactMixedCaseSpellingIsRenamed) {
  Store("VelmServ", 42);
  EXPECT_EQ(kx_server_ns::NormaliseServiceRegistryValue(), pf::ERROR_SUCCESS);
  // 42 is 0x2a: the number must survive the change of name.
  EXPECT_NE(File().find("velmserv=dword:0x0000002a"), std::string::npos) << File();
  EXPECT_EQ(File().find("VelmServ"), std::string::npos) << File();

  for (const char* kept : {"VELMSERV", "velmserv"}) {
    // Emptied first, so that the entry left by the previous spelling cannot hide a change to this
    // one.
    kx_test::WriteText(dir.File("registry.ini"), "");
    Store(kept, 7);
    const std::string before = File();
    EXPECT_EQ(kx_server_ns::NormaliseServiceRegistryValue(), pf::ERROR_SUCCESS);
    EXPECT_EQ(File(), before) << kept;
  }
}

TEST_F(RegistryValueTest, AMissingKeyIsLoggedAndNothingElseHappens) {
  auto& logs = kx_server_test::CapturedLogs::Instance();
  // The captured log grows for the whole run of the binary, so the test asks for one more
  // occurrence than before instead of for the first.
  const size_t before =
      logs.Count("Unable to open the registry key HKLM\\Software\\Norvale\\services");
  // Nothing was stored, so the fresh directory holds no services key to open.
  EXPECT_NE(kx_server_ns::NormaliseServiceRegistryValue(), pf::ERROR_SUCCESS);
  EXPECT_TRUE(logs.WaitFor(
      "Unable to open the registry key HKLM\\Software\\Norvale\\services - Check your install for "
      "potential errors",
      before + 1));
  EXPECT_EQ(File(), "");
}

// CheckStartDelay returns true while the server still has to wait. The first call at or past the
// deadline completes start-up and sets ready; later calls return false without completing it
// again.
TEST(StartDeadline, CompletesStartUpOnceWhenTheDeadlineHasPassed) {
  kx_server_test::CapturedLogs::Instance();
  kx_server_ns::ManualServerClock clock;
  kx_server_ns::SetServerClock(&clock);
  kx_server_ns::ResetServerState();
  auto& state = kx_server_ns::GetServerState();
  state.startDeadline = clock.NowSeconds() + kx_server_ns::kStartDeadlineSeconds;
  auto& logs = kx_server_test::CapturedLogs::Instance();
  const size_t before = logs.Count("Ready to run, completing initialization");

  // The clock moves in milliseconds: at 14999 the wait still holds, and one more reaches 15000,
  // where it ends.
  clock.Advance(14999);
  EXPECT_TRUE(kx_server_ns::CheckStartDelay());
  EXPECT_FALSE(state.ready);
  clock.Advance(1);
  EXPECT_FALSE(kx_server_ns::CheckStartDelay());
  EXPECT_TRUE(state.ready);
  EXPECT_FALSE(kx_server_ns::CheckStartDelay());
  // Without a messaging session the completion has nothing to do and counts as done.
  EXPECT_EQ(state.completionStep, kx_server_ns::kCompletionDone);
  // Count flushes both loggers before it searches, so no waiting is needed. Exactly one more line
  // shows that the third call did not repeat the completion.
  EXPECT_EQ(logs.Count("Ready to run, completing initialization"), before + 1);

  // The clock is a local object, so the server must let go of it before the test returns.
  kx_server_ns::SetServerClock(nullptr);
  kx_server_ns::ResetServerState();
}

}  // namespace
