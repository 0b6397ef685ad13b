// HookRegistry: an ordered set of hook functions walked around a step. Hooks are kept by integer
// key (equal keys in registration order) and called with a pointer to the registry's control
// word, through which a hook asks to skip the step (1), stop the walk (2) or drop every hook (3).
// The walk-mode word after it says which walk runs: 1 forward (before the step), 2 backward.
// The message hooks of the dispatch, the decoding-error hooks and the core's start-up hooks are
// registries of this kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>

#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"

namespace kx_stream_ns {

namespace hook_control {
constexpr int32_t kGoOn = 0, kSkipStep = 1, kStopWalk = 2, kRemoveAll = 3;
}  // namespace hook_control
namespace walk_mode {
constexpr int32_t kForward = 1, kBackward = 2;
}  // namespace walk_mode

template <typename Arg>
class HookRegistry {
 public:
  using Hook = void (*)(int32_t* control, Arg& arg);

  HookRegistry() = default;
  HookRegistry(const HookRegistry&) = delete;
  HookRegistry& operator=(const HookRegistry&) = delete;

  // Adds a hook under the key; 0.
  int Set(int key, Hook hook) {
    kx_coreutils_ns::CriticalSectionLock lock(m_lock);
    m_hooks.emplace(key, hook);
    m_hookCount.store(m_hooks.size(), std::memory_order_release);
    return 0;
  }

  // Read without the lock: the dispatch tests it on every message.
  bool HasHooks() const { return m_hookCount.load(std::memory_order_acquire) != 0; }
  size_t Count() const { return m_hookCount.load(std::memory_order_acquire); }

  // One walk; the caller holds the lock and sets the walk mode. A control word of 3 drops every
  // hook (and stays 3); 2 stops the walk and is reset after it; 1 stays for the caller.
  void Invoke(Arg& arg) {
    if (m_control == hook_control::kRemoveAll) {
      m_hooks.clear();
      m_hookCount.store(0, std::memory_order_release);
      return;
    }
    if (m_walkMode == walk_mode::kBackward) {
      for (auto it = m_hooks.rbegin(); it != m_hooks.rend(); ++it) {
        if (m_control == hook_control::kStopWalk) break;
        it->second(&m_control, arg);
      }
    } else {
      for (auto& [key, hook] : m_hooks) {
        if (m_control == hook_control::kStopWalk) break;
        hook(&m_control, arg);
      }
    }
    if (m_control == hook_control::kStopWalk) m_control = hook_control::kGoOn;
  }

  // A whole walk in one mode under the lock, the mode restored after it. True when a hook asked
  // to skip the step (the control word is then reset to 0).
  bool Walk(int32_t mode, Arg& arg) {
    kx_coreutils_ns::CriticalSectionLock lock(m_lock);
    return WalkLocked(mode, arg);
  }
  // Walk for a caller that holds the lock across several walks.
  bool WalkLocked(int32_t mode, Arg& arg) {
    const int32_t previous = m_walkMode;
    m_walkMode = mode;
    Invoke(arg);
    m_walkMode = previous;
    if (m_control != hook_control::kSkipStep) return false;
    m_control = hook_control::kGoOn;
    return true;
  }

  const kx_coreutils_ns::KXCriticalSection& Lock() const { return m_lock; }
  int32_t Control() const { return m_control; }
  int32_t WalkMode() const { return m_walkMode; }

 private:
  kx_coreutils_ns::KXCriticalSection m_lock{3000};
  int32_t m_control = hook_control::kGoOn;
  int32_t m_walkMode = 0;
  std::multimap<int, Hook> m_hooks;
  std::atomic<size_t> m_hookCount{0};
};

}  // namespace kx_stream_ns
