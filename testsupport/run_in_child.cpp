// Running code in another process: a forked child, this test program again with one test, or
// another program; each waited for with a deadline.
#include "testsupport/run_in_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

// Children start through fork or posix_spawn, and their pids end up in WaitChild, which reaps them
// and turns the wait status into a ChildEnd. RunSelf chains SpawnSelf, SpawnProgram and WaitChild,
// while StopChild first watches for the end without reaping, so that WaitChild can still collect
// the status. A failed start is passed on as pid -1, which the waiting functions answer with a
// default ChildEnd (m_finished false). The /proc readers at the end reap nothing and also take
// pids that are not children.
extern char** environ;

namespace kx_test {

ChildEnd RunInChild(const std::function<void()>& body, const std::string& stderrPath,
                    std::chrono::seconds deadline) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (!stderrPath.empty()) {
      if (std::freopen(stderrPath.c_str(), "w", stderr) == nullptr) ::_exit(120);
    }
    // The child leaves through _exit, so exit handlers and static destructors copied from the
    // parent do not run in it, and stdio text the parent had buffered is not written twice.
    body();
    ::_exit(0);
  }
  if (pid < 0) return ChildEnd{};
  return WaitChild(pid, deadline);
}

pid_t SpawnProgram(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::string& stdoutPath,
                   const std::string& stderrPath, bool ownProcessGroup) {
  if (argv.empty()) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* equals = std::strchr(*e, '=');
    const std::size_t nameLength =
        equals != nullptr ? static_cast<std::size_t>(equals - *e) : std::strlen(*e);
    bool changed = false;
    for (const auto& entry : environment) {
      // Compares whole names: for an inherited "PATH=/bin" nameLength is 4, so "PATH=/x" and a
      // bare "PATH" match, but "PATHS=1" does not, as its character 4 is 'S'.
      changed |= entry.compare(0, nameLength, *e, nameLength) == 0 &&
                 (entry.size() == nameLength || entry[nameLength] == '=');
    }
    if (!changed) env.emplace_back(*e);
  }
  for (const auto& entry : environment) {
    if (entry.find('=') != std::string::npos) env.push_back(entry);
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of env, so they are taken only once env has stopped
  // growing; a reallocation would leave them dangling.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns an error number
  // on failure and may leave pid unspecified, hence the reset to -1.
  if (::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argp.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

pid_t SpawnSelf(const std::string& gtestFilter, const std::vector<std::string>& environment,
                const std::string& stderrPath) {
  return SpawnProgram({"/proc/self/exe", "--gtest_filter=" + gtestFilter}, environment, "",
                      stderrPath);
}

std::string DescribeEnd(const ChildEnd& end) {
  if (!end.m_finished) return "not ended by its deadline (killed), or never started";
  if (end.m_signalled)
    return "ended by signal " + std::to_string(end.m_signal) + " (" + ::strsignal(end.m_signal) +
           ")";
  return "exited with status " + std::to_string(end.m_exitCode);
}

ChildEnd WaitChild(pid_t pid, std::chrono::seconds deadline) {
  ChildEnd end;
  if (pid <= 0) return end;
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::chrono::microseconds pause{100};
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Not a child of this process, or already reaped: there is no status to report.
    if (done < 0) return end;
    // Tested after waitpid, so a child that has already ended is collected even with a zero
    // deadline. The blocking wait after SIGKILL leaves no zombie.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return end;
    }
    std::this_thread::sleep_for(pause);
    // Doubles from 100 µs up to 6.4 ms: short children are noticed quickly, long ones polled
    // cheaply.
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  end.m_finished = true;
  end.m_signalled = WIFSIGNALED(status);
  end.m_signal = end.m_signalled ? WTERMSIG(status) : 0;
  end.m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

ChildEnd StopChild(pid_t pid, const std::function<void()>& ask, std::chrono::seconds deadline) {
  if (pid <= 0) return ChildEnd{};
  const auto ended = [pid] {
    siginfo_t info{};
    // WNOWAIT leaves the child reapable for WaitChild. With WNOHANG waitid also returns 0 while
    // the child runs, leaving si_pid 0, so the pid is compared too.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  // Counts rounds of up to a second: a deadline of 60 s allows at most 60 asks, and a zero
  // deadline none.
  for (std::chrono::seconds waited{0}; waited < deadline && !ended(); ++waited) {
    ask();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ended() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A child still running gets one more second here, then SIGKILL.
  return WaitChild(pid, std::chrono::seconds(1));
}

ChildEnd RunSelf(const std::string& gtestFilter, const std::vector<std::string>& environment,
                 const std::string& stderrPath, std::chrono::seconds deadline) {
  return WaitChild(SpawnSelf(gtestFilter, environment, stderrPath), deadline);
}

bool ProcessRuns(pid_t pid) {
  // One line, read with getline: a read that fails as the process ends leaves the stream bad,
  // never throws. The state follows the last ')', as the program name may hold one.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  // In "42 (a) b) S 1" the last ')' is followed by a space and the state 'S'. A process that is
  // gone gives an empty line and so false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  size_t n = 0;
  // For the calling process itself the count includes the descriptor this iteration holds open.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++n;
  return n;
}

size_t ResidentKiB(pid_t pid) {
  // Read line by line: a read that fails as the process ends leaves the stream bad, never throws.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  // Also reached for a zombie, whose status has no VmRSS line.
  return 0;
}

}  // namespace kx_test
