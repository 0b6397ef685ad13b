/*
 * Follows a process through a pidfd, which keeps naming the process that was opened even if its
 * number is used again. Open stores the descriptor and the pid together, and Close resets both.
 * ReadExit polls the descriptor first and looks for a status only after the end: waitid serves a
 * child, /proc a zombie of another parent. IsProcessGone does the same poll through a temporary
 * handle.
 */
#include "platform/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace kx_platform_ns {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A status that is neither an exit nor a death by signal leaves `known` false.
ProcessExit FromWaitStatus(int status) {
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.known = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.known = true;
    exit.signalled = true;
    exit.code = WTERMSIG(status);
  }
  return exit;
}

// A zombie's wait status from /proc/<pid>/stat: state (field 3) 'Z', exit_code (field 52).
ProcessExit ReadZombieStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name in field 2 may itself hold blanks and parentheses, so fields are counted from
  // the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  if (!(fields >> field) || field != "Z") return {};
  // Field 3 was the state; exit_code is field 52.
  for (int index = 4; index < 52; ++index) {
    if (!(fields >> field)) return {};
  }
  if (!(fields >> field)) return {};
  char* end = nullptr;
  const long status = std::strtol(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return {};
  // The field holds a raw wait status: 256 decodes to exit code 1, 9 to signal 9.
  return FromWaitStatus(static_cast<int>(status));
}

}  // namespace

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pid(std::exchange(other.m_pid, 0)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_pid = std::exchange(other.m_pid, 0);
  }
  return *this;
}

bool ProcessHandle::Open(pid_t pid) {
  // Closing first means that a failed Open leaves the handle closed, not on its former process.
  Close();
  if (pid <= 0) {
    errno = ESRCH;
    return false;
  }
  const int fd = PidfdOpen(pid);
  if (fd < 0) return false;
  m_fd = fd;
  m_pid = pid;
  return true;
}

void ProcessHandle::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_pid = 0;
}

bool ProcessHandle::HasEnded() const {
  if (m_fd < 0) return true;
  pollfd p{m_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

ProcessExit ProcessHandle::ReadExit() const {
  if (m_fd < 0 || !HasEnded()) return {};
  // A child of this process: its status without reaping it (its parent reaps it).
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_fd), &info,
               WEXITED | WNOWAIT | WNOHANG) == 0 &&
      info.si_pid != 0) {
    ProcessExit exit;
    exit.known = true;
    exit.signalled = info.si_code != CLD_EXITED;
    // si_status is already the plain exit code or signal number, so the wait macros must not be
    // applied.
    exit.code = info.si_status;
    return exit;
  }
  return ReadZombieStatus(m_pid);
}

bool IsProcessGone(pid_t pid) {
  if (pid <= 0) return true;
  ProcessHandle handle;
  if (!handle.Open(pid)) {
    if (errno == ESRCH) return true;
    // Not ours to open: it exists when a null signal says so (EPERM included).
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }
  return handle.HasEnded();
}

}  // namespace kx_platform_ns
