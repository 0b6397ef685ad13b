// BriskoUpdater: opens the process-wide collection of a name for writing, creating it when it
// does not exist yet. At commit (and at destruction) its holder joins the process-wide registry
// of that collection type, which keeps the collection alive until the process exits; when the
// name is registered already, the updater's own holder is released instead.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "config/mm_shared_pointer_block.h"

namespace BriskoNS {

class RuntimeBriskoEnumCollection;

// The committed holders of one collection type, by name. Released at process exit.
template <class C>
class BriskoUpdaterRegistry {
 public:
  using Holder = kx_core_ns::MMSharedPointerBlock<C>;

  // True when the holder joined the registry; false when the name was registered already.
  static bool Insert(const std::string& name, Holder* holder) {
    Registry& r = Get();
    {
      std::lock_guard<std::mutex> guard(r.lock);
      if (!r.holders.emplace(name, holder).second) return false;
    }
    std::call_once(r.exitOnce, [] { std::atexit(&ReleaseAll); });
    return true;
  }

  // Releases and deletes every registered holder (at exit).
  static void ReleaseAll() {
    Registry& r = Get();
    std::map<std::string, Holder*> holders;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      holders.swap(r.holders);
    }
    for (auto& entry : holders) kx_core_ns::ReleaseAndDelete(entry.second);
  }

 private:
  struct Registry {
    std::mutex lock;
    std::map<std::string, Holder*> holders;
    std::once_flag exitOnce;
  };
  static Registry& Get() {
    static Registry* registry = new Registry;  // outlives the exit-time release
    return *registry;
  }
};

// A new holder of the collection of that name; std::bad_alloc "bad allocation" on failure.
template <class C>
kx_core_ns::MMSharedPointerBlock<C>* NewCollectionHolder(const char* name) {
  try {
    return new kx_core_ns::MMSharedPointerBlock<C>(name);
  } catch (const std::bad_alloc&) {
    throw kx_core_ns::BadAllocation();
  }
}

template <class C = RuntimeBriskoEnumCollection>
class BriskoUpdater {
 public:
  using Holder = kx_core_ns::MMSharedPointerBlock<C>;

  // std::invalid_argument "Invalid name passed to BriskoUpdater c-tor()" for a null or empty name.
  explicit BriskoUpdater(const char* name) {
    if (name == nullptr || name[0] == '\0')
      throw std::invalid_argument("Invalid name passed to BriskoUpdater c-tor()");
    m_name = name;
    m_holder = NewCollectionHolder<C>(name);
  }
  explicit BriskoUpdater(const std::string& name) : BriskoUpdater(name.c_str()) {}
  BriskoUpdater(const BriskoUpdater&) = delete;
  BriskoUpdater& operator=(const BriskoUpdater&) = delete;
  ~BriskoUpdater() { Commit(); }

  // The collection; null once committed.
  C* Collection() const { return m_holder != nullptr ? m_holder->Instance() : nullptr; }

  // The name of the entry at a position of the collection; std::out_of_range
  // "index out of range" beyond its entries or once committed.
  std::string NameAt(size_t index) const {
    C* c = Collection();
    if (c == nullptr) throw std::out_of_range("index out of range");
    return c->NameAt(index);
  }

  void Commit() {
    if (m_holder == nullptr) return;
    Holder* holder = m_holder;
    m_holder = nullptr;
    if (!BriskoUpdaterRegistry<C>::Insert(m_name, holder)) kx_core_ns::ReleaseAndDelete(holder);
  }

  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  Holder* m_holder = nullptr;
};

}  // namespace BriskoNS
