// The timer heap: scheduling, cancelling and firing of the library's timers.
#include "messaging/timers/timer_queue_heap.h"

#include <new>

#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread.h"
#include "messaging/timers/timer_event_handler.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::util {

using kx_coreutils_ns::CriticalSectionLock;

namespace {
// Below 2^30 entries, doubling a capacity and computing child slots (2 * slot + 2) both stay
// within int32_t.
constexpr int32_t kMaxCapacity = 1 << 30;  // element counts from here on are refused

// Both arrays for capacity entries, or false with neither allocated.
bool AllocateArrays(int32_t capacity, TimerNode**& heap, int32_t*& slots) {
  if (capacity < 0 || capacity >= kMaxCapacity) return false;
  heap = new (std::nothrow) TimerNode*[capacity];
  slots = new (std::nothrow) int32_t[capacity];
  // If just one allocation succeeded it is freed here; delete[] on the null one does nothing.
  if (heap == nullptr || slots == nullptr) {
    delete[] heap;
    delete[] slots;
    heap = nullptr;
    slots = nullptr;
    return false;
  }
  return true;
}
}  // namespace

cTimerQueueHeap::cTimerQueueHeap(int32_t capacity, TimerClock clock) : m_clock(clock) {
  if (!AllocateArrays(capacity, m_heap, m_slots)) {
    // The heap stays usable at capacity 0: the first CreateTimer finds no free node and GrowHeap
    // starts again from one entry.
    KXM_LOG(0, 10120154,
            "cTimerQueueHeap::cTimerQueueHeap() - Failed to preallocate %d nodes in timer queue.",
            capacity);
    return;
  }
  m_capacity = capacity;
  for (int32_t id = 0; id < capacity; ++id) {
    m_heap[id] = nullptr;
    m_slots[id] = -1;
    // A node's id is its index in m_slots, and the pool is filled in id order, so the first timers
    // get 0, 1, 2. A slot of -1 means not scheduled.
    m_free.push_back(new TimerNode(id));
  }
}

cTimerQueueHeap::~cTimerQueueHeap() {
  CriticalSectionLock lock(m_lock);
  // A node is either in the created list or in the free pool, so the two loops delete each one
  // once. Handlers that outlive the heap lose their pointers here, otherwise their destructors
  // would call DestroyTimer on a dead heap. The pointers are cleared again after Stop because an
  // override need not do it.
  while (TimerNode* node = m_createdHead) {
    m_createdHead = node->m_next;
    if (node->m_handler != nullptr) {
      node->m_handler->Stop();
      node->m_handler->m_node = nullptr;
      node->m_handler->m_nodeHeap = nullptr;
    }
    delete node;
  }
  delete[] m_heap;
  delete[] m_slots;
  for (TimerNode* node : m_free) delete node;
  m_free.clear();
}

uint64_t cTimerQueueHeap::Remaining(const TimerNode* node, uint32_t now) const {
  // The 32-bit subtraction stays right across a clock wrap: start 0xFFFFFFF5 and now 49 give 60
  // elapsed, so an interval of 100 has 40 left. Elapsed cannot exceed 2^32 - 1, so an interval
  // must fit in 32 bits to come due.
  const uint64_t elapsed = static_cast<uint32_t>(now - static_cast<uint32_t>(node->m_start));
  // Overdue timers are held at 0; the unsigned difference would otherwise turn into a huge
  // remaining time.
  return node->m_interval > elapsed ? node->m_interval - elapsed : 0;
}

bool cTimerQueueHeap::IsEarlier(const TimerNode* a, const TimerNode* b, uint32_t now) const {
  const uint64_t ra = Remaining(a, now);
  const uint64_t rb = Remaining(b, now);
  if (ra != rb) return ra < rb;
  // Overdue timers all tie at 0, so the start value decides: of two started at 1000 and 1005, the
  // first goes ahead.
  return a->m_start < b->m_start;
}

// Moves a hole up from the given slot and writes the node once, where it ends. The slot may be
// m_count, one past the last entry, for an insertion; the caller then raises m_count. With 10 left
// at slot 0 and 20 at slot 1, a node with 5 entering at slot 4 pushes both down and lands at 0. On
// -1 the node was not placed.
int32_t cTimerQueueHeap::Reheap_Up(TimerNode* node, uint32_t now, int32_t slot) {
  while (slot > 0) {
    const int32_t parent = (slot - 1) / 2;
    TimerNode* up = m_heap[parent];
    if (up == nullptr) {
      KXM_LOG(0, 10120167, "cTimerQueueHeap::Reheap_Up() - Attempted to reheap a Null node!");
      return -1;
    }
    if (!IsEarlier(node, up, now)) break;
    m_heap[slot] = up;
    m_slots[up->m_timerId] = slot;
    slot = parent;
  }
  m_heap[slot] = node;
  m_slots[node->m_timerId] = slot;
  return slot;
}

