#include "server/archive_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <utility>

#include "core/log/logger.h"
#include "platform/process_handle.h"

extern char** environ;

namespace kx_server_ns {
namespace {

// At most this much of a program's output is logged.
constexpr size_t kLoggedOutput = 8192;
// How often a watched program's watch is asked.
constexpr int64_t kWatchMs = 20;

// What the program wrote, at most kLoggedOutput bytes of it.
std::string ReadOutput(int fd) {
  if (fd < 0) return {};
  std::string text(kLoggedOutput, '\0');
  const ssize_t n = pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Logs what the program wrote, line by line.
void LogOutput(const std::string& text, const std::string& program) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty())
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10136901, "%s: %s", program.c_str(),
                                     line.c_str());
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;  // reaped elsewhere: the status is gone
  }
  return status;
}

}  // namespace

ArchiveProgramRun RunArchiveProgram(const std::vector<std::string>& argv,
                                    const std::string& directory, uint32_t timeoutMs,
                                    uint64_t fileSizeLimit, std::string* output,
                                    const std::function<bool()>& watch) {
  ArchiveProgramRun run;
  if (argv.empty() || argv[0].empty()) return run;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const int printed = memfd_create("archive-program-output", MFD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (printed >= 0) {
    posix_spawn_file_actions_adddup2(&actions, printed, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, printed, STDERR_FILENO);
  }
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    if (printed >= 0) close(printed);
    return run;
  }
  if (fileSizeLimit > 0) {
    // Set before the program has read its input: the spawn returns once it has been executed.
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    prlimit(pid, RLIMIT_FSIZE, &limit, nullptr);
  }

  kx_platform_ns::ProcessHandle handle;
  bool ended = false;
  bool stopped = false;
  if (handle.Open(pid)) {
    pollfd p{handle.Fd(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      const int slice = static_cast<int>(watch ? std::min<int64_t>(left, kWatchMs) : left);
      const int r = poll(&p, 1, slice);
      if (r < 0 && errno == EINTR) continue;
      ended = r > 0;
      if (r != 0) break;
      if (watch && !watch()) {
        stopped = true;
        break;
      }
    }
  }
  // The group goes in any case: what the program left running would write on. Its leader is
  // not reaped yet, so the group's id cannot have passed to another process.
  kill(-pid, SIGKILL);
  const int status = Reap(pid);
  std::string text = ReadOutput(printed);
  if (printed >= 0) close(printed);
  if (output != nullptr)
    *output = std::move(text);
  else
    LogOutput(text, argv[0]);

  if (stopped) {
    run.outcome = ArchiveProgramRun::kStopped;
  } else if (!ended) {
    run.outcome = ArchiveProgramRun::kTimedOut;
  } else if (status >= 0 && WIFEXITED(status)) {
    run.outcome = ArchiveProgramRun::kExited;
    run.code = WEXITSTATUS(status);
  } else {
    // Ended by a signal, or its status was collected elsewhere: no success can be read.
    run.outcome = ArchiveProgramRun::kSignalled;
    run.code = status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return run;
}

bool ParseArchiveListing(std::string output, ArchiveListing& listing) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  const std::string line = output.substr(output.rfind('\n') + 1);
  unsigned long long files = 0, bytes = 0;
  if (std::sscanf(line.c_str(), "%llu file%*[s,] %llu bytes uncompressed", &files, &bytes) != 2)
    return false;
  listing.files = files;
  listing.bytes = bytes;
  return true;
}

}  // namespace kx_server_ns
