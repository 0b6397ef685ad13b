#include "messaging/transport/sys/singleton.h"

#include <cxxabi.h>

#include "core/critical_section_lock.h"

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
  kx_coreutils_ns::CriticalSectionLock guard(m_lock);
  for (auto& [priority, list] : m_entries)
    for (auto& entry : list) entry.second();  // an empty callback throws bad_function_call
}

void cSingletonRegistry::DestroyAll() {
  cSingletonRegistry* r = g_registry.exchange(nullptr, std::memory_order_acq_rel);
  if (!r) return;
  r->RunAll();
  delete r;
  g_registry_state.store(0, std::memory_order_release);
}

}  // namespace kxm::util