// The mirror of Reheap_Up: the hole sinks while a child is due earlier than the node. Children are
// bounded by m_count, so a removal must lower the count first.
int32_t cTimerQueueHeap::Reheap_Down(TimerNode* node, uint32_t now, int32_t slot) {
  int32_t child = 2 * slot + 1;
  while (child < m_count) {
    const bool hasRight = child + 1 < m_count;
    if (m_heap[child] == nullptr || (hasRight && m_heap[child + 1] == nullptr)) {
      KXM_LOG(0, 10120168, "cTimerQueueHeap::Reheap_Down() - Attempted to reheap a Null node!");
      return -1;
    }
    // The earlier child has to move up; the other one would end up above a sibling that is due
    // before it.
    if (hasRight && IsEarlier(m_heap[child + 1], m_heap[child], now)) ++child;
    if (!IsEarlier(m_heap[child], node, now)) break;
    m_heap[slot] = m_heap[child];
    m_slots[m_heap[slot]->m_timerId] = slot;
    slot = child;
    child = 2 * slot + 1;
  }
  m_heap[slot] = node;
  m_slots[node->m_timerId] = slot;
  return slot;
}

TimerNode* cTimerQueueHeap::RemoveNodeFromHeap(int32_t slot, uint32_t now) {
  TimerNode* node = m_heap[slot];
  if (node == nullptr) {
    KXM_LOG(0, 10120169,
            "cTimerQueueHeap::RemoveNodeFromHeap() - Removed a NULL node from the timer queue at "
            "slot %d!",
            slot);
    return nullptr;
  }
  // With the count lowered first, m_count is the index of the last entry, which fills the hole.
  // Array entries from m_count on are stale and must not be read as scheduled timers.
  --m_count;
  m_slots[node->m_timerId] = -1;
  if (slot == m_count) return node;
  TimerNode* last = m_heap[m_count];
  const int32_t parent = slot > 0 ? (slot - 1) / 2 : 0;
  // The last entry may come from another branch and be due before the hole's parent. With
  // remaining times 1, 10, 2, 11, 12, 3, removing the 11 at slot 3 puts the 3 under the 10, so it
  // must go up to slot 1 instead of down.
  if (slot > 0 && IsEarlier(last, m_heap[parent], now)) {
    Reheap_Up(last, now, slot);
  } else {
    Reheap_Down(last, now, slot);
  }
  return node;
}

void cTimerQueueHeap::GrowHeap() {
  const int32_t oldCapacity = m_capacity;
  const int32_t newCapacity = oldCapacity > 0 ? oldCapacity * 2 : 1;
  TimerNode** heap = nullptr;
  int32_t* slots = nullptr;
  // Capacities from 2^29 on would double to a refused size. On failure the old arrays are
  // untouched, and TakeFreeNode reports the empty pool to its caller.
  if (oldCapacity >= kMaxCapacity / 2 || !AllocateArrays(newCapacity, heap, slots)) {
    KXM_LOG(0, 10120170,
            "cTimerQueueHeap::GrowHeap() - Attepted to increase timer queue size from %d nodes to "
            "%d nodes, but failed!",
            oldCapacity, newCapacity);
    return;
  }
  // Only the tables are copied; the nodes stay where they are, so the m_node pointers held by
  // handlers remain valid.
  for (int32_t i = 0; i < oldCapacity; ++i) {
    heap[i] = m_heap[i];
    slots[i] = m_slots[i];
  }
  delete[] m_heap;
  delete[] m_slots;
  m_heap = heap;
  m_slots = slots;
  for (int32_t id = oldCapacity; id < newCapacity; ++id) {
    m_heap[id] = nullptr;
    m_slots[id] = -1;
    TimerNode* node = new (std::nothrow) TimerNode(id);
    if (node == nullptr) {
      KXM_LOG(0, 10120170,
              "cTimerQueueHeap::GrowHeap() - Attepted to increase timer queue size from %d nodes "
              "to %d nodes, but failed!",
              oldCapacity, newCapacity);
      // The arrays already have the new size, so the ids left without a node still need defined
      // entries: CancelTimer looks up every id below m_capacity.
      for (int32_t rest = id + 1; rest < newCapacity; ++rest) {
        m_heap[rest] = nullptr;
        m_slots[rest] = -1;
      }
      break;
    }
    m_free.push_back(node);
  }
  m_capacity = newCapacity;
}

