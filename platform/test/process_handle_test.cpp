// Process handles: an ended process turns the handle readable, its status is read without
// reaping it, and a reaped or unknown process counts as gone.
#include "platform/process_handle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/wait_until.h"

namespace {

using kx_platform_ns::IsProcessGone;
using kx_platform_ns::ProcessHandle;

pid_t Child(int exitCode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (exitCode < 0) ::pause();
    ::_exit(exitCode);
  }
  return pid;
}

TEST(ProcessHandle, AnEndedChildIsReadableWithItsStatusUntilReaped) {
  struct Case {
    int exitCode;  // -1: killed by SIGKILL
    bool signalled;
    int code;
  } cases[] = {{0, false, 0}, {3, false, 3}, {-1, true, SIGKILL}};
  for (const Case& c : cases) {
    const pid_t pid = Child(c.exitCode);
    ASSERT_GT(pid, 0);
    ProcessHandle handle;
    ASSERT_TRUE(handle.Open(pid));
    if (c.exitCode < 0) {
      EXPECT_FALSE(handle.HasEnded());
      EXPECT_FALSE(handle.ReadExit().known);
      EXPECT_FALSE(IsProcessGone(pid));
      ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(kx_test::WaitUntil([&] { return handle.HasEnded(); }));
    EXPECT_TRUE(IsProcessGone(pid));  // a zombie has ended
    const auto exit = handle.ReadExit();
    EXPECT_TRUE(exit.known) << c.exitCode;
    EXPECT_EQ(exit.signalled, c.signalled) << c.exitCode;
    EXPECT_EQ(exit.code, c.code) << c.exitCode;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // the status was left for the parent
    EXPECT_FALSE(handle.ReadExit().known);
    EXPECT_TRUE(IsProcessGone(pid));
  }
}

TEST(ProcessHandle, ThisProcessRunsAndNoProcessIsGone) {
  EXPECT_FALSE(IsProcessGone(::getpid()));
  EXPECT_TRUE(IsProcessGone(0));
  EXPECT_TRUE(IsProcessGone(-5));
  ProcessHandle handle;
  EXPECT_FALSE(handle.Open(0));
  EXPECT_TRUE(handle.HasEnded());  // nothing open counts as ended
}

}  // namespace
