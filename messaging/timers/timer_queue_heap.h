// cTimerQueueHeap: every timer of the process in one binary min-heap ordered by the time left
// until each is due. Nodes are preallocated per timer id and recycled, so creating, scheduling
// and firing a timer allocates nothing; the heap doubles when it runs out of ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/sys/kx_critical_section.h"
#include "messaging/timers/timer_clock.h"

namespace kxm::util {

class cTimerEventHandler;

struct TimerNode {
  explicit TimerNode(int32_t id) : m_timerId(id) {}

  uint64_t m_start = 0;  // clock value (32 bits) when last scheduled
  uint64_t m_interval = 0;
  int32_t m_timerId;  // fixed for the node's life: its index in the slot table
  int32_t m_repeat = 0;
  cTimerEventHandler* m_handler = nullptr;
  TimerNode* m_next = nullptr;  // created list
  TimerNode* m_prev = nullptr;
};

class cTimerQueueHeap {
 public:
  static constexpr int32_t kManagerCapacity = 20000;

  explicit cTimerQueueHeap(int32_t capacity, TimerClock clock = &TimeGetTime);
  cTimerQueueHeap(const cTimerQueueHeap&) = delete;
  cTimerQueueHeap& operator=(const cTimerQueueHeap&) = delete;
  virtual ~cTimerQueueHeap();

  // Gives the handler a node of its own (created, not scheduled).
  [[nodiscard]] bool CreateTimer(cTimerEventHandler* handler);
  // Schedules the handler's node; becameEarliest tells whether it is now due first.
  [[nodiscard]] bool RegisterTimer(cTimerEventHandler* handler, uint64_t interval, bool repeat,
                                   bool& becameEarliest);
  // Unschedules the node of that id when it belongs to the handler; inside the node's own
  // callback it only stops the re-arming.
  [[nodiscard]] bool CancelTimer(int32_t timerId, cTimerEventHandler* handler, bool& wasEarliest);
  // Returns the handler's node to the free pool without calling the handler.
  void DestroyTimer(cTimerEventHandler* handler);
  // Remaining milliseconds of the earliest timer; false when none is scheduled.
  [[nodiscard]] bool GetEarliestTimeInQueue(uint64_t& remaining);
  // Calls the handlers of every due timer (timer manager thread only); returns how many.
  int HandleExpiredTimers();
  // Lets every created timer follow a new pool after a daemon reconnect.
  void ChangePoolForAll();

  // The thread running HandleExpiredTimers while a callback runs, else 0.
  uint32_t FiringThread() const { return m_firingThread.load(std::memory_order_acquire); }
  int32_t Capacity() const;
  int32_t Count() const;
  int32_t CreatedCount() const;

 private:
  uint64_t Remaining(const TimerNode* node, uint32_t now) const;
  bool IsEarlier(const TimerNode* a, const TimerNode* b, uint32_t now) const;
  int32_t Reheap_Up(TimerNode* node, uint32_t now, int32_t slot);
  int32_t Reheap_Down(TimerNode* node, uint32_t now, int32_t slot);
  TimerNode* RemoveNodeFromHeap(int32_t slot, uint32_t now);
  TimerNode* TakeFreeNode();
  void GrowHeap();
  void UnlinkNode(TimerNode* node);
  void ReleaseNode(TimerNode* node);
  void CheckRoot(uint32_t now);

  TimerNode** m_heap = nullptr;
  int32_t* m_slots = nullptr;
  TimerNode* m_createdHead = nullptr;
  int32_t m_createdCount = 0;
  int32_t m_count = 0;
  int32_t m_capacity = 0;
  TimerNode* m_firing = nullptr;
  kx_coreutils_ns::KXCriticalSection m_lock{3000};
  std::deque<TimerNode*> m_free;
  TimerClock m_clock;
  std::atomic<uint32_t> m_firingThread{0};
};

}  // namespace kxm::util
