// Call stacks of the calling thread and of every thread of the process. Other threads are asked
// for theirs with a real-time signal (SIGRTMIN + 7) whose handler walks its own stack; a thread
// that blocks that signal (asked no further), that ends meanwhile or that does not answer in time
// is listed without frames. Everything here
// may run inside a signal handler: no allocation, fixed buffers, plain system calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kx_platform_ns {

constexpr std::size_t kMaxStackFrames = 64;

struct ThreadStack {
  pid_t m_threadId = 0;
  char m_name[16] = {};     // the kernel's thread name
  bool m_captured = false;  // false: the thread did not answer
  bool m_isCaller = false;  // the thread that gathered the stacks
  std::size_t m_count = 0;
  std::uintptr_t m_frames[kMaxStackFrames] = {};
};

// The signal that asks a thread for its stack.
int ThreadStackSignal();

// Program counters of the calling thread, innermost first, after skipping `skip` frames (the
// capture routine itself is never listed). Returns how many were stored.
std::size_t CaptureStackFrames(std::uintptr_t* frames, std::size_t max, std::size_t skip);

// Installs the handler of the stack signal (once per process; also done by GatherThreadStacks).
bool InstallThreadStackSampler();

// Lists the process's threads into out (at most max), the caller's own stack captured in place
// (skipping `callerSkip` frames) and every other thread's by signal, waiting at most
// `waitPerThreadMs` for each. Calls are serialised; returns the number of entries.
std::size_t GatherThreadStacks(ThreadStack* out, std::size_t max, std::size_t callerSkip,
                               unsigned waitPerThreadMs);

// The kernel's name of a thread of this process ("" when unreadable).
void ReadThreadName(pid_t threadId, char (&name)[16]);

}  // namespace kx_platform_ns
