// IPC timers: arming, resetting and cancelling a pool task behind a timer, and queuing its handle.
#include "messaging/timers/ipc_timer.h"

#include "core/sys/sys_thread.h"
#include "messaging/transport/pool/pool_manager.h"

namespace {
constexpr int kIpcTimerSleepsPerReport = 10000;  // a report every 10 s of waiting
}  // namespace

namespace kxm::ipc {

// The slot starts with an empty handle, meaning no task yet. Without a manager the pool stays
// unset too, and ReleaseTask then has nothing to do.
cIPCTimer::cIPCTimer(std::shared_ptr<cExecutionRequestManager> manager)
    : m_manager(std::move(manager)) {
  kx_smq_ns::SharedCounter::Store(m_taskSlot, kx_smq_ns::SharedHandle{});
  if (m_manager) m_pool = m_manager->GetPool();
}

cIPCTimer::~cIPCTimer() { ReleaseTask(); }

void cIPCTimer::Stop() {
  cTimerEventHandler::Stop();
  ReleaseTask();
}

void cIPCTimer::ReleaseTask() {
  if (!m_pool || TaskRef().Empty()) return;
  {
    // The inner block ends this attachment before the slot's own reference is released below.
    ExecutionRequestPtr request = AttachTask();
    if (request.IsValid()) request.Disarm();
  }
  TaskRef().Release(*m_pool);
}

// A missing task counts as 0, so the wait in cTimer::Cancel also ends when the task is gone.
uint16_t cIPCTimer::RunningCount() {
  ExecutionRequestPtr request = AttachTask();
  return request.IsValid() ? request.Task().Running() : 0;
}

// True means that this expiry is to be skipped. An invalid task gives false, and OnTimerExpired
// then meets the problem itself.
bool cIPCTimer::IsSlowTimerCallback() {
  ExecutionRequestPtr request = AttachTask();
  if (!request.IsValid()) {
    KXM_LOG(0, 10118604, "cIPCTimer::IsSlowTimerCallback; mUserCallbackTaskHandle is not valid.");
    return false;
  }
  if (request.Task().Running() == 0) return false;
  KXM_TRACE(2, 10118603,
            "cIPCTimer with interval=%d ms is attempting to schedule a timer callback while "
            "previous callback still active; skipping it this time.",
            static_cast<int>(Interval()));
  return true;
}

// The task is armed before the timer starts, since the timer may expire before Start returns. An
// interval of 0 without repeat queues the task at once on the calling thread and starts no timer;
// 0 with repeat matches neither branch, so the arming is undone and the result is false.
bool cIPCTimer::Arm(uint32_t intervalMs, bool repeat) {
  {
    ExecutionRequestPtr request = AttachTask();
    if (!request.IsValid()) return false;
    request.Task().Arm();
  }
  if (intervalMs == 0 && !repeat) {
    m_interval.store(0, std::memory_order_relaxed);
    OnTimerExpired();
    return true;
  }
  if (intervalMs != 0 && Start(intervalMs, repeat)) {
    m_interval.store(intervalMs, std::memory_order_relaxed);
    return true;
  }
  ExecutionRequestPtr request = AttachTask();
  if (request.IsValid()) request.Disarm();
  return false;
}

bool cIPCTimer::CancelTask() {
  {
    ExecutionRequestPtr request = AttachTask();
    if (request.IsValid()) request.Disarm();
  }
  return cTimerEventHandler::Cancel();
}

// Moves the task to another manager's pool: it is taken out of the slot, cloned there, and the
// clone put into the slot. With an empty slot only the manager and pool change. False does not
// always mean that the timer is unusable: after a failed clone the old task goes back and the old
// pool stays in use.
bool cIPCTimer::CloneExecutionRequest(std::shared_ptr<cExecutionRequestManager> manager) {
  if (!manager) return false;
  if (TaskRef().Empty()) {
    m_pool = manager->GetPool();
    m_manager = std::move(manager);
    return true;
  }
  if (!AttachTask().IsValid()) return false;
  sIPCMessagePtr old, clone;
  if (!kx_smq_ns::TakeFromHandle(old, m_pool, TaskRef())) {
    KXM_LOG(0, 10118601, "Unable to transfer executable task in cIPCTimer::CloneExecutionRequest!");
    return false;
  }
  if (manager->CloneTask(old, clone)) {
    m_pool = manager->GetPool();
    m_manager = std::move(manager);
    if (TaskRef().Transfer(clone)) return true;
    m_manager->FreeTask(clone);
    m_manager.reset();
    m_pool.Reset();
    return false;
  }
  KXM_LOG(0, 10118602, "Unable to clone executable task!");
  // If the old task cannot go back, it is freed and the manager and pool are cleared, so that
  // later expiries fail cleanly in OnTimerExpired instead of using the old pool.
  if (!TaskRef().Transfer(old)) {
    if (m_manager) m_manager->FreeTask(old);
    m_manager.reset();
    m_pool.Reset();
  }
  return false;
}

}  // namespace kxm::ipc

