// The process monitor: keeps a handle on every local process that announced itself with a status
// packet and notices at once when one ends. Its thread "_ProcessMonitor" sleeps in one poll on a
// wake event and all process handles (any number of them); an ended process is reported to the
// callback as a shutdown or a crash and forgotten.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/sys/kx_critical_section.h"
#include "core/sys/sys_thread.h"
#include "messages/server/status_pkt.h"
#include "platform/process_handle.h"
#include "stream/carriers.h"

namespace kx_server_ns {

// Event kinds of the callback.
inline constexpr int kProcessCrash = 0;
inline constexpr int kProcessShutdown = 1;
inline constexpr int kProcessMonitoringStarted = 2;
// Status of a process that is down.
inline constexpr int32_t kStatusProcessDown = 14;

// A watched process: its handle and a copy of the packet that announced it.
class CProcess {
 public:
  // Throws std::runtime_error when the process cannot be opened.
  explicit CProcess(const kx_core_ns::StatusPKT& entry);
  kx_platform_ns::ProcessHandle handle;
  kx_core_ns::StatusPKT entry;
};

using ProcessMonitorCallback = void (*)(const kx_core_ns::StatusPKT& entry, int kind, int exitCode);

// How an ended process counts: shutdown or crash, and the exit code to report (-1 when the
// status could no longer be read; 128 + the signal for a process ended by a signal). Exit 0,
// SIGTERM and SIGINT are a shutdown; without a status the entry's last status decides (8 or 10:
// the process was shutting down).
struct ProcessEnd {
  int kind = kProcessCrash;
  int exitCode = -1;
};
ProcessEnd ClassifyProcessEnd(const kx_platform_ns::ProcessExit& exit, int32_t lastStatus);

class ProcessMonitor {
 public:
  static ProcessMonitor& Instance();
  ~ProcessMonitor();
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // Stores the callback and starts the thread; nothing when one is set or none is given.
  void Start(ProcessMonitorCallback callback);
  // Ends the thread and waits for it.
  void Stop();
  // Watches the processes of a status reply that are not watched yet.
  void AddProcesses(const kx_core_ns::Reply& reply);
  size_t WatchedCount() const;
  bool IsRunning() const { return m_running.load(std::memory_order_acquire) == 1; }

 private:
  ProcessMonitor();
  bool AddProcess(const kx_core_ns::StatusPKT& entry);
  static uint32_t ThreadMain(void* self);
  void Run();
  bool WaitForChange();

  mutable kx_coreutils_ns::KXCriticalSection m_section{3000};
  std::map<uint32_t, std::unique_ptr<CProcess>> m_watched;
  std::map<uint32_t, CProcess*> m_snapshot;  // the thread's view; refers to m_watched's objects
  int m_wakeFd = -1;
  kx_coreutils_ns::SysThread m_thread{};
  bool m_threadStarted = false;
  std::atomic<int> m_running{0};
  std::atomic<ProcessMonitorCallback> m_callback{nullptr};
};

// The server's callback: logs the event and announces an ended process.
void OnProcessMonitorEvent(const kx_core_ns::StatusPKT& entry, int kind, int exitCode);
// Publishes the entry with status 14 on "KXQEL.SrvSts.<exchange>" (from the receive loop) and
// records status 14 in the process-status table.
void AnnounceProcessDown(const kx_core_ns::StatusPKT& entry);

}  // namespace kx_server_ns
