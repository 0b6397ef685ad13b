// A low-activity worker, "Memory Diagnostics", that owns a diagnostic log of its own
// ("<base>_Diagnostic_<pid>.log" in the given directory) and calls its diagnostic functions with
// that log on a timer (reason 2) or on request (reasons 0 and 1). The only function registered
// by default is the memory tracker, which writes nothing, so the log normally holds only its
// closing line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kx_log {
class Logger;
}

namespace kx_coreutils_ns {

class MemoryDiagnostic {
 public:
  // Reasons a diagnostic function is called with.
  static constexpr uint32_t kReasonTrigger0 = 0;
  static constexpr uint32_t kReasonTrigger1 = 1;
  static constexpr uint32_t kReasonTimer = 2;

  // Arguments: the diagnostic log, the reason, the interval in ms and the pass number (from 1).
  using DiagnosticFunction =
      std::function<void(kx_log::Logger& log, uint32_t reason, uint32_t intervalMs, uint32_t pass)>;

  // Opens the diagnostic log (throws std::runtime_error when the file cannot be opened) and logs
  // "Starting Diagnostic Log: <program> (<description>)" on the default logger. An interval of 0
  // means no periodic wake-up.
  MemoryDiagnostic(const std::string& logDirectory, const std::string& baseName,
                   const std::string& programName, uint32_t intervalMs,
                   const std::string& description);
  // Stops the worker (waiting at most 15000 ms), writes "End Diagnostic Log" and closes the log.
  ~MemoryDiagnostic();
  MemoryDiagnostic(const MemoryDiagnostic&) = delete;
  MemoryDiagnostic& operator=(const MemoryDiagnostic&) = delete;

  bool Start();
  // Returns the function's identifier (one more than the number registered before).
  uint32_t RegisterDiagnosticFunction(DiagnosticFunction function);
  // Wakes the worker to call every function with reason 0 or 1; false for another reason.
  bool Trigger(uint32_t reason);
  std::string GetLogPath() const;

  class Implementation;

 private:
  std::unique_ptr<Implementation> m_implementation;
};

}  // namespace kx_coreutils_ns
