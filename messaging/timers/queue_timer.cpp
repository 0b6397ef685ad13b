// Queue timers: expiries pushed as task handles into a pool queue.
#include "messaging/timers/queue_timer.h"

#include "core/sys/sys_thread.h"

namespace kxm::ipc {

namespace {
constexpr int kQueueTimerSleepsPerReport = 10000;  // a report every 10 s of waiting
}  // namespace

cQueueTimer::~cQueueTimer() { ResetWriter(); }

bool cQueueTimer::OpenWriter(uint32_t queueHandle) {
  kx_smq_ns::QueueKey key;
  key.m_handle = queueHandle;
  // The handle word is compared again after Open, so a writer that landed on a different queue is
  // dropped rather than kept.
  if (!m_pool || !m_writer.Open(m_pool, key) || m_writer.QueueHandle() != queueHandle) {
    ResetWriter();
    return false;
  }
  m_writerPool = m_pool;
  m_writerHandle = queueHandle;
  return true;
}

void cQueueTimer::ResetWriter() {
  m_writer = kx_smq_ns::QueueWriter();
  m_writerPool.Reset();
  m_writerHandle = kx_smq_ns::queue::kAnyHandle;
}

// The timer is stopped before the writer goes. An expiry after this finds no writer pool and frees
// its handle instead of pushing.
void cQueueTimer::Stop() {
  cIPCTimer::Stop();
  ResetWriter();
}

bool cQueueTimer::OnTimerEvent() {
  // Only a running callback skips an expiry. Handles still waiting in the queue do not, so a
  // stalled reader finds one for each expiry.
  if (IsSlowTimerCallback()) return true;
  return OnTimerExpired();
}

bool cQueueTimer::OnTimerExpired() {
  sIPCMessagePtr handle;
  if (!m_manager || !m_manager->CreateTaskHandle(handle, TaskRef())) {
    KXM_LOG(0, 10118611, "Unable to create execution request in cQueueTimer::OnTimerExpired!");
    return true;
  }
  kx_smq_ns::SMQResult result;
  const kx_smq_ns::QueueRecord record = m_writer.Record();
  if (!m_writerPool || !(handle.Pool() == m_writerPool)) {
    result = kx_smq_ns::SMQ_POOL_MISMATCH;
  } else if (!record || record.Handle().Acquire() != m_writerHandle) {
    // The queue may have been released since OpenWriter, so the record must still carry the handle
    // word remembered there.
    result = kx_smq_ns::SMQ_QUEUE_DISCONNECTED;
  } else {
    result = m_writer.PushTimed(handle, false, true);
  }
  if (result != kx_smq_ns::SMQ_OK) {
    KXM_LOG(0, 10118612,
            "Unable to schedule execution request in cQueueTimer::OnTimerExpired; ret=%d!",
            static_cast<int>(result));
    // A failed push leaves the handle with this timer, which must free it. Returning true
    // afterwards loses one expiry but keeps the timer.
    m_manager->FreeTaskHandle(handle);
  }
  return true;
}

// A callback that resets its own timer should pass returnIfBusy: a waiting Cancel holds the gate
// until that callback ends, so spinning here would block both.
bool cQueueTimer::Reset(uint32_t intervalMs, bool repeat, bool returnIfBusy) {
  while (!EnterGate()) {
    LeaveGate();
    if (returnIfBusy) return true;
    const uint32_t beingSet = m_intervalBeingSet.load(std::memory_order_acquire);
    // If another thread is already setting 50 ms, a second Reset to 50 ms leaves the work to it,
    // whatever its repeat flag.
    if (beingSet != kNoInterval && beingSet == intervalMs) return true;
    kx_coreutils_ns::SysSleepMicroseconds(0);
  }
  struct Leave {
    cQueueTimer* timer;
    ~Leave() {
      // Cleared before the gate opens, or it could wipe the interval stored by the next caller to
      // enter.
      timer->m_intervalBeingSet.store(kNoInterval, std::memory_order_release);
      timer->LeaveGate();
    }
  } leave{this};
  m_intervalBeingSet.store(intervalMs, std::memory_order_release);
  if (IsActive() && !CancelTask()) {
    KXM_LOG(0, 10118609, "Unable to cancel existing %s timer in cQueueTimer::Reset!", "regular");
    return false;
  }
  if (!Arm(intervalMs, repeat)) {
    KXM_LOG(0, 10118610, "Unable to start %s timer in cQueueTimer::Reset!", "regular");
    return false;
  }
  return true;
}

bool cQueueTimer::Cancel(bool noWait) {
  while (!EnterGate()) {
    LeaveGate();
    kx_coreutils_ns::SysSleepMicroseconds(0);
    if (noWait) return true;
  }
  const bool result = CancelTask();
  if (!noWait && result) {
    int sleeps = 0;
    // There is no timeout, so a cancel from the timer's own callback must use noWait or it waits
    // for itself.
    while (RunningCount() != 0) {
      kx_coreutils_ns::SysSleepMicroseconds(1000);
      if (++sleeps % kQueueTimerSleepsPerReport == 0) {
        KXM_LOG(0, 10118608,
                "cQueueTimer::Cancel taking unexpectedly long (%d us) while waiting for execution "
                "request completion, interval %d",
                10000000, static_cast<int>(Interval()));
      }
    }
  }
  LeaveGate();
  return result;
}

}  // namespace kxm::ipc
