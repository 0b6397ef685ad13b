// Running code in another process: a forked child, this test program again with one test, or
// another program; each waited for with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kx_test {

struct ChildEnd {
  bool m_finished = false;  // false: killed after the deadline (or never started)
  bool m_signalled = false;
  int m_signal = 0;
  int m_exitCode = -1;
};

inline constexpr std::chrono::seconds kChildDeadline{120};

// How a child ended, for failure messages: its exit status, the signal that ended it, or that it
// was still running at its deadline.
std::string DescribeEnd(const ChildEnd& end);

// Forks; the child turns core files off, sends its standard error to stderrPath (when given),
// runs body and exits 0 if body returns. Waits for it like WaitChild.
ChildEnd RunInChild(const std::function<void()>& body, const std::string& stderrPath = "",
                    std::chrono::seconds deadline = kChildDeadline);

// Starts a program with an argument vector (argv[0] is the program) and this process's
// environment changed by `environment`: "NAME=value" replaces or adds, a bare "NAME" removes.
// Standard output and error go to files when named. With `ownProcessGroup` the program starts a
// process group of its own, so that signals meant for the test's group (a hang-up the kernel
// sends to an orphaned group with a stopped member, an interrupt) do not reach it. Returns the
// pid, or -1.
pid_t SpawnProgram(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment = {},
                   const std::string& stdoutPath = "", const std::string& stderrPath = "",
                   bool ownProcessGroup = false);

// Starts this test program again running only the tests matching gtestFilter, so a test can
// start in a fresh process; environment and stderrPath as for SpawnProgram.
pid_t SpawnSelf(const std::string& gtestFilter, const std::vector<std::string>& environment = {},
                const std::string& stderrPath = "");

// Waits for a child up to the deadline, killing it (SIGKILL) when it passes.
ChildEnd WaitChild(pid_t pid, std::chrono::seconds deadline = kChildDeadline);

// Stops a child that ends when asked by a message: calls ask once a second until the child has
// ended (an ask can be lost while the child is still starting to listen), then waits for it like
// WaitChild.
ChildEnd StopChild(pid_t pid, const std::function<void()>& ask,
                   std::chrono::seconds deadline = std::chrono::seconds(60));

// True while process `pid` runs: it exists and is not a zombie (one that ended and that nobody
// has waited for yet).
bool ProcessRuns(pid_t pid);
// The descriptors process `pid` holds open, and its resident memory in KiB (VmRSS); 0 when the
// process is gone.
size_t OpenDescriptors(pid_t pid);
size_t ResidentKiB(pid_t pid);

// SpawnSelf and WaitChild in one.
ChildEnd RunSelf(const std::string& gtestFilter, const std::vector<std::string>& environment = {},
                 const std::string& stderrPath = "",
                 std::chrono::seconds deadline = kChildDeadline);

}  // namespace kx_test
