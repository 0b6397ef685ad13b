// Call stacks of the calling thread and of every thread of the process.
#include "platform/thread_stacks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/thread_id.h"

namespace kx_platform_ns {
namespace {

struct UnwindState {
  std::uintptr_t* m_frames;
  std::size_t m_max;
  std::size_t m_skip;
  std::size_t m_count;
};

_Unwind_Reason_Code UnwindStep(_Unwind_Context* context, void* argument) {
  auto* state = static_cast<UnwindState*>(argument);
  const std::uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
  if (state->m_skip > 0) {
    --state->m_skip;
    return _URC_NO_REASON;
  }
  if (state->m_count == state->m_max) return _URC_END_OF_STACK;
  state->m_frames[state->m_count++] = pc;
  return _URC_NO_REASON;
}

// One request at a time: posted by the gatherer, claimed and completed by the signalled thread.
enum : int { kIdle = 0, kPosted = 1, kClaimed = 2, kDone = 3 };
std::atomic<int> g_requestState{kIdle};
std::atomic<pid_t> g_requestThread{0};
ThreadStack* g_requestSlot = nullptr;
std::atomic<pid_t> g_gatheringThread{0};  // the thread gathering now, 0 when none
std::atomic<bool> g_samplerInstalled{false};

void SampleHandler(int, siginfo_t*, void*) {
  const int savedErrno = errno;
  int expected = kPosted;
  if (g_requestThread.load(std::memory_order_acquire) ==
          static_cast<pid_t>(kx_platform_ns::CurrentThreadId()) &&
      g_requestState.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
    ThreadStack* slot = g_requestSlot;
    // Skip this handler's frame and the signal trampoline: the stack starts where it was stopped.
    slot->m_count = CaptureStackFrames(slot->m_frames, kMaxStackFrames, 2);
    slot->m_captured = true;
    g_requestState.store(kDone, std::memory_order_release);
  }
  errno = savedErrno;
}

void SleepMilliseconds(long ms) {
  timespec ts{0, ms * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::uint64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Waits until the request is in `state` or the deadline passes.
bool WaitForState(int state, std::uint64_t deadline) {
  for (int spins = 0;; ++spins) {
    if (g_requestState.load(std::memory_order_acquire) == state) return true;
    if (NowMs() > deadline) return false;
    if (spins < 50) {
      ::sched_yield();
    } else {
      SleepMilliseconds(1);
    }
  }
}

// Appends the decimal digits of a thread id to a path.
std::size_t AppendThreadId(char* path, std::size_t length, pid_t threadId) {
  char digits[16];
  int count = 0;
  unsigned value = static_cast<unsigned>(threadId);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) path[length++] = digits[--count];
  path[length] = '\0';
  return length;
}

// Whether a thread blocks the stack signal now (its "SigBlk" mask), so asking it is pointless.
bool ThreadBlocksStackSignal(pid_t threadId) {
  char path[64] = "/proc/self/task/";
  const std::size_t length = AppendThreadId(path, std::strlen(path), threadId);
  std::memcpy(path + length, "/status", 8);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[2048];
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + size, sizeof text - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (size == sizeof text - 1) break;
  }
  ::close(fd);
  text[size] = '\0';
  const char* field = std::strstr(text, "\nSigBlk:");
  if (field == nullptr) return false;
  field += 8;
  while (*field == ' ' || *field == '\t') ++field;
  std::uint64_t mask = 0;
  for (; *field != '\0' && *field != '\n'; ++field) {
    const char c = *field;
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    mask = (mask << 4) | static_cast<std::uint64_t>(digit);
  }
  const int bit = ThreadStackSignal() - 1;
  return bit < 64 && (mask >> bit & 1) != 0;
}

// Whether the thread still exists in this process.
bool ThreadAlive(pid_t threadId) {
  return ::syscall(SYS_tgkill, ::getpid(), threadId, 0) == 0 || errno != ESRCH;
}

// Waits until the request is in `state`, the deadline passes or the asked thread is gone.
bool WaitForAnswer(int state, std::uint64_t deadline, pid_t threadId) {
  for (;;) {
    if (WaitForState(state, std::min(deadline, NowMs() + 20))) return true;
    if (NowMs() > deadline) return false;
    if (!ThreadAlive(threadId)) return g_requestState.load(std::memory_order_acquire) == state;
  }
}

bool AskThread(ThreadStack* slot, unsigned waitMs) {
  if (ThreadBlocksStackSignal(slot->m_threadId)) return true;  // listed without frames
  g_requestSlot = slot;
  g_requestThread.store(slot->m_threadId, std::memory_order_release);
  g_requestState.store(kPosted, std::memory_order_release);
  if (::syscall(SYS_tgkill, ::getpid(), slot->m_threadId, ThreadStackSignal()) != 0) {
    g_requestState.store(kIdle, std::memory_order_release);
    return true;
  }
  const std::uint64_t deadline = NowMs() + waitMs;
  if (WaitForAnswer(kDone, deadline, slot->m_threadId)) {
    g_requestState.store(kIdle, std::memory_order_release);
    return true;
  }
  int expected = kPosted;
  if (g_requestState.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
    return true;  // never answered; a late signal finds nothing posted
  }
  // Claimed but not finished: the thread is writing into the slot, so wait for it once more and
  // stop asking others when it still has not finished.
  if (WaitForState(kDone, NowMs() + waitMs)) {
    g_requestState.store(kIdle, std::memory_order_release);
    return true;
  }
  return false;
}

}  // namespace

int ThreadStackSignal() { return SIGRTMIN + 7; }

std::size_t CaptureStackFrames(std::uintptr_t* frames, std::size_t max, std::size_t skip) {
  if (frames == nullptr || max == 0) return 0;
  UnwindState state{frames, max, skip + 1, 0};
  _Unwind_Backtrace(&UnwindStep, &state);
  return state.m_count;
}

bool InstallThreadStackSampler() {
  if (g_samplerInstalled.load(std::memory_order_acquire)) return true;
  struct sigaction action {};
  action.sa_sigaction = &SampleHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (::sigaction(ThreadStackSignal(), &action, nullptr) != 0) return false;
  // The first walk may set up the unwinder's caches; do it here rather than in a fault.
  std::uintptr_t warm[4];
  CaptureStackFrames(warm, 4, 0);
  g_samplerInstalled.store(true, std::memory_order_release);
  return true;
}

void ReadThreadName(pid_t threadId, char (&name)[16]) {
  name[0] = '\0';
  char path[64] = "/proc/self/task/";
  const std::size_t length = AppendThreadId(path, std::strlen(path), threadId);
  std::memcpy(path + length, "/comm", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n;
  do {
    n = ::read(fd, name, sizeof name - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) {
    name[0] = '\0';
    return;
  }
  if (name[n - 1] == '\n') --n;
  name[n] = '\0';
}

std::size_t GatherThreadStacks(ThreadStack* out, std::size_t max, std::size_t callerSkip,
                               unsigned waitPerThreadMs) {
  if (out == nullptr || max == 0) return 0;
  const pid_t self = static_cast<pid_t>(kx_platform_ns::CurrentThreadId());
  // A thread that faults while it gathers (its own report failing) lists only itself.
  const bool nested = g_gatheringThread.load(std::memory_order_acquire) == self;
  pid_t idle = 0;
  while (!nested &&
         !g_gatheringThread.compare_exchange_weak(idle, self, std::memory_order_acq_rel)) {
    idle = 0;
    SleepMilliseconds(1);
  }
  InstallThreadStackSampler();
  std::size_t count = 0;
  const int dir = nested ? -1 : ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long offset = 0; offset < n && count < max;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        pid_t tid = 0;
        const char* p = entry->d_name;
        if (*p < '0' || *p > '9') continue;
        for (; *p >= '0' && *p <= '9'; ++p) tid = tid * 10 + (*p - '0');
        ThreadStack& slot = out[count++];
        slot = ThreadStack{};
        slot.m_threadId = tid;
        ReadThreadName(tid, slot.m_name);
      }
    }
    ::close(dir);
  }
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i].m_threadId == self) found = true;
  }
  if (!found && count < max) {
    out[count] = ThreadStack{};
    out[count].m_threadId = self;
    ReadThreadName(self, out[count].m_name);
    ++count;
  }
  bool asking = true;
  for (std::size_t i = 0; i < count; ++i) {
    ThreadStack& slot = out[i];
    if (slot.m_threadId == self) {
      slot.m_isCaller = true;
      slot.m_count = CaptureStackFrames(slot.m_frames, kMaxStackFrames, callerSkip + 1);
      slot.m_captured = true;
    } else if (asking) {
      asking = AskThread(&slot, waitPerThreadMs);
    }
  }
  if (!nested) g_gatheringThread.store(0, std::memory_order_release);
  return count;
}

}  // namespace kx_platform_ns
