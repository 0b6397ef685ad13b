// The process's chain of hooks that every failure path runs before the process dies (the logger
// writes its queues through one): hooks ordered by priority, a control word through which a hook
// can stop the run or empty the chain, and a mode word that tells hooks why they run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "core/sys/kx_critical_section.h"

namespace kx_coreutils_ns {

// Why the chain runs: the event record handed to every hook.
enum UnhandledEventKind : uint32_t {
  kUnhandledException = 0,  // detail: the fault record
  kPureVirtualCall = 1,
  kInvalidParameter = 2,
  kTerminate = 3,
  kOutOfMemory = 4,
};
struct UnhandledExceptionEvent {
  uint32_t m_kind;
  const void* m_detail;
};

// Control word values a hook may set.
constexpr int32_t kHookControlNone = 0;
constexpr int32_t kHookControlStop = 2;   // no further hooks for this run
constexpr int32_t kHookControlClear = 3;  // the next run empties the chain instead
// Mode word values: 1 while a failure path runs the hooks; 2 runs them in descending priority.
constexpr int32_t kHookModeFailure = 1;
constexpr int32_t kHookModeDescending = 2;

class UnhandledExceptionHookChain {
 public:
  using Hook = std::function<void(int32_t* controlWord, const UnhandledExceptionEvent* event)>;

  UnhandledExceptionHookChain();

  // Hooks of equal priority run in the order they were added.
  void AddHook(uint32_t priority, Hook hook);
  // Runs the hooks in ascending priority (descending in mode 2), or empties the chain when the
  // control word is 3. The caller holds the chain lock or runs alone.
  void RunHooks(const UnhandledExceptionEvent* event);
  // What every failure path does: only when there are hooks, under the chain lock (waiting at
  // most waitMs for it), mode 1, RunHooks, a control word of 1 back to 0, the mode restored.
  // Exceptions from hooks are swallowed. False when the lock could not be had in time.
  bool RunFailureHooks(const UnhandledExceptionEvent& event, uint32_t waitMs = 10000);

  std::size_t GetHookCount() const;
  int32_t GetControlWord() const { return m_control; }
  void SetControlWord(int32_t value) { m_control = value; }
  int32_t GetMode() const { return m_mode; }
  void SetMode(int32_t value) { m_mode = value; }

 private:
  KXCriticalSection m_lock;
  int32_t m_control = 0;
  int32_t m_mode = 0;
  std::multimap<uint32_t, Hook> m_hooks;
};

// The process's chain (all code of the process is linked into one image, so one static instance
// is the process-wide one); built on first use, never destroyed so late failures still find it.
UnhandledExceptionHookChain& GetUnhandledExceptionHookChain();

}  // namespace kx_coreutils_ns
