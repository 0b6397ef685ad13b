/*
 * Runs real child processes to check how their end is reported, what environment and output files
 * a spawned program gets, and what can be read about a process while it lives, as a zombie and
 * after it is reaped. Children come from RunInChild, which waits itself, or from SpawnProgram,
 * whose pid is handed to WaitChild. The last test checks the polling wait that the zombie test
 * relies on.
 */
#include "testsupport/run_in_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using kx_test::ChildEnd;

TEST(RunInChild, ReportsExitCodesSignalsAndKillsAChildPastItsDeadline) {
  ChildEnd end = kx_test::RunInChild([] { ::_exit(7); });
  EXPECT_TRUE(end.m_finished);
  EXPECT_EQ(end.m_exitCode, 7);
  end = kx_test::RunInChild([] { ::raise(SIGABRT); });
  EXPECT_TRUE(end.m_signalled);
  EXPECT_EQ(end.m_signal, SIGABRT);
  // pause() does not return by itself, so this child is still there when the deadline of zero
  // seconds passes.
  end = kx_test::RunInChild([] { ::pause(); }, "", std::chrono::seconds(0));
  EXPECT_FALSE(end.m_finished);
}

TEST(RunInChild, SpawnedProgramGetsTheEnvironmentChangesAndItsOutputFiles) {
  kx_test::TempDir dir;
  ::setenv("KX_TESTSUPPORT_DROPPED", "1", 1);
  ::setenv("KX_TESTSUPPORT_KEPT", "kept", 1);
  // `${NAME-unset}` prints "unset" only for a variable that is absent, so the first word proves
  // removal, not an empty value.
  const pid_t pid = kx_test::SpawnProgram(
      {"/bin/sh", "-c",
       "echo \"${KX_TESTSUPPORT_DROPPED-unset} $KX_TESTSUPPORT_KEPT $KX_TESTSUPPORT_ADDED\"; "
       "echo oops >&2; exit 3"},
      {"KX_TESTSUPPORT_DROPPED", "KX_TESTSUPPORT_ADDED=added"}, dir.File("out"), dir.File("err"));
  const ChildEnd end = kx_test::WaitChild(pid);
  EXPECT_EQ(end.m_exitCode, 3);
  EXPECT_EQ(kx_test::ReadText(dir.File("out")), "unset kept added\n");
  EXPECT_EQ(kx_test::ReadText(dir.File("err")), "oops\n");
  EXPECT_EQ(kx_test::WaitChild(-1).m_finished, false);
}

// A child that has ended but was not waited for is a zombie: it no longer runs, though its
// process id is still taken; once reaped, nothing of it is left to count.
TEST(ProcessFacts, AZombieNoLongerRunsAndAReapedProcessHoldsNothing) {
  EXPECT_TRUE(kx_test::ProcessRuns(::getpid()));
  EXPECT_GT(kx_test::OpenDescriptors(::getpid()), 0u);
  EXPECT_GT(kx_test::ResidentKiB(::getpid()), 0u);
  const pid_t child = kx_test::SpawnProgram({"/bin/true"});
  ASSERT_GT(child, 0);
  // This must come before WaitChild, which reaps the child and ends the zombie state.
  EXPECT_TRUE(kx_test::WaitUntil([&] { return !kx_test::ProcessRuns(child); }));
  EXPECT_EQ(::kill(child, 0), 0);  // a zombie until it is waited for
  EXPECT_TRUE(kx_test::WaitChild(child).m_finished);
  EXPECT_FALSE(kx_test::ProcessRuns(child));
  EXPECT_EQ(kx_test::OpenDescriptors(child), 0u);
  EXPECT_EQ(kx_test::ResidentKiB(child), 0u);
}

TEST(WaitUntil, ReturnsWhenTheConditionHoldsAndFalseAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(kx_test::WaitUntil([&] { return ++calls == 3; }));
  EXPECT_FALSE(kx_test::WaitUntil([] { return false; }, std::chrono::milliseconds(20)));
}

}  // namespace
