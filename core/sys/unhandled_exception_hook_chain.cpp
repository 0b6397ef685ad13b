// The process's chain of hooks that every failure path runs before the process dies.
#include "core/sys/unhandled_exception_hook_chain.h"

#include <iterator>

#include "core/sys/critical_section_lock.h"

namespace kx_coreutils_ns {

// Keeps callbacks sorted by priority and runs them on the thread that reports a failure.
// RunFailureHooks bounds its wait for the lock, switches the mode and hands over to RunHooks,
// whose walk the hooks can steer through the shared control word. RunHooks locks again under the
// lock already held, so that lock has to be re-enterable by its owner.
UnhandledExceptionHookChain::UnhandledExceptionHookChain() : m_lock(3000) {}

void UnhandledExceptionHookChain::AddHook(uint32_t priority, Hook hook) {
  CriticalSectionLock lock(m_lock, true);
  m_hooks.emplace(priority, std::move(hook));
}

std::size_t UnhandledExceptionHookChain::GetHookCount() const {
  CriticalSectionLock lock(m_lock, true);
  return m_hooks.size();
}

void UnhandledExceptionHookChain::RunHooks(const UnhandledExceptionEvent* event) {
  CriticalSectionLock lock(m_lock, true);
  if (m_control == kHookControlClear) {
    m_hooks.clear();
    return;
  }
  auto runOne = [&](const Hook& hook) {
    if (m_control == kHookControlStop) {
      m_control = kHookControlNone;
      return false;
    }
    if (hook) hook(&m_control, event);
    return true;
  };
  bool complete = true;
  if (m_mode == kHookModeDescending) {
    for (auto it = m_hooks.rbegin(); it != m_hooks.rend() && complete; ++it) {
      complete = runOne(it->second);
    }
  } else {
    for (auto it = m_hooks.begin(); it != m_hooks.end() && complete; ++it) {
      complete = runOne(it->second);
    }
  }
  // runOne consumes a stop just before the following hook; one set by the last hook is still
  // pending here and would end the next run before its first hook.
  if (complete && m_control == kHookControlStop) m_control = kHookControlNone;
}

bool UnhandledExceptionHookChain::RunFailureHooks(const UnhandledExceptionEvent& event,
                                                  uint32_t waitMs) {
  CriticalSectionLock lock(m_lock, false);
  if (!lock.TryLockFor(waitMs)) return false;
  if (m_hooks.empty()) return true;
  const int32_t previousMode = m_mode;
  // Replaces descending mode too, so failure runs go in ascending priority whatever mode was set
  // before.
  m_mode = kHookModeFailure;
  try {
    RunHooks(&event);
  } catch (...) {
  }
  if (m_control == 1) m_control = kHookControlNone;
  m_mode = previousMode;
  return true;
}

UnhandledExceptionHookChain& GetUnhandledExceptionHookChain() {
  static auto* chain = new UnhandledExceptionHookChain();
  return *chain;
}

}  // namespace kx_coreutils_ns