TimerNode* cTimerQueueHeap::TakeFreeNode() {
  if (m_free.empty()) GrowHeap();
  if (m_free.empty()) return nullptr;
  // Taken from the front and returned to the back, a freed id is reused after all others in the
  // pool. When 20000 ids run out, the pool grows to 40000 and id 20000 comes next.
  TimerNode* node = m_free.front();
  m_free.pop_front();
  return node;
}

// The node must be in the created list, since the count drops unconditionally.
void cTimerQueueHeap::UnlinkNode(TimerNode* node) {
  if (node->m_prev != nullptr) node->m_prev->m_next = node->m_next;
  if (node->m_next != nullptr) node->m_next->m_prev = node->m_prev;
  if (m_createdHead == node) m_createdHead = node->m_next;
  node->m_next = nullptr;
  node->m_prev = nullptr;
  --m_createdCount;
}

// Unlinks a created node and returns it to the back of the free pool.
void cTimerQueueHeap::ReleaseNode(TimerNode* node) {
  // The node must already be out of the heap array: resetting its slot below marks it unscheduled
  // but does not remove an entry.
  UnlinkNode(node);
  if (node->m_handler != nullptr) {
    node->m_handler->m_node = nullptr;
    node->m_handler->m_nodeHeap = nullptr;
  }
  node->m_handler = nullptr;
  node->m_repeat = 0;
  m_slots[node->m_timerId] = -1;
  m_free.push_back(node);
}

bool cTimerQueueHeap::CreateTimer(cTimerEventHandler* handler) {
  CriticalSectionLock lock(m_lock);
  if (handler == nullptr) {
    KXM_LOG(0, 10120162,
            "cTimerQueueHeap::CreateTimer() - Tried to create new timer, but the callback supplied "
            "was NULL!");
    return false;
  }
  // The handler must not have a node yet; a second one would replace its pointer while the first
  // stayed in the created list.
  TimerNode* node = TakeFreeNode();
  if (node == nullptr) {
    KXM_LOG(0, 10120163,
            "cTimerQueueHeap::CreateTimer() - Tried to create new timer, but could not create new "
            "node!");
    return false;
  }
  node->m_handler = handler;
  node->m_prev = nullptr;
  node->m_next = m_createdHead;
  if (m_createdHead != nullptr) m_createdHead->m_prev = node;
  m_createdHead = node;
  ++m_createdCount;
  handler->m_node = node;
  handler->m_nodeHeap = this;
  return true;
}

bool cTimerQueueHeap::RegisterTimer(cTimerEventHandler* handler, uint64_t interval, bool repeat,
                                    bool& becameEarliest) {
  CriticalSectionLock lock(m_lock);
  becameEarliest = false;
  if (handler == nullptr) {
    KXM_LOG(0, 10120165,
            "cTimerQueueHeap::RegisterTimer() - Tried to register new timer, but the callback "
            "supplied was NULL!");
    return false;
  }
  TimerNode* node = handler->m_node;
  if (node == nullptr) {
    KXM_LOG(0, 10120166,
            "cTimerQueueHeap::RegisterTimer() - Tried to register new timer, but could not create "
            "new node!");
    return false;
  }
  const uint32_t now = m_clock();
  node->m_repeat = repeat ? 1 : 0;
  node->m_interval = interval;
  node->m_start = now;
  // m_count is the first unused slot. There is room for it as long as the node is not already
  // scheduled, because each scheduled node has its own id below m_capacity.
  const int32_t slot = Reheap_Up(node, now, m_count);
  if (slot < 0) return false;
  ++m_count;
  becameEarliest = slot == 0;
  return true;
}

