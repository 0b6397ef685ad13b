// Process-wide objects of the messaging library: created on first use from any thread and
// destroyed at library shutdown by the registry, in ascending priority (equal priorities in
// creation order).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>

#include "core/sys/kx_critical_section.h"

namespace kxm::util {

std::string DemangledTypeName(const char* mangled);

class cSingletonRegistry {
 public:
  using DestroyFn = std::function<void()>;

  static cSingletonRegistry* Instance();
  // Runs every destroy callback and destroys the registry; a later Instance builds a new one.
  static void DestroyAll();

  void Register(int priority, std::string type_name, DestroyFn destroy);
  // Type names per priority in registration order (diagnostics and tests).
  std::vector<std::pair<int, std::string>> Entries() const;

 private:
  cSingletonRegistry() = default;
  void RunAll();

  kx_coreutils_ns::KXCriticalSection m_lock{3000};
  std::map<int, std::vector<std::pair<std::string, DestroyFn>>> m_entries;
};

template <class T, int N>
class Singleton {
 public:
  virtual ~Singleton() = default;

  static T* Instance() {
    if (T* p = s_instance.load(std::memory_order_acquire)) return p;
    return Create();
  }
  // The published pointer, or nullptr before creation and after teardown.
  static T* Peek() { return s_instance.load(std::memory_order_acquire); }

 private:
  static T* Create() {
    for (;;) {
      int state = s_state.load(std::memory_order_acquire);
      if (state == 2) return s_instance.load(std::memory_order_acquire);
      if (state == 0 && s_state.compare_exchange_weak(state, 1, std::memory_order_acq_rel)) break;
      sched_yield();
    }
    T* created = nullptr;
    try {
      created = new T();
      cSingletonRegistry::Instance()->Register(N, DemangledTypeName(typeid(T).name()), [] {
        delete s_instance.exchange(nullptr, std::memory_order_acq_rel);
      });
    } catch (...) {
      delete created;
      s_state.store(0, std::memory_order_release);
      throw;
    }
    s_instance.store(created, std::memory_order_release);
    s_state.store(2, std::memory_order_release);
    return created;
  }

  static inline std::atomic<T*> s_instance{nullptr};
  static inline std::atomic<int> s_state{0};
};

}  // namespace kxm::util
