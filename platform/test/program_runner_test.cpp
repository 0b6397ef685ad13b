#include "platform/program_runner.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kx_platform_ns {
namespace {

TEST(ProgramRunner, ReportsExitStatusSpawnFailureAndTimeout) {
  EXPECT_EQ(RunProgram({"true"}, 5000), 0);
  EXPECT_EQ(RunProgram({"sh", "-c", "exit 3"}, 5000), 3);
  EXPECT_EQ(RunProgram({"sh", "-c", "kill -TERM $$"}, 5000), kRunSignalled);
  EXPECT_EQ(RunProgram({"/nonexistent/kx-program"}, 5000), kRunSpawnFailed);
  EXPECT_EQ(RunProgram({}, 5000), kRunSpawnFailed);
  // The child is killed and reaped at the limit rather than waited for.
  EXPECT_EQ(RunProgram({"sleep", "30"}, 50), kRunTimedOut);
}

TEST(ProgramRunner, PassesArgumentsVerbatimWithoutAShell) {
  // A shell would expand the variable and split the words; the vector keeps each as one argument.
  EXPECT_EQ(RunProgram({"test", "$HOME x", "=", "$HOME x"}, 5000), 0);
  EXPECT_EQ(RunProgram({"test", "a;true", "=", "a"}, 5000), 1);
}

TEST(ProgramRunner, AutoReapedChildIsNotReportedAsTimedOut) {
  // With SIGCHLD ignored the kernel reaps the child, so no exit status can be collected. The
  // child still ended: it must not be taken for a hung one (and its reused pid never killed).
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  const int unlimited = RunProgram({"true"}, -1);
  const int limited = RunProgram({"true"}, 5000);
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_NE(unlimited, kRunTimedOut);
  EXPECT_EQ(unlimited, limited);
}

}  // namespace
}  // namespace kx_platform_ns
