// A low-activity worker, "Memory Diagnostics", that owns a diagnostic log of its own and calls its
// diagnostic functions with that log on a timer or on request.
#include "core/service/memory_diagnostic.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/log/log_stream.h"
#include "core/log/logger.h"
#include "core/sys/basic_worker_thread.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread_condition.h"

namespace kx_coreutils_ns {
namespace {

// "dd.mm.yyyy hh:mm:ss.mmm \t| text" followed by the byte 0xA0 and a line feed.
class DiagnosticLogStream : public kx_log::NotDatedFileLogStream<0> {
 public:
  DiagnosticLogStream(const std::string& directory, const std::string& fileName)
      : NotDatedFileLogStream<0>(directory, fileName, kx_log::kLineFormatCustom) {}

  void FormatLineHeader(const kx_log::LogItem& item, const kx_log::LogSource&) override {
    // For a date in its normal ranges the format gives 27 characters, 23 of date and time and 4 of
    // separator, so it fits in 48 and n is also the number of bytes held in header.
    char header[48];
    const int n = std::snprintf(header, sizeof header, "%02d.%02d.%04d %02d:%02d:%02d.%03d \t| ",
                                item.m_date.m_day, item.m_date.m_month, item.m_date.m_year,
                                item.m_time.m_hour, item.m_time.m_minute, item.m_time.m_second,
                                item.m_time.m_millisecond);
    Append(header, static_cast<std::size_t>(n));
    Append(item.m_text.data(), item.m_text.size());
    Append("\xA0\n", 2);
  }
};

// Does nothing, but takes identifier 1 when the constructor registers it, so the first function a
// caller adds gets 2.
void MemoryTracker(kx_log::Logger&, uint32_t, uint32_t, uint32_t) {}

}  // namespace

class MemoryDiagnostic::Implementation
    : public BasicWorkerThread<MemoryDiagnostic::Implementation> {
 public:
  // The process id in the file name keeps processes with the same base name apart. The worker does
  // not run until Start is called.
  Implementation(const std::string& directory, const std::string& baseName, uint32_t intervalMs)
      : m_triggers{SYSThreadCondition(false), SYSThreadCondition(false), SYSThreadCondition(false)},
        m_log(2),
        m_stream(std::make_shared<DiagnosticLogStream>(
            directory, baseName + "_Diagnostic_" + std::to_string(::getpid()) + ".log")),
        m_intervalMs(intervalMs),
        m_lock(3000) {
    m_log.Start(m_stream, "MEM", "");
  }

  // The worker must be stopped here rather than in the base destructor, because it uses the
  // conditions, the log and the list, and those members are destroyed before the base.
  ~Implementation() {
    Stop();
    m_log.Log(2, 0, "End Diagnostic Log");
    m_log.Shutdown();
  }

  uint32_t WorkerLoop() {
    // Timer and requests share the pass number: a timeout followed by trigger 1 gives passes 1 and
    // 2. A request also restarts the interval, since the next wait begins with the full timeout.
    for (uint32_t pass = 1;; ++pass) {
      const uint32_t result = SysWaitForMultiple(
          3, m_triggers, 0, m_intervalMs == 0 ? SYS_WAIT_INFINITE : m_intervalMs);
      if (result == SYS_WAIT_OBJECT_0 + 2) break;
      if (result == SYS_WAIT_OBJECT_0) {
        CallAll(MemoryDiagnostic::kReasonTrigger0, pass);
      } else if (result == SYS_WAIT_OBJECT_0 + 1) {
        CallAll(MemoryDiagnostic::kReasonTrigger1, pass);
      } else if (result == SYS_WAIT_TIMEOUT) {
        CallAll(MemoryDiagnostic::kReasonTimer, pass);
      }
    }
    return 0;
  }

  SYSThreadCondition& GetStopEvent() { return m_triggers[2]; }

  // Entries are not removed, so the new size is an identifier no earlier function has. The lock
  // keeps push_back from moving the list while CallAll walks it.
  uint32_t Register(DiagnosticFunction function) {
    CriticalSectionLock lock(m_lock, true);
    m_functions.push_back(std::move(function));
    return static_cast<uint32_t>(m_functions.size());
  }

  // The bound protects index 2, the stop condition: kReasonTimer is also 2 and must not end the
  // worker.
  bool Trigger(uint32_t reason) { return reason < 2 && m_triggers[reason].Signal(); }

  std::string GetPath() const { return m_stream->GetPath(); }

 private:
  // The lock is held while the functions run, so a slow one delays Register. A function must not
  // register another, which would change the list under this loop.
  void CallAll(uint32_t reason, uint32_t pass) {
    CriticalSectionLock lock(m_lock, true);
    for (const DiagnosticFunction& function : m_functions)
      function(m_log, reason, m_intervalMs, pass);
  }

  SYSThreadCondition m_triggers[3];  // trigger 0, trigger 1, stop
  kx_log::Logger m_log;
  std::shared_ptr<DiagnosticLogStream> m_stream;
  uint32_t m_intervalMs;
  KXCriticalSection m_lock;
  std::vector<DiagnosticFunction> m_functions;
};

MemoryDiagnostic::MemoryDiagnostic(const std::string& logDirectory, const std::string& baseName,
                                   const std::string& programName, uint32_t intervalMs,
                                   const std::string& description)
    : m_implementation(std::make_unique<Implementation>(logDirectory, baseName, intervalMs)) {
  // Reached once the log file is open, so a failed open throws without announcing a log.
  kx_log::GetDefaultLogger().Log(2, 10000354, "Starting Diagnostic Log: %s (%s)",
                                 programName.c_str(), description.c_str());
  m_implementation->Register(&MemoryTracker);
}

// Defined here, where Implementation is complete, because unique_ptr needs that to delete it.
MemoryDiagnostic::~MemoryDiagnostic() = default;

bool MemoryDiagnostic::Start() { return m_implementation->Start("Memory Diagnostics"); }

uint32_t MemoryDiagnostic::RegisterDiagnosticFunction(DiagnosticFunction function) {
  return m_implementation->Register(std::move(function));
}

bool MemoryDiagnostic::Trigger(uint32_t reason) { return m_implementation->Trigger(reason); }

std::string MemoryDiagnostic::GetLogPath() const { return m_implementation->GetPath(); }

}  // namespace kx_coreutils_ns
