#include "server/archive_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// What the program wrote, at most `limit` bytes of it.
std::string ReadOutput(int fd, size_t limit) {
  if (fd < 0) return {};
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// The program's file as execvp would find it: a name with a slash as it is, else the first
// executable regular file of that name on PATH (read now, so that the child, which may only make
// async-signal-safe calls, has nothing to look up). Empty when there is none.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// In the child between fork and exec (async-signal-safe calls only): it dies with the thread
// that started it, so a killed server leaves no program writing on into the data directory;
// when the server is already gone it does not start at all. A failure before the exec writes its
// errno to `report` (closed on exec, so an end of file there means the program runs).
[[noreturn]] void StartChild(const char* file, char* const* args, const char* directory,
                             pid_t parent, int printed, int report, uint64_t fileSizeLimit,
                             int out) {
  int error = 0;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setpgid(0, 0);
  const int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0) error = errno;
  if (in > STDERR_FILENO) close(in);
  if (error == 0 && printed >= 0 &&
      (dup2(printed, STDOUT_FILENO) < 0 || dup2(printed, STDERR_FILENO) < 0))
    error = errno;
  if (error == 0 && out >= 0 && dup2(out, STDOUT_FILENO) < 0) error = errno;
  if (error == 0 && chdir(directory) != 0) error = errno;
  if (error == 0 && fileSizeLimit > 0) {
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) error = errno;
  }
  if (error == 0) {
    execve(file, args, environ);
    error = errno;
  }
  (void)!write(report, &error, sizeof error);
  _exit(127);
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

// Reads what the pipe holds now, counting it; false once it has ended (or failed).
bool DrainPipe(int fd, uint64_t& counted) {
  char block[65536];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n > 0) {
      counted += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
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
                                    const std::function<bool()>& watch, size_t outputLimit,
                                    uint64_t* streamed, uint64_t streamLimit) {
  ArchiveProgramRun run;
  if (argv.empty() || argv[0].empty()) return run;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const std::string file = FindProgram(argv[0]);
  if (file.empty()) return run;
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return run;
  int out[2] = {-1, -1};
  if (streamed != nullptr && pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(report[0]);
    close(report[1]);
    return run;
  }
  const int printed = memfd_create("archive-program-output", MFD_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    StartChild(file.c_str(), args.data(), directory.c_str(), parent, printed, report[1],
               fileSizeLimit, out[1]);
  close(report[1]);
  if (out[1] >= 0) close(out[1]);
  int error = 0;
  ssize_t got = -1;
  if (pid > 0) {
    // Returns once the program runs (end of file) or the child reports why it could not.
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
  }
  close(report[0]);
  if (pid < 0 || got != 0) {
    if (pid > 0) Reap(pid);
    if (printed >= 0) close(printed);
    if (out[0] >= 0) close(out[0]);
    return run;
  }
  kx_platform_ns::ProcessHandle handle;
  bool ended = false;
  bool stopped = false;
  if (handle.Open(pid)) {
    pollfd p[2] = {{handle.Fd(), POLLIN, 0}, {out[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      const int slice = static_cast<int>(watch ? std::min<int64_t>(left, kWatchMs) : left);
      const int r = poll(p, 2, slice);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && p[1].revents != 0) {
        if (!DrainPipe(p[1].fd, *streamed)) p[1].fd = -1;  // its end: poll leaves it out
        if (*streamed > streamLimit) {
          stopped = true;
          break;
        }
        if ((p[0].revents & POLLIN) == 0) continue;
      }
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
  if (out[0] >= 0) {
    // What the program wrote before it ended is counted too.
    if (!stopped) DrainPipe(out[0], *streamed);
    if (!stopped && *streamed > streamLimit) stopped = true;
    close(out[0]);
  }
  std::string text = ReadOutput(printed, output != nullptr ? outputLimit : kLoggedOutput);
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
