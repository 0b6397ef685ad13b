// Runs a program with an argument vector (never through a shell) and waits for it with a limit.
#include "platform/program_runner.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

extern char** environ;

namespace kx_platform_ns {
namespace {

int StatusToResult(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kRunSignalled;
}

// Waits for pid until the deadline; true with *status filled when it ended.
bool WaitWithDeadline(pid_t pid, int timeout_ms, int* status) {
  if (timeout_ms < 0) {
    while (waitpid(pid, status, 0) < 0) {
      if (errno != EINTR) {  // not our child any more (SIGCHLD ignored): it ended, no status
        *status = -1;
        break;
      }
    }
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {  // not our child any more (SIGCHLD ignored): no status
      *status = -1;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      usleep(static_cast<useconds_t>(std::min<long long>(left, 10) * 1000));  // no pidfd: poll
    }
  }
  if (pidfd >= 0) close(pidfd);
  return true;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, int timeout_ms) {
  if (argv.empty() || argv[0].empty()) return kRunSpawnFailed;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return kRunSpawnFailed;
  }
  int status = 0;
  if (!WaitWithDeadline(pid, timeout_ms, &status)) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return kRunTimedOut;
  }
  return StatusToResult(status);
}

}  // namespace kx_platform_ns
