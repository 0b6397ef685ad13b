/*
 * Turns status replies into watched process handles, and the end of a process into a log line, a
 * published status and a status-table entry. AddProcesses fills m_watched on its caller's thread
 * and signals m_wakeFd; the monitor thread then copies the map into m_snapshot, sleeps in
 * WaitForChange, classifies what ended, calls the callback and erases the entry. m_section guards
 * m_watched, and while the thread runs only the thread erases from it, which keeps the snapshot's
 * raw pointers valid outside the section. The publication itself is posted to the receive loop and
 * so happens later than the event.
 */
#include "server/process_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>

#include "config/aenum_types.h"
#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "messaging/api/qelm_sender.h"
#include "server/receive_loop_work.h"
#include "server/server_state.h"
#include "server/status_publisher.h"
#include "server/status_table.h"
#include "stream/stream_exceptions.h"

namespace kx_server_ns {

using kx_core_ns::Reply;
using kx_core_ns::SAR_StatusPKT;
using kx_core_ns::StatusPKT;
using kx_coreutils_ns::CriticalSectionLock;

namespace {

// Statuses a process reports while it shuts down.
constexpr int32_t kStatusStopping = 8;
constexpr int32_t kStatusStopped = 10;

void PublishDown(const StatusPKT& entry) {
  ServerState& state = GetServerState();
  // Tested here as well as before posting, because this runs later and the session may be gone by
  // then.
  if (!state.session) throw kx_stream_ns::QELmException("the server has no messaging session");
  SAR_StatusPKT list(1);
  list.GetArray()[0] = entry;
  // Only the copy in the list changes; the caller's entry keeps the status it came with.
  list.GetArray()[0].status = kStatusProcessDown;
  Reply reply;
  reply.header.trnCode = KX_SRV_STAT_REPLY;
  reply.header.exchange = entry.exchange;
  reply.header.nElements = 1;
  reply.SetPayload(&list, false);
  kx_stream_ns::QELmSender sender =
      state.session->CreateSender("KXQEL.SrvSts." + std::to_string(entry.exchange));
  sender.Send(reply);
}

// Wraps both the posting and the later publication, so that a failure of either ends as a log line
// and the caller goes on with its next step.
void LogAnnounceFailure(const std::function<void()>& step) {
  try {
    step();
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10136822, "KXMException: %s",
                                   e.GetMessage().c_str());
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10136823, "Exception: %s", e.what());
  }
}

// Runs the publication on the receive loop: the session's senders belong to that thread.
void PostDownAnnouncement(const StatusPKT& entry) {
  ServerState& state = GetServerState();
  if (!state.session || !state.session->GetReceiver())
    throw kx_stream_ns::QELmException("the server has no messaging session");
  // The entry is captured by value because the caller's packet may be gone when the loop runs
  // this; the inner lambda may use references, since it is called at once.
  if (!PostToReceiveLoop([entry] { LogAnnounceFailure([&] { PublishDown(entry); }); }))
    throw kx_stream_ns::QELmException("the receive loop took no process-down announcement");
}

}  // namespace

CProcess::CProcess(const StatusPKT& packet) : entry(packet) {
  // The text carries the negated errno, so ESRCH (3) reads "retVal=-3".
  if (!handle.Open(static_cast<pid_t>(packet.pid))) {
    throw std::runtime_error("CProcess::CProcess(): couldn't OpenProcess; pid=" +
                             std::to_string(packet.pid) + " retVal=" + std::to_string(-errno));
  }
}

ProcessEnd ClassifyProcessEnd(const kx_platform_ns::ProcessExit& exit, int32_t lastStatus) {
  ProcessEnd end;
  if (!exit.known) {
    end.exitCode = -1;
    end.kind = (lastStatus == kStatusStopping || lastStatus == kStatusStopped) ? kProcessShutdown
                                                                               : kProcessCrash;
    return end;
  }
  if (exit.signalled) {
    // SIGTERM (15) gives 143 and a shutdown, SIGSEGV (11) gives 139 and a crash.
    end.exitCode = 128 + exit.code;
    end.kind = (exit.code == SIGTERM || exit.code == SIGINT) ? kProcessShutdown : kProcessCrash;
    return end;
  }
  end.exitCode = exit.code;
  end.kind = exit.code == 0 ? kProcessShutdown : kProcessCrash;
  return end;
}

