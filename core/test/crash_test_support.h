// Helpers for tests of the failure paths: run a function in a forked child that is expected to
// die, and read the files it left.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unhandled_exception_hook_chain.h"

namespace kx_core_test {

struct ChildEnd {
  bool m_finished = false;  // false: killed after the deadline
  bool m_signalled = false;
  int m_signal = 0;
  int m_exitCode = -1;
};

// Forks; the child turns core files off, sends its stderr to stderrPath (when given), runs body
// and exits 0 if body returns. The parent waits up to the deadline.
inline ChildEnd RunInChild(const std::function<void()>& body, const std::string& stderrPath = "",
                           std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (!stderrPath.empty()) {
      if (std::freopen(stderrPath.c_str(), "w", stderr) == nullptr) ::_exit(120);
    }
    body();
    ::_exit(0);
  }
  ChildEnd end;
  if (pid < 0) return end;
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end.m_finished = true;
  end.m_signalled = WIFSIGNALED(status);
  end.m_signal = end.m_signalled ? WTERMSIG(status) : 0;
  end.m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

// Runs this test program again, only the given test, with one more environment variable, so the
// test starts in a fresh process; waits like RunInChild.
inline ChildEnd RunSelf(const std::string& testName, const std::string& variable,
                        const std::string& value,
                        std::chrono::seconds deadline = std::chrono::seconds(60)) {
  return RunInChild(
      [&] {
        ::setenv(variable.c_str(), value.c_str(), 1);
        std::string filter = "--gtest_filter=" + testName;
        char program[] = "/proc/self/exe";
        char* argv[] = {program, filter.data(), nullptr};
        ::execv(program, argv);
        ::_exit(121);
      },
      "", deadline);
}

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Adds a failure hook that appends "kind K mode M;" to a file each time it runs.
inline void RecordHookRuns(const std::filesystem::path& file) {
  auto& chain = kx_coreutils_ns::GetUnhandledExceptionHookChain();
  chain.AddHook(5, [file, &chain](int32_t*, const kx_coreutils_ns::UnhandledExceptionEvent* event) {
    std::ofstream(file, std::ios::app)
        << "kind " << event->m_kind << " mode " << chain.GetMode() << ";";
  });
}

// The dump files (".mdmp") in a directory.
inline std::vector<std::filesystem::path> FindDumps(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".mdmp") dumps.push_back(entry.path());
  }
  return dumps;
}

// This test program's name, as reports are named after it.
inline std::string ProgramName() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

}  // namespace kx_core_test
