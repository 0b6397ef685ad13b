// Intrusive lock-free stack and the object pool built on it: the logger's message queue and the
// pool of reusable log items.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace kx_coreutils_ns {

// Link word of an object that can lie in a LocklessStack.
struct LocklessLink {
  LocklessLink* m_pNextLink = nullptr;
};

namespace detail {

// Treiber stack. The head packs a 16-bit modification tag above the 48-bit node address, so a
// pop that raced with a pop and re-push of the same node fails its compare-exchange (no ABA).
class LocklessStackBase {
 public:
  LocklessStackBase() = default;
  LocklessStackBase(const LocklessStackBase&) = delete;
  LocklessStackBase& operator=(const LocklessStackBase&) = delete;

  // Returns the count this push made (each push sees its own value).
  std::size_t PushNode(LocklessLink* node) noexcept {
    std::uint64_t old = m_head.load(std::memory_order_relaxed);
    do {
      Link(node).store(Address(old), std::memory_order_relaxed);
    } while (!m_head.compare_exchange_weak(old, Pack(node, Tag(old) + 1), std::memory_order_release,
                                           std::memory_order_relaxed));
    // Sequentially consistent: the logger's wake-up pairs this count with a flag of its own.
    std::size_t count = m_count.fetch_add(1, std::memory_order_seq_cst) + 1;
    m_visibleHead.store(node, std::memory_order_relaxed);
    return count;
  }

  // Pushes n nodes in one exchange (nodes[0] on top); returns the count it made.
  template <class Node>
  std::size_t PushNodes(Node* const* nodes, std::size_t n) noexcept {
    if (n == 0) return Count();
    for (std::size_t i = 0; i + 1 < n; ++i)
      Link(nodes[i]).store(nodes[i + 1], std::memory_order_relaxed);
    LocklessLink* first = nodes[0];
    LocklessLink* last = nodes[n - 1];
    std::uint64_t old = m_head.load(std::memory_order_relaxed);
    do {
      Link(last).store(Address(old), std::memory_order_relaxed);
    } while (!m_head.compare_exchange_weak(old, Pack(first, Tag(old) + 1),
                                           std::memory_order_release, std::memory_order_relaxed));
    std::size_t count = m_count.fetch_add(n, std::memory_order_seq_cst) + n;
    m_visibleHead.store(first, std::memory_order_relaxed);
    return count;
  }

  // The caller must keep popped-and-freed nodes from being unmapped while a pop may still read
  // them (the pool below defers such frees).
  LocklessLink* PopNode() noexcept {
    std::uint64_t old = m_head.load(std::memory_order_acquire);
    for (;;) {
      LocklessLink* node = Address(old);
      if (node == nullptr) return nullptr;
      // The node may be popped by another thread meanwhile; the tag then fails the exchange.
      LocklessLink* next = Link(node).load(std::memory_order_relaxed);
      if (m_head.compare_exchange_weak(old, Pack(next, Tag(old) + 1), std::memory_order_acquire,
                                       std::memory_order_acquire)) {
        m_count.fetch_sub(1, std::memory_order_relaxed);
        m_visibleHead.store(next, std::memory_order_relaxed);
        Link(node).store(nullptr, std::memory_order_relaxed);
        return node;
      }
    }
  }

  // Detaches every node in one step; returns them newest first, linked through m_pNextLink.
  LocklessLink* TakeAllNodes() noexcept {
    std::uint64_t old = m_head.load(std::memory_order_relaxed);
    while (!m_head.compare_exchange_weak(old, Pack(nullptr, Tag(old) + 1),
                                         std::memory_order_acquire, std::memory_order_relaxed)) {
    }
    LocklessLink* first = Address(old);
    m_visibleHead.store(nullptr, std::memory_order_relaxed);
    std::size_t n = 0;
    for (LocklessLink* p = first; p != nullptr; p = p->m_pNextLink) ++n;
    m_count.fetch_sub(n, std::memory_order_relaxed);
    return first;
  }

  std::size_t Count() const noexcept { return m_count.load(std::memory_order_relaxed); }
  bool Empty() const noexcept { return Address(m_head.load(std::memory_order_acquire)) == nullptr; }

 private:
  static_assert(sizeof(void*) == 8, "the tagged head needs 64-bit addresses");
  // A popper may read a link word that its node's new owner writes: both go through atomics.
  static std::atomic_ref<LocklessLink*> Link(LocklessLink* node) noexcept {
    return std::atomic_ref<LocklessLink*>(node->m_pNextLink);
  }
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << 48) - 1;
  static LocklessLink* Address(std::uint64_t v) noexcept {
    return reinterpret_cast<LocklessLink*>(v & kAddressMask);
  }
  static std::uint64_t Tag(std::uint64_t v) noexcept { return v >> 48; }
  static std::uint64_t Pack(LocklessLink* p, std::uint64_t tag) noexcept {
    return (reinterpret_cast<std::uint64_t>(p) & kAddressMask) | (tag << 48);
  }