namespace kxm::client {

using kx_coreutils_ns::SysGetCurrentThreadId;
using kx_coreutils_ns::SysSleepMicroseconds;

cTimer::cTimer(std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager,
               std::shared_ptr<cTimerTarget> target)
    : cIPCTimer(std::move(manager)), m_target(std::move(target)) {}

cTimer::~cTimer() { ReleaseTarget(); }

void cTimer::Stop() {
  cIPCTimer::Stop();
  ReleaseTarget();
}

void cTimer::ReleaseTarget() {
  // Declared before the lock and so destroyed after it: if this was the last reference, the
  // target's destructor runs with the mutex already released.
  std::shared_ptr<cTimerTarget> old;
  std::lock_guard<std::mutex> lock(m_targetLock);
  old.swap(m_target);
}

// Returns a counted copy, so the target outlives a concurrent ReleaseTarget for as long as the
// caller holds it.
std::shared_ptr<cTimerTarget> cTimer::Target() const {
  std::lock_guard<std::mutex> lock(m_targetLock);
  return m_target;
}

bool cTimer::IsTargetOpen() const {
  auto target = Target();
  return target && target->IsQueueOpen();
}

bool cTimer::OnReceiveLoopThread() const {
  auto target = Target();
  return target && target->ReceiveLoopThreadId() == SysGetCurrentThreadId();
}

bool cTimer::ChangePool() {
  const bool moved =
      CloneExecutionRequest(kxm::ipc::cPoolManager::Instance()->GetExecutionRequestManager());
  if (!moved) KXM_LOG(0, 10118595, "Unable to clone executable task in cTimer::ChangePool!");
  return moved;
}

bool cTimer::OnTimerEvent() {
  auto target = Target();
  if (!target) return true;
  // After a reconnection the task moves to the current pool, once, and follows the target
  // there. A target whose queue is still in another pool (its loop has not moved yet, or does
  // not run) gets nothing this time: the timer thread serves the other timers meanwhile.
  if (target->QueuePool() != m_pool && IsActive()) {
    // With the task in pool A and both the target and the current manager in B, the task moves to
    // B and the expiry goes on. With the task already in B and the target still in A, nothing
    // moves and the second check skips this expiry.
    const auto current = kxm::ipc::cPoolManager::Instance()->GetExecutionRequestManager();
    if (current && current->GetPool() != m_pool && !ChangePool()) return true;
    if (target->QueuePool() != m_pool) return true;
  }
  // Asked again because the timer may have been cancelled during the move.
  if (!IsActive()) return true;
  if (IsSlowTimerCallback()) return true;
  return OnTimerExpired();
}

// Queues a handle to the task, not the task itself. Until the push succeeds the handle belongs to
// this method, so each failure after its creation frees it. Also called directly by Arm for an
// interval of 0.
bool cTimer::OnTimerExpired() {
  auto target = Target();
  kxm::ipc::sIPCMessagePtr handle;
  if (!m_manager || !m_manager->CreateTaskHandle(handle, TaskRef())) {
    KXM_LOG(0, 10118593, "Unable to create execution request in cTimer::OnTimerExpired!");
    return true;
  }
  kxm::ipc::ExecutionRequestPtr request = AttachTask();
  if (!request.IsValid()) {
    m_manager->FreeTaskHandle(handle);
    return true;
  }
  // True means that the mark was already set, so at most one handle of this timer waits in the
  // queue, however slow the receiver is.
  if (request.MarkPending()) {
    KXM_TRACE(2, 10118547,
              "cTimer::OnTimerExpired unable to schedule execution request, already in "
              "receiver queue.");
    m_manager->FreeTaskHandle(handle);
    return true;
  }
  if (!target || !target->PushExecutionRequest(handle)) {
    KXM_LOG(0, 10118594, "Unable to schedule execution request in cTimer::OnTimerExpired!");
    // Without this, each later expiry would take the task for queued and the timer would fall
    // silent.
    request.ClearPending();
    m_manager->FreeTaskHandle(handle);
  }
  return true;
}

bool cTimer::Reset(uint32_t intervalMs, bool repeat) {
  while (!EnterGate()) {
    // A failed EnterGate has to be paired with LeaveGate too. The receive-loop thread does not
    // wait here, since the gate's holder may be in Cancel, waiting for a callback that runs on
    // that very thread. Another thread returns early if the same interval is already being set.
    LeaveGate();
    if (OnReceiveLoopThread()) return true;
    const uint32_t beingSet = m_intervalBeingSet.load(std::memory_order_acquire);
    if (beingSet != kNoInterval && beingSet == intervalMs) return true;
    SysSleepMicroseconds(0);
  }
  struct Leave {
    cTimer* timer;
    ~Leave() {
      // Cleared before the gate opens, or it could wipe the interval stored by the next thread to
      // enter.
      timer->m_intervalBeingSet.store(kNoInterval, std::memory_order_release);
      timer->LeaveGate();
    }
  } leave{this};
  m_intervalBeingSet.store(intervalMs, std::memory_order_release);
  if (m_closed.load(std::memory_order_acquire)) return true;
  if (IsActive() && !CancelTask()) {
    KXM_LOG(0, 10118591, "Unable to cancel existing %s timer in cTimer::Reset!", "regular");
    return false;
  }
  if (!IsTargetOpen()) return false;
  if (!Arm(intervalMs, repeat)) {
    KXM_LOG(0, 10118592, "Unable to start %s timer in cTimer::Reset!", "regular");
    return false;
  }
  return true;
}

bool cTimer::Cancel() {
  while (!EnterGate()) {
    LeaveGate();
    SysSleepMicroseconds(0);
    if (OnReceiveLoopThread()) return true;
  }
  const bool result = CancelTask();
  // Waits until a running callback has ended, so the caller may then drop what it uses. On the
  // receive-loop thread this could mean waiting for itself, so it is skipped there. The gate stays
  // held meanwhile, which keeps a Reset from arming the task again.
  if (result && !OnReceiveLoopThread()) {
    int sleeps = 0;
    while (RunningCount() != 0) {
      SysSleepMicroseconds(1000);
      if (++sleeps % kIpcTimerSleepsPerReport == 0) {
        KXM_LOG(0, 10118590,
                "cTimer::Cancel taking unexpectedly long (%d us) while waiting for execution "
                "request completion",
                10000000);
      }
    }
  }
  LeaveGate();
  return result;
}

}  // namespace kxm::client