bool cTimerQueueHeap::CancelTimer(int32_t timerId, cTimerEventHandler* handler, bool& wasEarliest) {
  CriticalSectionLock lock(m_lock);
  wasEarliest = false;
  if (timerId < 0 || timerId >= m_capacity) {
    KXM_LOG(0, 10120157,
            "cTimerQueueHeap::CancelTimer() - Attempted to cancel an invalid timer ID %d. Current "
            "timer queue size: %d",
            timerId, m_capacity);
    return false;
  }
  // A firing node has already left the heap, so the slot lookup below would report it as not
  // scheduled. Clearing m_repeat is enough to keep HandleExpiredTimers from re-arming it, and
  // wasEarliest stays false as the root did not change.
  if (m_firing != nullptr && m_firing->m_timerId == timerId) {
    m_firing->m_repeat = 0;
    return true;
  }
  const int32_t slot = m_slots[timerId];
  // Not an error: a one-shot timer that has fired, or one already cancelled, has no slot.
  if (slot < 0) return false;
  TimerNode* node = m_heap[slot];
  if (node == nullptr || node->m_timerId != timerId) {
    KXM_LOG(0, 10120158,
            "cTimerQueueHeap::CancelTimer() - TimerID %d is not contained in the correct spot in "
            "the queue! The queue is corrupted!",
            timerId);
    return false;
  }
  // Ids are recycled, so an old id may now belong to another handler, whose timer must stay
  // scheduled.
  if (node->m_handler != handler) return false;
  if (RemoveNodeFromHeap(slot, m_clock()) == nullptr) {
    KXM_LOG(0, 10120159,
            "cTimerQueueHeap::CancelTimer() - Attempted to remove timerID %d from heap, but "
            "failed!",
            timerId);
    return false;
  }
  wasEarliest = slot == 0;
  return true;
}

void cTimerQueueHeap::DestroyTimer(cTimerEventHandler* handler) {
  CriticalSectionLock lock(m_lock);
  if (handler == nullptr) {
    KXM_LOG(0, 10120164, "cTimerQueueHeap::DestroyTimer() - the callback supplied was NULL!");
    return;
  }
  TimerNode* node = handler->m_node;
  if (node == nullptr) return;
  const int32_t slot = m_slots[node->m_timerId];
  if (slot >= 0) {
    if (slot < m_count) {
      RemoveNodeFromHeap(slot, m_clock());
    } else {
      KXM_LOG_LIMITED(15, 2, 10120178,
                      "Slot being removed: %d should be less than number of nodes in heap: %d.",
                      slot, m_count);
    }
  }
  // Tells HandleExpiredTimers, which may be waiting for this very callback to return, that the
  // node is no longer its to stop, re-arm or release.
  if (m_firing == node) m_firing = nullptr;
  ReleaseNode(node);
}

bool cTimerQueueHeap::GetEarliestTimeInQueue(uint64_t& remaining) {
  CriticalSectionLock lock(m_lock);
  if (m_count <= 0) return false;
  if (m_heap[0] == nullptr) {
    KXM_LOG(0, 10120155,
            "cTimerQueueHeap::GetEarliestTimeInQueue() - There are %d nodes in the queue, but the "
            "head node is NULL! The queue is corrupted!",
            m_count);
    return false;
  }
  remaining = Remaining(m_heap[0], m_clock());
  return true;
}

// Takes due timers off the root one by one, runs each callback with the lock released, then
// re-arms the node, releases it or leaves it unscheduled. The return value also counts due timers
// whose callback was skipped because the handler was inactive.
int cTimerQueueHeap::HandleExpiredTimers() {
  CriticalSectionLock lock(m_lock);
  uint32_t now = m_clock();
  int called = 0;
  while (m_count > 0) {
    TimerNode* head = m_heap[0];
    if (head == nullptr) {
      KXM_LOG(0, 10120156,
              "cTimerQueueHeap::HandleExpiredTimers() - There are %d nodes in the queue, but the "
              "head node is NULL! The queue is corrupted!",
              m_count);
      return 0;
    }
    // The root has the least time left, so if it is not due, no other timer is.
    if (Remaining(head, now) != 0) break;
    // Removed before the callback, so the heap is consistent when the callback or another thread
    // starts and cancels timers on it.
    TimerNode* node = RemoveNodeFromHeap(0, now);
    if (node == nullptr || node->m_handler == nullptr) {
      KXM_LOG(0, 10120156,
              "cTimerQueueHeap::HandleExpiredTimers() - There are %d nodes in the queue, but the "
              "head node is NULL! The queue is corrupted!",
              m_count);
      return 0;
    }
    m_firing = node;
    cTimerEventHandler* handler = node->m_handler;
    bool result = true;
    if (handler->m_active.load(std::memory_order_acquire)) {
      // Raised while the lock is still held: a canceller that gets the lock next finds the count
      // above zero and waits for the callback.
      handler->m_inCallback.fetch_add(1, std::memory_order_acq_rel);
      m_firingThread.store(kx_coreutils_ns::SysGetCurrentThreadId(), std::memory_order_release);
      // The callback may call Start or Cancel on this heap, and other threads must not be held up
      // while it runs.
      m_lock.Leave();
      // A Cancel can come in between the first check and here. The callback is then skipped, and
      // the result stays true so that the node is kept for a later Start.
      if (handler->m_active.load(std::memory_order_acquire)) result = handler->OnTimerEvent();
      m_lock.Enter();
      m_firingThread.store(0, std::memory_order_release);
      handler->m_inCallback.fetch_sub(1, std::memory_order_acq_rel);
    } else {
      node->m_repeat = 0;
    }
    ++called;
    // The handler may have destroyed its timer from inside the callback.
    const bool stillOwned = m_firing == node;
    if (stillOwned && !result) {
      // Called under the lock and before the release, while the node still belongs to this
      // handler.
      handler->Stop();
      node->m_repeat = 0;
    }
    m_firing = nullptr;
    if (stillOwned) {
      // Read again so that a repeat counts from the end of the callback: due at 100 ms with a
      // callback of 30 ms, the next expiry is at 230, not 200.
      const uint32_t after = m_clock();
      if (node->m_repeat != 0) {
        node->m_start = after;
        if (Reheap_Up(node, after, m_count) >= 0) ++m_count;
      } else if (!result) {
        // Only a false result gives the node back. A one-shot that returned true keeps its node
        // and stays active, so it needs a Cancel before Start schedules it again.
        ReleaseNode(node);
      }
    }
    // Gives threads waiting for the lock a chance to get in between two timers.
    m_lock.Leave();
    m_lock.Enter();
    // Timers that came due during the callback are fired in this same pass.
    now = m_clock();
  }
  m_lock.Leave();
  m_lock.Enter();
  CheckRoot(m_clock());
  return called;
}

