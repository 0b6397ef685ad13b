// A handle on a process by its id (a pidfd): it turns readable once the process has ended, so
// one poll can wait on any number of processes, and the way the process ended is read where
// Linux keeps it (a child's status without reaping it, another process's while it is a zombie).
#pragma once

#include <sys/types.h>

namespace kx_platform_ns {

// How a process ended, as far as it can still be read.
struct ProcessExit {
  bool known = false;      // false: the status is gone (the process was reaped)
  bool signalled = false;  // ended by a signal rather than by exit
  int code = 0;            // the exit status (8 bits), or the signal number
};

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle() { Close(); }
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens the process; false with errno set (ESRCH: no such process) when it cannot be.
  bool Open(pid_t pid);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // The descriptor to poll for POLLIN (readable once the process has ended).
  int Fd() const { return m_fd; }
  pid_t Pid() const { return m_pid; }
  // True once the process has ended (a zero-time poll).
  bool HasEnded() const;
  // How an ended process ended; not known while it runs or once it was reaped.
  ProcessExit ReadExit() const;

 private:
  int m_fd = -1;
  pid_t m_pid = 0;
};

// True unless the process exists and runs: a process that cannot be found, or whose handle is
// readable (it has ended, a zombie waiting for its parent included), is gone; one that this user
// may not open (EPERM) still runs.
bool IsProcessGone(pid_t pid);

}  // namespace kx_platform_ns
