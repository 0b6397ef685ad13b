// cTimerEventHandler: the base of every library timer (started and cancelled here, fired by the
// timer manager's heap), and cTimerManager: the singleton thread that sleeps until the earliest
// timer is due and lets the heap fire what is due.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sys/sys_thread_condition.h"
#include "core/sys/thread_object.h"
#include "messaging/timers/timer_queue_heap.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::util {

class cTimerEventHandler {
 public:
  cTimerEventHandler() = default;
  cTimerEventHandler(const cTimerEventHandler&) = delete;
  cTimerEventHandler& operator=(const cTimerEventHandler&) = delete;
  virtual ~cTimerEventHandler();

  // The heap has taken the node back: the timer is inactive.
  virtual void Stop();
  // Called at each expiry outside the heap lock; false lets the heap take the node back.
  virtual bool OnTimerEvent() = 0;
  // Called for every created timer after a daemon reconnect.
  virtual bool ChangePool() { return false; }

  // Schedules the timer on the manager's heap; an active timer keeps its schedule.
  bool Start(uint32_t intervalMs, bool repeat);
  // Unschedules the timer and waits for a running callback unless called from inside it.
  bool Cancel();

  bool IsActive() const { return m_active.load(std::memory_order_acquire); }
  TimerNode* Node() const { return m_node; }

 protected:
  // The heap used by Start and Cancel; the manager's, or a test's.
  explicit cTimerEventHandler(cTimerQueueHeap* heap) : m_ownHeap(heap) {}
  cTimerQueueHeap* Heap() const;

 private:
  friend class cTimerQueueHeap;

  TimerNode* m_node = nullptr;
  cTimerQueueHeap* m_nodeHeap = nullptr;  // the heap that gave the node
  cTimerQueueHeap* m_ownHeap = nullptr;
  std::atomic<bool> m_active{false};
  std::atomic<int32_t> m_inCallback{0};
};

class cTimerManager : public kx_coreutils_ns::ThreadObject, public Singleton<cTimerManager, 8> {
 public:
  ~cTimerManager() override;

  // Starts the manager's thread ("cTimerManager") when it is not running.
  bool StartThread();
  // Ends the manager's thread and waits for it, a callback it runs included: no timer fires
  // until StartThread. Not from a timer callback.
  void StopThread();
  cTimerQueueHeap& Heap() { return m_heap; }
  void Wake() { m_wake.Signal(); }
  bool IsManagerThread() const;

 protected:
  uint32_t Run(void* runArgument) override;

 private:
  friend class Singleton<cTimerManager, 8>;
  cTimerManager();

  cTimerQueueHeap m_heap{cTimerQueueHeap::kManagerCapacity};
  kx_coreutils_ns::SYSThreadCondition m_wake{false};
};

}  // namespace kxm::util
