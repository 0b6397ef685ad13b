// The registry of the library's singletons and their teardown.
#include "messaging/transport/sys/singleton.h"

#include <cxxabi.h>

#include "core/sys/critical_section_lock.h"

#include <cstdlib>
#include <memory>

namespace kxm::util {
namespace {

std::atomic<cSingletonRegistry*> g_registry{nullptr};
std::atomic<int> g_registry_state{0};

}  // namespace

std::string DemangledTypeName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

cSingletonRegistry* cSingletonRegistry::Instance() {
  if (auto* r = g_registry.load(std::memory_order_acquire)) return r;
  for (;;) {
    int state = g_registry_state.load(std::memory_order_acquire);
    if (state == 2) {
      if (auto* r = g_registry.load(std::memory_order_acquire)) return r;
    } else if (state == 0 &&
               g_registry_state.compare_exchange_weak(state, 1, std::memory_order_acq_rel)) {
      auto* r = new cSingletonRegistry();
      g_registry.store(r, std::memory_order_release);
      g_registry_state.store(2, std::memory_order_release);
      return r;
    }
    sched_yield();
  }
}

void cSingletonRegistry::Register(int priority, std::string type_name, DestroyFn destroy) {
  kx_coreutils_ns::CriticalSectionLock guard(m_lock);
  m_entries[priority].emplace_back(std::move(type_name), std::move(destroy));
}

std::vector<std::pair<int, std::string>> cSingletonRegistry::Entries() const {
  kx_coreutils_ns::CriticalSectionLock guard(m_lock);
  std::vector<std::pair<int, std::string>> out;
  for (const auto& [priority, list] : m_entries)
    for (const auto& entry : list) out.emplace_back(priority, entry.first);
  return out;
}

void cSingletonRegistry::RunAll() {
  // One entry at a time, lowest priority first, each callback run outside the lock: a callback
  // that creates a singleton (on its own thread or on a thread it waits for) registers it here,
  // and it is destroyed in its turn.
  for (;;) {
    DestroyFn destroy;
    {
      kx_coreutils_ns::CriticalSectionLock guard(m_lock);
      while (!m_entries.empty() && m_entries.begin()->second.empty())
        m_entries.erase(m_entries.begin());
      if (m_entries.empty()) return;
      auto& list = m_entries.begin()->second;
      destroy = std::move(list.front().second);
      list.erase(list.begin());
    }
    destroy();  // an empty callback throws bad_function_call
  }
}

void cSingletonRegistry::DestroyAll() {
  // The registry stays published while the callbacks run, so that a singleton first requested
  // by one of them finds it instead of waiting for a registry that is never built.
  cSingletonRegistry* r = g_registry.load(std::memory_order_acquire);
  if (!r) return;
  r->RunAll();
  g_registry.store(nullptr, std::memory_order_release);
  delete r;
  g_registry_state.store(0, std::memory_order_release);
}

}  // namespace kxm::util
