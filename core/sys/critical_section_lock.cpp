// CriticalSectionLock: the scoped lock through which code enters and leaves a KXCriticalSection.
#include "core/sys/critical_section_lock.h"

#include <atomic>
#include <string>

#include "core/hooks/core_hooks.h"
#include "core/hooks/core_log_hook.h"
#include "core/sys/sys_clock.h"
#include "core/sys/sys_thread.h"
#include "platform/thread_id.h"

namespace kx_coreutils_ns {
namespace {

constexpr uint32_t kYieldAttempts = 74;

// A setting read at most once per process; state 0 not read, 1 being read, 2 read.
template <class T>
struct OnceSetting {
  const char* key;
  T defaultValue;
  T value;
  std::atomic<int32_t> state{0};
  // Id of the thread now reading the store, 0 when there is none; it lets Get recognise a call
  // from inside its own read.
  std::atomic<uint32_t> reader{0};

  template <class Read>
  T Get(Read read) {
    if (state.load(std::memory_order_acquire) == 2) {
      return value;
    }
    const uint32_t self = kx_platform_ns::CurrentThreadId();
    while (state.load(std::memory_order_acquire) != 2) {
      // Relaxed order is enough, as a thread looks only for its own id, which it stored itself.
      // Without this return it would wait for its own read to finish; it gets the value held so
      // far, the default.
      if (reader.load(std::memory_order_relaxed) == self) {
        return value;  // a lock taken while this thread reads the store itself
      }
      int32_t expected = 0;
      // Exactly one thread moves the state from 0 to 1 and reads; the others yield below and look
      // again.
      if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        reader.store(self, std::memory_order_relaxed);
        try {
          // With no configuration loaded the default is kept and the state still becomes 2, so a
          // later load is not noticed until Reset.
          if (ConfigIsLoaded()) {
            value = read(key, defaultValue);
          }
        } catch (...) {
          // Going back to state 0 lets another call try again; left at 1, the waiting threads
          // would yield without end.
          reader.store(0, std::memory_order_relaxed);
          state.store(0, std::memory_order_release);
          throw;
        }
        reader.store(0, std::memory_order_relaxed);
        // The release pairs with the acquire loads above: a thread that sees 2 also sees the value
        // written before it.
        state.store(2, std::memory_order_release);
      } else {
        SysSleep(0);
      }
    }
    return value;
  }

  void Reset() {
    // A plain field, so no other thread may be inside Get during a reset.
    value = defaultValue;
    reader.store(0);
    state.store(0);
  }
};

OnceSetting<bool> g_deadlockDetection{"Cofrax.Core.EnableDeadlockDetection", false, false};
OnceSetting<int32_t> g_deadlockMiniDumpType{"Cofrax.Core.MiniDumpType", 2, 2};

void WriteDeadlockReport(uint32_t limitMs, uint32_t owner) {
  const int32_t previousType = CrashGetMiniDumpType();
  std::string text = "Potential Deadlock detected! Logging Stack after waiting for " +
                     std::to_string(limitMs / 1000) + " seconds. Current Thread ID: " +
                     std::to_string(kx_platform_ns::CurrentThreadId()) +
                     ". Thread that owns the CriticalSection: " + std::to_string(owner) + ".";
  // The dump type is changed for this one report only and put back right after it.
  CrashSetMiniDumpType(GetDeadlockMiniDumpType());
  CrashWriteUserRequestedCallStack(text.c_str());
  CrashSetMiniDumpType(previousType);
  text += " Generated Mini dump.";
  kx_core_ns::CoreLog(kx_core_ns::CoreLogTarget::Default, kx_core_ns::kSevWarning, 1, "%s",
                      text.c_str());
}

}  // namespace

bool IsDeadlockDetectionEnabled() { return g_deadlockDetection.Get(&ConfigReadBool); }

int32_t GetDeadlockMiniDumpType() { return g_deadlockMiniDumpType.Get(&ConfigReadInt); }

namespace detail {
void ResetLockSettingsCache() {
  g_deadlockDetection.Reset();
  g_deadlockMiniDumpType.Reset();
}
}  // namespace detail

CriticalSectionLock::CriticalSectionLock(const KXCriticalSection& section, bool enter)
    : m_section(section.GetCriticalSection()) {
  if (enter) {
    m_section->Enter();
    m_count = 1;
  }
}

void CriticalSectionLock::Lock() {
  if (IsDeadlockDetectionEnabled()) {
    LockWithDeadlockReport(kDeadlockReportLimitMs);
    return;
  }
  m_section->Enter();
  ++m_count;
}

bool CriticalSectionLock::TryLockFor(uint32_t limitMs) {
  if (m_section->TryEnter()) {
    ++m_count;
    return true;
  }
  if (limitMs == kWaitForever) {
    m_section->Enter();
    ++m_count;
    return true;
  }
  uint32_t start = 0;
  for (uint32_t failed = 1;; ++failed) {
    if (failed <= kYieldAttempts) {
      if (failed == 1) {
        start = SysGetTickCount();
      }
      SysSleep(0);
    } else {
      // Checked only once the yields are used up, so even a limit of 0 makes 75 attempts before
      // giving up: the one at the top and one after each of the 74 yields.
      if (SysGetTickCount() - start > limitMs) {
        return false;
      }
      SysSleep(1);
    }
    if (m_section->TryEnter()) {
      ++m_count;
      return true;
    }
  }
}

void CriticalSectionLock::LockWithDeadlockReport(uint32_t limitMs) {
  if (TryLockFor(limitMs)) {
    return;
  }
  // The owner is asked for before entering, since afterwards it would be this thread. It is
  // whoever holds the section at this moment, which need not be the thread that held it all along.
  WriteDeadlockReport(limitMs, m_section->OwningThread());
  m_section->Enter();
  ++m_count;
}

void CriticalSectionLock::Unlock() {
  // Runs the count down to 0, so the destructor leaves nothing a second time after an explicit
  // Unlock.
  while (m_count != 0) {
    --m_count;
    m_section->Leave();
  }
}

}  // namespace kx_coreutils_ns
