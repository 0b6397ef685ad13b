// The low-priority worker: its queue, reader thread, clean-up timer and stack-report bursts.
#include "messaging/core/low_priority_worker.h"

#include "core/service/crash_reporter.h"
#include "core/sys/sys_thread.h"
#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/request_types.h"

namespace kxm::client {

namespace {
// Only the first report of a burst uses this delay; the later ones wait for the configured
// interval, 40 seconds by default.
constexpr uint32_t kFirstMinidumpMs = 100;
// Bounds how long an idle reader goes without looking at m_stopThread, so Stop may wait about a
// second for its join, plus the time of a running task.
constexpr int kPopWaitMs = 1000;
}  // namespace

cLowPriorityWorker::cLowPriorityWorker()
    : m_writeReport([] { kx_coreutils_ns::WriteUserRequestedCallStack(""); }) {}

cLowPriorityWorker::~cLowPriorityWorker() { Stop(); }

bool cLowPriorityWorker::Initialize() {
  const auto* config = cKXMClientConfigInfo::Get();
  Settings settings;
  settings.publisherCleanupTimerMs = config->GetPublisherCleanupTimerMs();
  // The configuration holds seconds and the timer takes milliseconds: the default 40 becomes
  // 40000.
  settings.minidumpIntervalMs = config->GetMinidumpInterval() * 1000;
  settings.minidumpsPerCycle = config->GetMinidumpsPerCycle();
  settings.minidumpCycles = config->GetMinidumpCycles();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A running worker keeps its settings, because the reader thread reads them without the lock.
    // The block ends before the other overload is called, since that one takes the same
    // non-recursive mutex.
    if (!m_started) m_settings = settings;
  }
  return Initialize(kxm::ipc::cPoolManager::Instance()->GetExecutionRequestManager());
}

bool cLowPriorityWorker::Initialize(std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_started) return true;
  kx_smq_ns::QueueKey key;
  key.m_name = "LowPriorWork";
  if (!manager || !m_reader.CreateQueue(manager->GetPool(), key)) {
    KXM_LOG(0, 10118510,
            "cLowPriorityWorker::cLowPriorityWorker: Unable to generate a receive queue for "
            "client manager!");
    return false;
  }
  m_reader.OpenForWriters(0xFFFFFFFF);
  m_manager = manager;
  m_cleanupTimer = std::make_unique<kxm::ipc::cQueueTimer>(manager);
  if (!m_cleanupTimer->Create<cLowPriorityWorker, &cLowPriorityWorker::HandlePublisherCleanup>(
          m_reader.QueueHandle(), this, m_settings.publisherCleanupTimerMs, true)) {
    KXM_LOG(
        0, 10118511,
        "cLowPriorityWorker::cLowPriorityWorker: Error while creating Publisher Cleanup Timer.");
    // m_started is still false here, so Stop would return early and clean up nothing; the queue
    // and the manager are given back now, and a later call can start afresh.
    m_cleanupTimer.reset();
    m_reader.Close();
    m_manager.reset();
    return false;
  }
  // Stop leaves this flag set. It must be cleared before the thread starts, or Run would end at
  // once after a restart.
  m_stopThread = false;
  m_thread = std::thread([this] {
    // The full name goes to the thread-name table (stack reports); the kernel keeps 15 characters.
    kx_coreutils_ns::SysThreadSetName("cLowPriorityWorker",
                                      kx_coreutils_ns::SysGetCurrentThreadId());
    Run();
  });
  m_started = true;
  return true;
}

void cLowPriorityWorker::Run() {
  while (!m_stopThread.load()) {
    kxm::ipc::sIPCMessagePtr buffer;
    // A wait that times out only leads back to the test of the stop flag.
    if (!m_reader.PopWait(buffer, kPopWaitMs)) continue;
    const uint64_t key = kx_smq_ns::TypeKeyOf(buffer);
    if (key == kx_smq_ns::kTaskHandleKey) {
      kxm::ipc::RunTaskHandle(buffer, *m_manager);
    } else {
      KXM_LOG(0, 10118513, "cLowPriorityWorker::Run received unknown message type %lld!",
              static_cast<long long>(key));
      buffer.Release();
    }
  }
  m_reader.SetState(kx_smq_ns::kQueueStopped);
}

void cLowPriorityWorker::HandlePublisherCleanup() {
  if (m_cleanup) m_cleanup();
}

// Runs on the reader thread and must not take m_lock, which Stop holds while it joins that thread.
// With three reports per cycle, reports 1 and 2 set the timer again and report 3 ends the burst.
// Zero is tested first to avoid a division by zero.
void cLowPriorityWorker::HandleCreateMinidump() {
  const uint32_t taken = ++m_minidumpsTaken;
  if (m_writeReport) m_writeReport();
  if (m_settings.minidumpsPerCycle == 0 || taken % m_settings.minidumpsPerCycle == 0) {
    // Cancel comes before the flag is cleared: once it is clear, RequestMinidump may arm the same
    // timer from another thread, and a late cancel would undo that.
    m_minidumpTimer->Cancel(true);
    m_burstPending = false;
  } else {
    m_minidumpTimer->Reset(m_settings.minidumpIntervalMs, false, true);
  }
}

// The life limit is reports per cycle times cycles, 3 * 3 = 9 by default. Stop does not reset the
// count, so a restart grants no new reports.
void cLowPriorityWorker::RequestMinidump() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_started || m_burstPending.load() ||
      m_minidumpsTaken.load() >= m_settings.minidumpsPerCycle * m_settings.minidumpCycles) {
    return;
  }
  m_burstPending = true;
  if (m_minidumpTimer) {
    if (!m_minidumpTimer->Reset(kFirstMinidumpMs, false, false)) m_burstPending = false;
    return;
  }
  m_minidumpTimer = std::make_unique<kxm::ipc::cQueueTimer>(m_manager);
  if (!m_minidumpTimer->Create<cLowPriorityWorker, &cLowPriorityWorker::HandleCreateMinidump>(
          m_reader.QueueHandle(), this, kFirstMinidumpMs, false)) {
    KXM_LOG(
        0, 10118511,
        "cLowPriorityWorker::cLowPriorityWorker: Error while creating Publisher Cleanup Timer.");
    m_minidumpTimer.reset();
    m_burstPending = false;
  }
}

// The timers are cancelled first, but destroyed only after the join, because a report task still
// running uses m_minidumpTimer. The queue is drained and closed once its reader thread is gone.
// Must not be called from a task on that thread, which would then join itself.
void cLowPriorityWorker::Stop() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_started) return;
  for (auto* timer : {&m_cleanupTimer, &m_minidumpTimer}) {
    if (*timer) (*timer)->Cancel(false);
  }
  m_stopThread = true;
  if (m_thread.joinable()) m_thread.join();
  m_cleanupTimer.reset();
  m_minidumpTimer.reset();
  m_reader.SetState(kx_smq_ns::kQueueStopped);
  m_reader.Drain();
  m_reader.Close();
  m_manager.reset();
  // A burst cut short by a stop or restart must not block every later request.
  m_burstPending = false;
  m_started = false;
}

// Initialize reads the client configuration and the pool manager again, so new settings and a
// replaced pool take effect here.
bool cLowPriorityWorker::Restart() {
  Stop();
  return Initialize();
}

}  // namespace kxm::client