ProcessMonitor& ProcessMonitor::Instance() {
  static ProcessMonitor monitor;
  return monitor;
}

// The event counter remembers a write made before the thread polls, so no wake-up is lost, and
// non-blocking mode keeps a read of an empty counter from hanging the thread.
ProcessMonitor::ProcessMonitor() { m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// The thread must be joined before the maps it uses are emptied, and the descriptor closed last
// because Stop writes to it. Exceptions are swallowed, as one leaving a destructor would end the
// program.
ProcessMonitor::~ProcessMonitor() {
  try {
    Stop();
    CriticalSectionLock lock(m_section);
    m_snapshot.clear();
    m_watched.clear();
  } catch (...) {
  }
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void ProcessMonitor::Start(ProcessMonitorCallback callback) {
  // Run leaves its loop when the callback is null, so the callback has to be stored before the
  // thread is created.
  if (callback == nullptr || m_callback.load() != nullptr || m_running.load() != 0) return;
  m_callback.store(callback);
  // Running before the thread exists, so that a stop right after the start is not missed.
  m_running.store(1);
  if (kx_coreutils_ns::SysThreadCreate(&m_thread, &ThreadMain, this, "_ProcessMonitor", false,
                                       __FILE__, __LINE__) != 0) {
    m_running.store(0);
    m_callback.store(nullptr);
    return;
  }
  m_threadStarted = true;
}

void ProcessMonitor::Stop() {
  int expected = 1;
  // Only the caller that changes 1 to 0 signals and joins; a second Stop returns at once without
  // waiting for the thread.
  if (!m_running.compare_exchange_strong(expected, 0)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
  if (m_threadStarted) {
    uint32_t exitCode = 0;
    kx_coreutils_ns::SysThreadJoinAndCloseIfEnded(&m_thread, &exitCode, -1);
    m_threadStarted = false;
  }
  // Cleared only after the join, so the thread's last pass can still report ended processes. The
  // watched entries stay, and a later Start takes them up again.
  m_callback.store(nullptr);
}

size_t ProcessMonitor::WatchedCount() const {
  CriticalSectionLock lock(m_section);
  return m_watched.size();
}

void ProcessMonitor::AddProcesses(const Reply& reply) {
  const auto* list = reply.PayloadAs<SAR_StatusPKT>();
  if (list == nullptr) return;
  // Bounded by both the header and the list: nElements -1 gives 0, and 5 with a list of 3 gives 3.
  const uint32_t count = std::min<uint32_t>(
      static_cast<uint32_t>(std::max(reply.header.nElements, 0)), list->GetSize());
  const StatusPKT* entries = const_cast<SAR_StatusPKT*>(list)->GetArray();
  bool added = false;
  for (uint32_t i = 0; i < count; ++i) {
    const StatusPKT& entry = entries[i];
    if (static_cast<int32_t>(entry.pid) <= 0) continue;
    // An entry with server code 3 is taken only when it is the sole one in the reply; in a longer
    // list it is passed over, status update included.
    if (entry.serverCode == 3 && count > 1) continue;
    CriticalSectionLock lock(m_section);
    const auto found = m_watched.find(entry.pid);
    if (found != m_watched.end()) {
      // Known already: only its latest status is kept, which decides an unreadable exit.
      found->second->entry.status = entry.status;
      continue;
    }
    added |= AddProcess(entry);
  }
  if (added) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
  }
}

// Expects m_section to be held by the caller. The started callback therefore runs before the
// thread can see the process in a snapshot, so a start is reported ahead of its end. A process
// that cannot be opened is skipped without a report.
bool ProcessMonitor::AddProcess(const StatusPKT& entry) {
  std::unique_ptr<CProcess> process;
  try {
    process = std::make_unique<CProcess>(entry);
  } catch (const std::runtime_error&) {
    return false;
  }
  const StatusPKT& stored = process->entry;
  m_watched.emplace(entry.pid, std::move(process));
  if (ProcessMonitorCallback callback = m_callback.load())
    callback(stored, kProcessMonitoringStarted, 0);
  return true;
}

uint32_t ProcessMonitor::ThreadMain(void* self) {
  static_cast<ProcessMonitor*>(self)->Run();
  return 0;
}

void ProcessMonitor::Run() {
  while (m_callback.load() != nullptr) {
    {
      CriticalSectionLock lock(m_section);
      m_snapshot.clear();
      for (auto& [pid, process] : m_watched) m_snapshot.emplace(pid, process.get());
    }
    if (WaitForChange()) {
      for (auto& [pid, process] : m_snapshot) {
        // The wait tells only that something changed, not which process, so each handle is asked.
        if (!process->handle.HasEnded()) continue;
        // AddProcesses updates the stored status under the section: report a copy.
        StatusPKT entry;
        {
          CriticalSectionLock lock(m_section);
          entry = process->entry;
        }
        const ProcessEnd end = ClassifyProcessEnd(process->handle.ReadExit(), entry.status);
        if (ProcessMonitorCallback callback = m_callback.load())
          callback(entry, end.kind, end.exitCode);
        // Erasing destroys the CProcess. Its pointer stays in m_snapshot but is not used again
        // before the next pass clears the map.
        CriticalSectionLock lock(m_section);
        m_watched.erase(pid);
      }
    }
    if (m_running.load() != 1) break;
  }
}

bool ProcessMonitor::WaitForChange() {
  std::vector<pollfd> wait;
  wait.reserve(m_snapshot.size() + 1);
  wait.push_back(pollfd{m_wakeFd, POLLIN, 0});
  for (auto& [pid, process] : m_snapshot) wait.push_back(pollfd{process->handle.Fd(), POLLIN, 0});
  int ready;
  do {
    ready = ::poll(wait.data(), wait.size(), -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return false;
  if (wait[0].revents != 0) {
    uint64_t count = 0;
    // One read resets the counter to zero, so several additions cost a single wake-up.
    [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
  }
  return true;
}

void OnProcessMonitorEvent(const StatusPKT& entry, int kind, int exitCode) {
  std::string service;
  kx_core_ns::GetServiceName(static_cast<int32_t>(entry.serverCode), service);
  const char* exchange = kx_core_ns::GetExchangeName(entry.exchange);
  const int pid = static_cast<int>(entry.pid);
  kx_log::Logger& log = kx_log::GetDefaultLogger();
  switch (kind) {
    case kProcessMonitoringStarted:
      log.Log(kx_log::kSeverityInfo, 10136758, "Monitor:%s Exch:%s Pid:%d", service.c_str(),
              exchange, pid);
      return;
    case kProcessShutdown:
      // A shutdown by SIGTERM (143) or with an unreadable status (-1) is logged as a warning.
      log.Log(exitCode == 0 ? kx_log::kSeverityInfo : kx_log::kSeverityWarning, 10136760,
              "Shutdown:%s Exch:%s Pid:%d Exit:%d", service.c_str(), exchange, pid, exitCode);
      break;
    default:
      log.Log(kx_log::kSeverityError, 10136759, "Crash:%s Exch:%s Pid:%d Exit:%d", service.c_str(),
              exchange, pid, exitCode);
      break;
  }
  AnnounceProcessDown(entry);
}

// The table is updated on the calling thread even when the announcement could not be posted.
void AnnounceProcessDown(const StatusPKT& entry) {
  LogAnnounceFailure([&] { PostDownAnnouncement(entry); });
  GetStatusTable().SetStatusEntryStatus(entry.exchange, entry.pid, entry.serverCode,
                                        kStatusProcessDown);
}

}  // namespace kx_server_ns
