// Per-thread storage: each thread gets its own lazily created item of a type, deleted through
// the slot's deleter when the thread ends. One process-wide slot per item type.
#pragma once

#include <boost/thread/tss.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace NTLSStorage {
namespace detail {

class TLSItemDeleterBase {
 public:
  virtual ~TLSItemDeleterBase() = default;
  virtual void DeleteItem(void* item) const = 0;
};

// Remembers that the calling thread holds an item of a slot, so that threads started by
// SysThreadCreate release their items before they count as ended.
void RegisterCurrentThreadItem(void (*release)());
// Releases every item the calling thread holds (run at the end of our thread entry).
void ReleaseCurrentThreadItems();

}  // namespace detail

template <class T>
class TLSItemBasicDeleter : public detail::TLSItemDeleterBase {
 public:
  void DeleteItem(void* item) const override { delete static_cast<T*>(item); }
};

// The slot of item type T. Created once on first use and kept for the life of the process
// (threads may end during static destruction).
template <class T, class Deleter = TLSItemBasicDeleter<T>>
class TLSSlot {
 public:
  static TLSSlot& Instance() {
    static TLSSlot* slot = new TLSSlot;
    return *slot;
  }

  // The calling thread's item, null when it has none.
  T* Get() const { return m_pointer.get(); }

  // Gives the calling thread's item, creating it when missing: the new item is passed to init
  // (bool init(T&)); a refused or failed creation returns false and stores nothing.
  template <class Init>
  bool GetOrCreate(T*& item, Init&& init) {
    T* current = m_pointer.get();
    if (current != nullptr) {
      item = current;
      return true;
    }
    T* created = new (std::nothrow) T();
    if (created == nullptr) {
      return false;
    }
    if (!init(*created)) {
      m_deleter->DeleteItem(created);
      return false;
    }
    m_pointer.reset(created);
    detail::RegisterCurrentThreadItem(&ReleaseCurrentThreadItem);
    item = created;
    return true;
  }

  // Deletes the calling thread's item now.
  void Reset() { m_pointer.reset(); }

 private:
  TLSSlot() : m_deleter(std::make_shared<Deleter>()), m_pointer(&Cleanup) {}

  static void Cleanup(T* item) { Instance().m_deleter->DeleteItem(item); }
  static void ReleaseCurrentThreadItem() { Instance().m_pointer.reset(); }

  std::shared_ptr<const detail::TLSItemDeleterBase> m_deleter;
  boost::thread_specific_ptr<T> m_pointer;
};

}  // namespace NTLSStorage

namespace kx_coreutils_ns {

// The calling thread's receive time stamp (0 when created); null when creation failed.
uint64_t* GetThreadReceiveTimestamp();

}  // namespace kx_coreutils_ns