  std::atomic<std::uint64_t> m_head{0};
  std::atomic<std::size_t> m_count{0};
  // An untagged copy of the head, kept only so that leak checkers, which do not see through the
  // tag, find the nodes of a stack that lives until the process ends.
  std::atomic<LocklessLink*> m_visibleHead{nullptr};
};

}  // namespace detail

// Stack of T (T derives from LocklessLink). Destroying it deletes the nodes still in it.
template <class T>
class LocklessStack : public detail::LocklessStackBase {
 public:
  ~LocklessStack() { DeleteList(TakeAll()); }
  std::size_t Push(T* item) noexcept { return PushNode(item); }
  std::size_t PushAll(T* const* items, std::size_t n) noexcept { return PushNodes(items, n); }
  T* Pop() noexcept { return static_cast<T*>(PopNode()); }
  T* TakeAll() noexcept { return static_cast<T*>(TakeAllNodes()); }
  static T* Next(T* item) noexcept { return static_cast<T*>(item->m_pNextLink); }
  static void DeleteList(T* list) noexcept {
    while (list != nullptr) {
      T* next = Next(list);
      delete list;
      list = next;
    }
  }
};

namespace detail {

// Counts pops in progress so that objects freed beyond the pool's limit are deleted only when no
// pop can still be reading their link word.
class LocklessStackBasedPoolBase {
 protected:
  struct PopGuard {
    explicit PopGuard(std::atomic<int>& n) : m_n(n) { m_n.fetch_add(1, std::memory_order_seq_cst); }
    ~PopGuard() { m_n.fetch_sub(1, std::memory_order_seq_cst); }
    std::atomic<int>& m_n;
  };
  std::atomic<int> m_poppers{0};
};

}  // namespace detail

// Pool of reusable T. Acquire pops a free object (or allocates one) and hands it with the caller's
// values to Reset::operator()(T&, args...); Release keeps at most maxFree objects.
template <class T, class Reset>
class LocklessStackBasedPoolWithResetableObjects : detail::LocklessStackBasedPoolBase {
 public:
  explicit LocklessStackBasedPoolWithResetableObjects(std::size_t maxFree) : m_maxFree(maxFree) {}
  ~LocklessStackBasedPoolWithResetableObjects() = default;  // the stacks delete their objects

  // Adds n fresh objects made by make() to the free stack.
  template <class Make>
  void Preallocate(std::size_t n, Make make) {
    for (std::size_t i = 0; i < n; ++i) m_free.Push(make());
  }

  // Null when no object can be allocated or reset for lack of memory.
  template <class... Args>
  T* Acquire(Args&&... args) {
    T* obj = nullptr;
    // An empty stack is seen with one plain load: a flood that has used up the free objects
    // then pays for no guarded pop.
    if (!m_free.Empty()) {
      PopGuard guard(m_poppers);
      obj = m_free.Pop();
    }
    if (obj == nullptr) {
      obj = new (std::nothrow) T();
      if (obj == nullptr) return nullptr;
    }
    try {
      Reset()(*obj, std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
      delete obj;
      return nullptr;
    }
    return obj;
  }

  void Release(T* obj) noexcept {
    if (obj == nullptr) return;
    if (m_free.Count() < m_maxFree) {
      m_free.Push(obj);
      return;
    }
    m_retired.Push(obj);
    DeleteRetired();
  }

  // Releases n objects (none null) as Release does, with one exchange for those kept and one
  // for those deleted: the writer of a batch pays per batch, not per object.
  void ReleaseAll(T* const* objs, std::size_t n) noexcept {
    const std::size_t count = m_free.Count();
    const std::size_t room = count < m_maxFree ? std::min(n, m_maxFree - count) : 0;
    m_free.PushAll(objs, room);
    if (room == n) return;
    m_retired.PushAll(objs + room, n - room);
    DeleteRetired();
  }

  std::size_t FreeCount() const noexcept { return m_free.Count(); }

 private:
  // Deletes the retired objects when no pop is in progress (one may still read a link word of
  // an object it saw on top); otherwise leaves them for a later release.
  void DeleteRetired() noexcept {
    T* list = m_retired.TakeAll();
    if (m_poppers.load(std::memory_order_seq_cst) == 0) {
      LocklessStack<T>::DeleteList(list);
      return;
    }
    while (list != nullptr) {
      T* next = LocklessStack<T>::Next(list);
      m_retired.Push(list);
      list = next;
    }
  }

  const std::size_t m_maxFree;
  LocklessStack<T> m_free;
  LocklessStack<T> m_retired;
};

}  // namespace kx_coreutils_ns
