// The messaging library's background worker: one pool queue ("LowPriorWork") read by one thread
// ("cLowPriorityWorker") that runs the tasks two queue timers put there, the periodic publisher
// clean-up and the bursts of user-requested stack reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "messaging/timers/queue_timer.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::client {

class cLowPriorityWorker : public kxm::util::Singleton<cLowPriorityWorker, 1> {
 public:
  struct Settings {
    uint32_t publisherCleanupTimerMs = 60000;
    uint32_t minidumpIntervalMs = 40000;
    uint32_t minidumpsPerCycle = 3;
    uint32_t minidumpCycles = 3;
  };

  cLowPriorityWorker();
  ~cLowPriorityWorker() override;

  // Creates the queue in the current pool, the clean-up timer and the reader thread, with the
  // client configuration's settings.
  bool Initialize();
  // The same on the given request manager's pool with the settings already set.
  bool Initialize(std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager);
  void Stop();
  bool Restart();
  // Starts a burst of stack reports unless one runs or the life limit is reached.
  void RequestMinidump();

  void SetSettings(const Settings& settings) { m_settings = settings; }
  // The publisher clean-up pass and the report writer (a stack report, never a memory image).
  void SetCleanup(std::function<void()> cleanup) { m_cleanup = std::move(cleanup); }
  void SetReportWriter(std::function<void()> writer) { m_writeReport = std::move(writer); }

  uint32_t MinidumpsTaken() const { return m_minidumpsTaken.load(); }
  bool BurstPending() const { return m_burstPending.load(); }
  uint32_t QueueHandle() const { return m_reader.QueueHandle(); }

 private:
  void Run();
  void HandlePublisherCleanup();
  void HandleCreateMinidump();

  Settings m_settings;
  std::function<void()> m_cleanup;
  std::function<void()> m_writeReport;

  // Start, stop and mini-dump requests exclude each other.
  std::mutex m_lock;
  std::shared_ptr<kxm::ipc::cExecutionRequestManager> m_manager;
  kx_smq_ns::QueueReader m_reader;
  std::thread m_thread;
  std::atomic<bool> m_stopThread{false};
  std::unique_ptr<kxm::ipc::cQueueTimer> m_cleanupTimer;
  std::unique_ptr<kxm::ipc::cQueueTimer> m_minidumpTimer;
  bool m_started = false;
  std::atomic<uint32_t> m_minidumpsTaken{0};
  std::atomic<bool> m_burstPending{false};
};

}  // namespace kxm::client
