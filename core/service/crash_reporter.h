// Crash reports: a fault signal (or a request) appends a report to "<program>_rpt.log" in the
// report directory (the program's own directory unless set) and writes a text dump beside it
// named "<program>HH-MM-SS-mmmm_YYYY-MM-DD.mdmp": the faulting context, the memory map and the
// stacks of all threads. Reports and dumps are created readable by the owner only. A fault then
// runs the process's failure hooks and is passed on to the handler that was there before.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/service/debug_help_wrapper.h"
#include "core/sys/kx_critical_section.h"

namespace kx_coreutils_ns {

// The code under which a requested dump of the current state is written.
constexpr uint32_t kUserRequestedDumpCode = 54321;

// What a fault hands to the filter.
struct ExceptionPointers {
  uint32_t m_code = 0;
  int m_signal = 0;
  siginfo_t* m_info = nullptr;
  void* m_context = nullptr;
};

// The table name of an exception code, or null for a code outside the table.
const char* GetExceptionCodeName(uint32_t code);
// The table name, else the system's text for the signal the code stands for.
const char* GetExceptionCodeText(uint32_t code);

class CrashReporter {
 public:
  CrashReporter();
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  void SetDescription(const std::string& description);
  void SetMiniDumpType(uint32_t type);
  uint32_t GetMiniDumpType() const;
  // Returns the previous directory; a changed directory closes the open report file.
  std::string SetReportDirectory(const std::string& directory);
  // The report file's full path.
  std::string GetReportPath() const;

  // Head, optional "Reason for Minidump" line, a dump of the current state, foot.
  void WriteUserRequestedCallStack(const char* reason);
  // The report of a fault, the hooks, then the wait for other faulting threads. Called from the
  // fault signal handler; only async-signal-safe steps before the flush and the hooks.
  void TopLevelExceptionFilter(ExceptionPointers* pointers);
  // Writes the dump and its lines into the report; true when a dump was written.
  bool WriteMiniDump(const ExceptionPointers* pointers);

 private:
  struct State;
  KXCriticalSection m_lock;
  DebugHelpWrapper m_debugHelp;
  std::unique_ptr<State> m_state;
};

// The process's reporter, created on first use; creating it installs the fault handlers.
CrashReporter& GetCrashReporter();

void SetCrashReportDescription(const std::string& description);
void SetMiniDumpType(uint32_t type);
uint32_t GetMiniDumpType();
std::string SetCrashReportDirectory(const std::string& directory);
void WriteUserRequestedCallStack(const char* reason);
// False: this is a console program (never a graphical one).
bool GetProgramIsGraphical();

}  // namespace kx_coreutils_ns