// A diagnostic that changes nothing: it compares the root with its two children by time left and
// logs a child that is due sooner. Equal times are in order, and deeper levels are not looked at.
void cTimerQueueHeap::CheckRoot(uint32_t now) {
  if (m_count <= 0 || m_heap[0] == nullptr) return;
  const TimerNode* root = m_heap[0];
  const auto rootLeft = static_cast<long long>(Remaining(root, now));
  for (int32_t childSlot = 1; childSlot <= 2 && childSlot < m_count; ++childSlot) {
    const TimerNode* child = m_heap[childSlot];
    if (child == nullptr) continue;
    const auto childLeft = static_cast<long long>(Remaining(child, now));
    if (childLeft >= rootLeft) continue;
    if (childSlot == 1) {
      KXM_LOG_LIMITED_BURST(
          60, 10, 2, 10120176,
          "Left child node timeout is less than that of its parent!: parentID: %d, parentSlot: "
          "%d, parentTimeout: %lld, parentInterval: %lld, leftID: %d, leftSlot: %d, leftTimeout: "
          "%lld, leftInterval: %lld",
          root->m_timerId, 0, rootLeft, static_cast<long long>(root->m_interval), child->m_timerId,
          childSlot, childLeft, static_cast<long long>(child->m_interval));
    } else {
      KXM_LOG_LIMITED_BURST(
          60, 10, 2, 10120177,
          "Right child node timeout is less than that of its parent!: parentID: %d, parentSlot: "
          "%d, parentTimeout: %lld, parentInterval: %lld, rightID: %d, rightSlot: %d, "
          "rightTimeout: %lld, rightInterval: %lld",
          root->m_timerId, 0, rootLeft, static_cast<long long>(root->m_interval), child->m_timerId,
          childSlot, childLeft, static_cast<long long>(child->m_interval));
    }
  }
}

void cTimerQueueHeap::ChangePoolForAll() {
  CriticalSectionLock lock(m_lock);
  // The lock is held for the whole walk, so the list cannot change under it from another thread.
  // Unscheduled timers are in this list too.
  for (TimerNode* node = m_createdHead; node != nullptr; node = node->m_next) {
    if (node->m_handler != nullptr) node->m_handler->ChangePool();
  }
}

int32_t cTimerQueueHeap::Capacity() const {
  CriticalSectionLock lock(m_lock);
  return m_capacity;
}

// Scheduled timers only: one whose callback is running has left the heap and is missing here, but
// CreatedCount still includes it.
int32_t cTimerQueueHeap::Count() const {
  CriticalSectionLock lock(m_lock);
  return m_count;
}

int32_t cTimerQueueHeap::CreatedCount() const {
  CriticalSectionLock lock(m_lock);
  return m_createdCount;
}

}  // namespace kxm::util
