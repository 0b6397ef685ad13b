// Timer event handlers and the timer manager's thread.
#include "messaging/timers/timer_event_handler.h"

#include <algorithm>

#include "core/sys/sys_thread.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::util {

namespace {
constexpr uint32_t kMaxWaitMs = 1000;  // the manager looks at its heap at least once a second
// With sleeps of 1000 us, 10000 of them make the 10000000 us (10 s) that the report names.
constexpr int kSleepsPerReport = 10000;
}  // namespace

cTimerEventHandler::~cTimerEventHandler() {
  if (m_active.load(std::memory_order_acquire)) {
    // Only logged: the derived part is already destroyed here, so derived handlers cancel in their
    // own destructor.
    KXM_LOG_LIMITED(15, 2, 10120175, "Cancel must be called before deleting a timer!");
  }
  // The node goes back to the heap that gave it; after Stop both pointers are null and nothing is
  // left to return.
  if (m_node != nullptr && m_nodeHeap != nullptr) m_nodeHeap->DestroyTimer(this);
}

void cTimerEventHandler::Stop() {
  m_active.store(false, std::memory_order_release);
  m_node = nullptr;
  m_nodeHeap = nullptr;
}

cTimerQueueHeap* cTimerEventHandler::Heap() const {
  return m_ownHeap != nullptr ? m_ownHeap : &cTimerManager::Instance()->Heap();
}

bool cTimerEventHandler::Start(uint32_t intervalMs, bool repeat) {
  // The exchange lets one of several concurrent callers schedule. A Start(10) on a timer active
  // with 50 returns true and leaves the 50. The flag must be up before registration because the
  // heap skips the callback of an inactive handler.
  if (m_active.exchange(true, std::memory_order_acq_rel)) return true;
  cTimerQueueHeap* heap = Heap();
  // A node kept from an earlier Start is used again after Cancel; a new one is needed only the
  // first time or after the heap took it back.
  if (m_node == nullptr && !heap->CreateTimer(this)) {
    m_active.store(false, std::memory_order_release);
    return false;
  }
  bool earliest = false;
  if (!heap->RegisterTimer(this, intervalMs, repeat, earliest)) {
    m_active.store(false, std::memory_order_release);
    KXM_LOG(0, 10120152, "Failed to register timer in cTimerEventHandler::Start");
    return false;
  }
  // Only a new earliest timer shortens the manager's current sleep; later ones are found when it
  // next looks.
  if (earliest && m_ownHeap == nullptr) cTimerManager::Instance()->Wake();
  return true;
}

bool cTimerEventHandler::Cancel() {
  // One caller unschedules; a concurrent second one skips this but still waits below.
  if (m_active.exchange(false, std::memory_order_acq_rel) && m_node != nullptr) {
    bool earliest = false;
    if (Heap()->CancelTimer(m_node->m_timerId, this, earliest) && earliest &&
        m_ownHeap == nullptr) {
      cTimerManager::Instance()->Wake();
    }
  }
  // A cancel from inside a callback (on the thread that fires the heap's timers) must not wait
  // for itself.
  const bool onFiringThread = Heap()->FiringThread() == kx_coreutils_ns::SysGetCurrentThreadId();
  int sleeps = 0;
  // Waits even if the timer was already inactive, since its last callback may still be running.
  while (!onFiringThread && m_inCallback.load(std::memory_order_acquire) != 0) {
    kx_coreutils_ns::SysSleepMicroseconds(1000);
    if (++sleeps % kSleepsPerReport == 0) {
      KXM_LOG(0, 10120153,
              "cTimerEventHandler::Cancel taking unexpectedly long (%d us) while waiting for "
              "timer completion",
              10000000);
    }
  }
  return true;
}

cTimerManager::cTimerManager() = default;

cTimerManager::~cTimerManager() { StopThread(); }

bool cTimerManager::StartThread() {
  if (IsRunning()) return true;
  return Start("cTimerManager", nullptr, 0, true);
}

void cTimerManager::StopThread() {
  // The stop flag is set before the signal, so the woken thread sees it and leaves its loop.
  RequestStop();
  m_wake.Signal();
  WaitForExit();
}

bool cTimerManager::IsManagerThread() const {
  return GetRunningThreadId() == kx_coreutils_ns::SysGetCurrentThreadId();
}

uint32_t cTimerManager::Run(void*) {
  while (!IsStopRequested()) {
    uint64_t remaining = 0;
    // An empty heap sleeps without limit, so the first timer registered has to wake it. With 2500
    // ms left the waits are 1000, 1000 and 500.
    uint32_t wait = kx_coreutils_ns::SYS_WAIT_INFINITE;
    if (m_heap.GetEarliestTimeInQueue(remaining)) {
      wait = static_cast<uint32_t>(std::min<uint64_t>(remaining, kMaxWaitMs));
    }
    m_wake.TimedWait(wait);
    if (!IsStopRequested()) m_heap.HandleExpiredTimers();
  }
  return 0;
}

}  // namespace kxm::util
