// IPC timers: a timer that expires on the timer manager's thread but runs its callback elsewhere.
// The callback is a task in the shared-memory pool; each expiry turns it into a task handle that
// is queued to the thread that runs it. cTimer queues to a receiver-side target.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "messaging/timers/timer_event_handler.h"
#include "messaging/transport/pool/execution_request.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::ipc {

class cIPCTimer : public kxm::util::cTimerEventHandler {
 public:
  static constexpr uint32_t kNoInterval = 0xFFFFFFFF;

  explicit cIPCTimer(std::shared_ptr<cExecutionRequestManager> manager);
  ~cIPCTimer() override;

  // Gives the timer its task, disarmed until the timer is armed.
  template <class T, void (T::*F)()>
  bool Create(T* object) {
    sIPCMessagePtr task;
    if (!m_manager || !m_manager->CreateCallable<T, F>(task, object)) {
      KXM_LOG(0, 10118600, "Failed to setup executable task in cIPCTimer::Create");
      return false;
    }
    if (TaskRef().Transfer(task)) return true;
    m_manager->FreeTask(task);
    return false;
  }

  void Stop() override;
  // Called at each expiry that is not skipped; true keeps the timer.
  virtual bool OnTimerExpired() = 0;

  // True when the previous callback is still running (this expiry is then skipped).
  bool IsSlowTimerCallback();
  // Arms the task and schedules the timer; interval 0 without repeat expires at once here.
  bool Arm(uint32_t intervalMs, bool repeat);
  // Disarms the task (handles already queued become stale) and unschedules the timer.
  bool CancelTask();
  // Disarms the task and drops the timer's use of it.
  void ReleaseTask();
  // Moves the task into the new manager's pool, keeping its arm state and generation.
  bool CloneExecutionRequest(std::shared_ptr<cExecutionRequestManager> manager);

  uint32_t Interval() const { return m_interval.load(std::memory_order_relaxed); }
  // The task's running count; 0 when there is no task.
  uint16_t RunningCount();

 protected:
  SharedHandleRef TaskRef() { return SharedHandleRef(m_taskSlot); }
  ExecutionRequestPtr AttachTask() { return ExecutionRequestPtr(m_pool, TaskRef()); }

  // The reset gate lets one reset or cancel in at a time; true when this caller is alone in it.
  bool EnterGate() { return m_resetGate.fetch_add(1, std::memory_order_acq_rel) == 0; }
  void LeaveGate() { m_resetGate.fetch_sub(1, std::memory_order_acq_rel); }

  std::shared_ptr<cExecutionRequestManager> m_manager;
  MMSharedPoolPtr m_pool;
  std::atomic<uint32_t> m_interval{0};
  std::atomic<uint32_t> m_intervalBeingSet{kNoInterval};

 private:
  alignas(8) uint8_t m_taskSlot[8];
  std::atomic<int32_t> m_resetGate{0};
};

}  // namespace kxm::ipc

namespace kxm::client {

// The receiver-side owner of cTimers: where their task handles go and which thread runs them.
class cTimerTarget {
 public:
  virtual ~cTimerTarget() = default;
  // The pool the target's execution-request queue lives in now.
  virtual kxm::ipc::MMSharedPoolPtr QueuePool() const = 0;
  virtual uint32_t ReceiveLoopThreadId() const = 0;
  // True while the receive queue exists and is open for reading.
  virtual bool IsQueueOpen() const = 0;
  // Queues a task handle and wakes the receive loop; on success the handle belongs to the queue.
  virtual bool PushExecutionRequest(kxm::ipc::sIPCMessagePtr& handle) = 0;
};

class cTimer : public kxm::ipc::cIPCTimer {
 public:
  cTimer(std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager,
         std::shared_ptr<cTimerTarget> target);
  ~cTimer() override;

  void Stop() override;
  bool OnTimerEvent() override;
  bool OnTimerExpired() override;
  // Follows the pool manager's current pool after a reconnection.
  bool ChangePool() override;

  bool Reset(uint32_t intervalMs, bool repeat);
  bool Cancel();
  // Marks the timer closed: later resets do nothing.
  void Close() { m_closed.store(true, std::memory_order_release); }
  void ReleaseTarget();

 private:
  std::shared_ptr<cTimerTarget> Target() const;
  bool IsTargetOpen() const;
  bool OnReceiveLoopThread() const;

  mutable std::mutex m_targetLock;  // the target is released on the timer thread
  std::shared_ptr<cTimerTarget> m_target;
  std::atomic<bool> m_closed{false};
};

}  // namespace kxm::client
