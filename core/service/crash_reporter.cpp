// Crash reports.
#include "core/service/crash_reporter.h"

#include <fcntl.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/hooks/core_hooks.h"
#include "core/service/signal_safe_text.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread.h"
#include "core/sys/unhandled_exception_hook_chain.h"
#include "platform/fault_signals.h"
#include "platform/process_image.h"
#include "platform/regular_file.h"
#include "platform/thread_id.h"
#include "platform/thread_stacks.h"

namespace kx_coreutils_ns {
namespace {

namespace kp = kx_platform_ns;
using Line = SignalSafeText<1024>;
using PathText = SignalSafeText<4096>;

constexpr std::size_t kPathSize = 4096;
constexpr uint32_t kFilterLockWaitMs = 20000;
constexpr unsigned kWatchdogSeconds = 60;
// Added to the configured dump type for the first attempt only; the retry in WriteMiniDump goes
// without them.
constexpr uint32_t kExtendedDumpFlags = 0x21100;
const char kEqualsLine[] =
    "=========================================================================================="
    "===============";
static_assert(sizeof kEqualsLine - 1 == 105);

struct CodeName {
  uint32_t m_code;
  const char* m_name;
};
// Searched from front to back by GetExceptionCodeName, so the order carries no meaning.
constexpr CodeName kCodeNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// Local time without the time-zone lock, which a signal handler must not take: the zone's UTC
// offsets and the times they change for the next 20 years are worked out outside signal
// handlers, so a report written after a daylight-saving change still shows local time.
struct OffsetTable {
  // Two changes a year for 20 years make 40 entries, plus the one for the present offset: 41,
  // which fits.
  static constexpr int kMax = 64;
  int count = 0;
  int64_t from[kMax] = {};  // UTC seconds from which offset[i] holds
  long offset[kMax] = {};
};
OffsetTable g_offsets[2];
std::atomic<unsigned> g_offsetsVersion{0};  // readers use g_offsets[version % 2], the complete one
// Keeps two refreshes from filling the same table. Readers never take it, which is what lets a
// signal handler read the offsets.
std::mutex g_offsetsLock;

// Takes the time-zone lock through localtime_r, so it must stay out of the signal path. A time
// that cannot be converted counts as UTC.
long OffsetAt(int64_t when) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  return ::localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
}

// Fills the table that readers are not using and then switches them over to it. At version 4
// readers use table 0, so table 1 is rewritten and version 5 published.
void RefreshUtcOffset() {
  std::lock_guard<std::mutex> guard(g_offsetsLock);
  const unsigned version = g_offsetsVersion.load(std::memory_order_relaxed);
  OffsetTable& table = g_offsets[(version + 1) % 2];
  constexpr int64_t kStep = 7 * 86400;  // zones change at most a few times a year
  int64_t at = static_cast<int64_t>(std::time(nullptr));
  table.count = 1;
  // The first entry has no lower bound, so a clock that was set back still finds an offset.
  table.from[0] = INT64_MIN;
  table.offset[0] = OffsetAt(at);
  // Stops at the 20-year horizon or when the table is full; after that the last offset found holds
  // for all later times.
  for (const int64_t end = at + 20 * 366 * 86400; at < end && table.count < OffsetTable::kMax;) {
    const long current = table.offset[table.count - 1];
    if (OffsetAt(at + kStep) == current) {
      at += kStep;
      continue;
    }
    int64_t low = at, high = at + kStep;  // offset(low) == current != offset(high)
    // Halves the week, 604800 seconds, down to one second in about 20 rounds. At the end high is
    // the first second with the new offset.
    while (high - low > 1) {
      const int64_t middle = low + (high - low) / 2;
      (OffsetAt(middle) == current ? low : high) = middle;
    }
    table.from[table.count] = high;
    table.offset[table.count++] = OffsetAt(high);
    // The scan goes on from the change itself, not a week later, so another change soon after it
    // is still seen.
    at = high;
  }
  // The release order makes the finished entries visible to a reader that loads the new version
  // with acquire order.
  g_offsetsVersion.store(version + 1, std::memory_order_release);
}

// Lock-free lookup for use in a signal handler. Entries are in ascending order of time, so the
// last one that starts at or before the given moment wins. After four disturbed attempts the value
// read last is used, because a slightly wrong time is better than a handler that loops without
// end.
long UtcOffsetAt(int64_t when) {
  long offset = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const unsigned version = g_offsetsVersion.load(std::memory_order_acquire);
    const OffsetTable& table = g_offsets[version % 2];
    for (int i = 0; i < table.count && table.from[i] <= when; ++i) offset = table.offset[i];
    // Two refreshes while reading would have rewritten this table: read again then.
    if (g_offsetsVersion.load(std::memory_order_acquire) == version) break;
  }
  return offset;
}

struct LocalClock {
  int year, month, day, hour, minute, second, millisecond;
};
// Does the calendar arithmetic itself because localtime_r is barred in a signal handler.
LocalClock LocalNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t seconds = static_cast<int64_t>(ts.tv_sec) + UtcOffsetAt(ts.tv_sec);
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division rounds toward zero, so a negative time needs correcting: -1 second gives day 0 and
  // rest -1, which becomes day -1 and rest 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts the leap day at the end, in blocks of 400
  // years or 146097 days. For 2024-03-01, days is 19783 and z is 739251, so era is 5 and doe 8766;
  // yoe then comes to 24 and doy to 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from 0 for March to 11 for February. In the example mp is 0, which gives day 1 and
  // month 3.
  const int64_t mp = (5 * doy + 2) / 153;
  LocalClock clock{};
  clock.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  clock.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one more: 24 + 5 * 400
  // stays 2024 for March.
  clock.year = static_cast<int>(yoe + era * 400 + (clock.month <= 2 ? 1 : 0));
  clock.hour = static_cast<int>(rest / 3600);
  clock.minute = static_cast<int>(rest % 3600 / 60);
  clock.second = static_cast<int>(rest % 60);
  clock.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return clock;
}

// Null outside the reporter's lifetime; FaultEntry then only forwards the signal.
std::atomic<CrashReporter*> g_reporter{nullptr};
// Counts the threads that are writing or waiting to write a report, so that none of them lets the
// process end while another is still busy.
std::atomic<int> g_threadsInFilter{0};
// These three belong to one thread each, so a second fault jumps back into the filter call of the
// thread that raised it.
thread_local int t_filterDepth = 0;
thread_local bool t_jumpArmed = false;
thread_local sigjmp_buf t_jump;

// Signal handler for the faults. The first fault of a thread is reported and then forwarded to the
// earlier handler. The depth is raised before the filter runs, which is how a fault inside the
// filter is recognised.
void FaultEntry(int signalNumber, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (t_filterDepth > 0) {
    // A fault while this thread writes its report: back into the filter, which notes it.
    if (t_jumpArmed) siglongjmp(t_jump, 1);
    // The filter is running but its jump point is not set, or no longer set, so there is nowhere
    // to return to and the fault goes straight on.
    kp::ForwardFaultSignal(signalNumber, info, context);
    return;
  }
  CrashReporter* reporter = g_reporter.load(std::memory_order_acquire);
  if (reporter != nullptr) {
    ++t_filterDepth;
    ExceptionPointers pointers;
    pointers.m_code = kp::ExceptionCodeFromSignal(*info, context);
    pointers.m_signal = signalNumber;
    pointers.m_info = info;
    pointers.m_context = context;
    reporter->TopLevelExceptionFilter(&pointers);
    --t_filterDepth;
  }
  // Restored before forwarding, so the next handler sees the value the interrupted code had.
  errno = savedErrno;
  kp::ForwardFaultSignal(signalNumber, info, context);
}

// The default action of SIGALRM ends the process, whereas a handler set by the program could
// swallow the alarm. A process has a single alarm, so another thread that faults later starts the
// 60 seconds afresh.
void ArmWatchdog() {
  // However the failure path blocks (a lock held by the faulting code), the process ends.
  kp::ResetSignalToDefault(SIGALRM);
  ::alarm(kWatchdogSeconds);
}

}  // namespace

// Paths and names sit in fixed arrays that are filled in advance, so the fault path can build file
// names without allocating memory.
struct CrashReporter::State {
  std::atomic<uint32_t> m_dumpType{0};
  char m_programPath[kPathSize] = {};
  char m_programName[256] = {};
  char m_programDirectory[kPathSize] = {};
  char m_directory[kPathSize] = {};  // empty: the program's directory
  // Assigned under m_lock; the fault path only reads it.
  std::string m_description;
  // -1 while closed. The first Write opens the file and it stays open until Close.
  int m_reportFd = -1;

  const char* Directory() const {
    return m_directory[0] != '\0' ? m_directory : m_programDirectory;
  }

  bool ReportPath(PathText& path) const {
    path.Append(Directory()).Append("/").Append(m_programName).Append("_rpt.log");
    // Lengths up to 4094 pass. A text that fills the buffer is refused, because it may have been
    // cut short.
    return path.size() < kPathSize - 1;
  }

  // Opens the report on demand. If that fails the text is dropped and the next call tries again,
  // so reporting never stops the rest of the fault path.
  void Write(const char* text, std::size_t length) {
    if (m_reportFd < 0) {
      PathText path;
      if (!ReportPath(path)) return;
      // Only a regular file: a FIFO planted there would hold the failure path until the watchdog.
      m_reportFd = kp::OpenRegularFileForWriting(path.c_str(), O_APPEND | O_DSYNC, 0600);
      if (m_reportFd < 0) return;
    }
    kp::WriteAll(m_reportFd, text, length);
  }
  void Write(const Line& line) { Write(line.c_str(), line.size()); }
  void Write(const char* text) { Write(text, std::strlen(text)); }

  void Close() {
    if (m_reportFd >= 0) ::close(m_reportFd);
    // The reset makes the next Write open the file again, under the directory that is set by then.
    m_reportFd = -1;
  }

  // Builds the whole head in one buffer and writes it in one go, for example "New Exception on
  // 03/01/2024 at time 14:05:09" below the line of equals signs.
  void SectionHead(const char* left, const char* title, const char* right) {
    const LocalClock now = LocalNow();
    Line line;
    line.Append(kEqualsLine).Append("\r\n");
    line.Append(left).Append("  ").Append(title).Append(" on ").Decimal(now.month, 2).Append("/");
    line.Decimal(now.day, 2)
        .Append("/")
        .Decimal(now.year, 4)
        .Append(" at time ")
        .Decimal(now.hour, 2);
    line.Append(":").Decimal(now.minute, 2).Append(":").Decimal(now.second, 2).Append("  ");
    line.Append(right).Append("\r\n");
    Write(line);
  }

  void SectionFoot() {
    Line line;
    line.Append("\r\n").Append(kEqualsLine).Append("\r\n\r\n");
    Write(line);
    // Forces the finished section out before the caller goes on to hooks that may fail.
    if (m_reportFd >= 0) ::fsync(m_reportFd);
  }

  // Takes the error as an argument because errno may have changed by the time the line is written.
  void SystemErrorLine(const char* label, int error) {
    Line line;
    line.Append(label).Append(": (0x").Hex(static_cast<uint32_t>(error)).Append(") ");
    line.Append(kp::ErrorDescription(error)).Append("\r\n");
    Write(line);
  }
};

const char* GetExceptionCodeName(uint32_t code) {
  for (const CodeName& entry : kCodeNames) {
    if (entry.m_code == code) return entry.m_name;
  }
  return nullptr;
}

const char* GetExceptionCodeText(uint32_t code) {
  const char* name = GetExceptionCodeName(code);
  return name != nullptr ? name : kp::SignalDescription(kp::SignalFromExceptionCode(code));
}

// The order matters: offsets and paths are ready before the handlers are installed, and the
// pointer is published last. A fault that arrives in between finds no reporter and is only
// forwarded.
CrashReporter::CrashReporter() : m_lock(3000), m_state(std::make_unique<State>()) {
  RefreshUtcOffset();
  State& s = *m_state;
  if (kp::ReadProgramPath(s.m_programPath, kPathSize)) {
    const char* slash = std::strrchr(s.m_programPath, '/');
    // For "/opt/app/server.bin" the directory becomes "/opt/app" and the name "server". A program
    // directly under the root gets an empty directory, to which the later "/" still gives the
    // right path.
    const std::size_t directoryLength =
        slash != nullptr ? static_cast<std::size_t>(slash - s.m_programPath) : 0;
    std::memcpy(s.m_programDirectory, s.m_programPath, directoryLength);
    s.m_programDirectory[directoryLength] = '\0';
    const char* base = slash != nullptr ? slash + 1 : s.m_programPath;
    const std::size_t nameLength = std::min(std::strlen(base), sizeof s.m_programName - 1);
    std::memcpy(s.m_programName, base, nameLength);
    s.m_programName[nameLength] = '\0';
    char* dot = std::strrchr(s.m_programName, '.');
    // A leading dot is part of the name, so ".tool" is not cut down to nothing.
    if (dot != nullptr && dot != s.m_programName) *dot = '\0';
  } else {
    std::strcpy(s.m_programName, "program");
    std::strcpy(s.m_programDirectory, ".");
  }
  kp::InstallThreadStackSampler();
  kp::InstallFaultSignalHandlers(&FaultEntry);
  g_reporter.store(this, std::memory_order_release);
}

CrashReporter::~CrashReporter() {
  // Cleared first, so a fault during destruction is forwarded and does not reach a reporter that
  // is being taken apart.
  g_reporter.store(nullptr, std::memory_order_release);
  kp::RestoreFaultSignalHandlers();
  m_state->Close();
}

void CrashReporter::SetDescription(const std::string& description) {
  CriticalSectionLock lock(m_lock, true);
  m_state->m_description = description;
}

// Atomic and without the lock, so the type can be changed while a report is being written;
// WriteMiniDump reads it once and uses that value for both attempts.
void CrashReporter::SetMiniDumpType(uint32_t type) { m_state->m_dumpType.store(type); }
uint32_t CrashReporter::GetMiniDumpType() const { return m_state->m_dumpType.load(); }

// An empty argument goes back to the program's directory. A path of 4096 bytes or more is ignored,
// and the return value alone does not show that.
std::string CrashReporter::SetReportDirectory(const std::string& directory) {
  CriticalSectionLock lock(m_lock, true);
  State& s = *m_state;
  std::string previous = s.m_directory;
  if (directory != previous && directory.size() < kPathSize) {
    std::memcpy(s.m_directory, directory.c_str(), directory.size() + 1);
    s.Close();
  }
  return previous;
}

std::string CrashReporter::GetReportPath() const {
  CriticalSectionLock lock(m_lock, true);
  PathText path;
  m_state->ReportPath(path);
  return path.c_str();
}

// Tries a dump with the extended flags and, if that fails, a second one with the configured type
// alone. The outcome goes into the report either way. Null pointers give a dump without exception
// data.
bool CrashReporter::WriteMiniDump(const ExceptionPointers* pointers) {
  // Bounded, like the filter's own wait: a fault must not wait for ever on a stuck report.
  CriticalSectionLock lock(m_lock, false);
  // WriteUserRequestedCallStack already holds the lock here, so this relies on the same thread
  // being able to enter again. The result is not checked: after the wait the dump is written with
  // or without the lock.
  lock.TryLockFor(kFilterLockWaitMs);
  State& s = *m_state;
  const LocalClock now = LocalNow();
  PathText name;
  name.Append(s.Directory()).Append("/").Append(s.m_programName);
  // The time follows the program name directly and milliseconds take four digits:
  // "app14-05-09-0042_2024-03-01.mdmp".
  name.Decimal(now.hour, 2).Append("-").Decimal(now.minute, 2).Append("-").Decimal(now.second, 2);
  name.Append("-").Decimal(now.millisecond, 4).Append("_").Decimal(now.year, 4).Append("-");
  name.Decimal(now.month, 2).Append("-").Decimal(now.day, 2).Append(".mdmp");
  if (name.size() >= kPathSize - 1) {
    s.Write("Error: Unable to generate mini dump file name\r\n");
    return false;
  }
  DumpExceptionInfo info;
  DumpExceptionInfo* infoPointer = nullptr;
  if (pointers != nullptr) {
    info.m_code = pointers->m_code;
    info.m_signal = pointers->m_info;
    info.m_context = pointers->m_context;
    info.m_threadId = static_cast<pid_t>(kx_platform_ns::CurrentThreadId());
    // A requested dump comes with a code but no signal data, and this tells the two cases apart.
    info.m_inSignalHandler = pointers->m_info != nullptr;
    infoPointer = &info;
  }
  const uint32_t type = s.m_dumpType.load();
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  bool written = false;
  int lastError = 0;
  int fd = ::open(name.c_str(), flags, 0600);
  if (fd < 0) {
    // A file that cannot be created ends the attempt, since other dump flags would not change
    // that.
    lastError = errno;
    s.SystemErrorLine("Error creating mini dump file", lastError);
  } else {
    if (m_debugHelp.WriteDump(fd, type | kExtendedDumpFlags, infoPointer)) {
      written = true;
      s.Write("Mini dump contains extended information\r\n");
    } else {
      // Saved before close and unlink, either of which may overwrite errno.
      lastError = errno;
      ::close(fd);
      fd = -1;
      // Removes the partial dump, so none is left behind if the second open fails.
      if (::unlink(name.c_str()) != 0)
        s.SystemErrorLine("Unable to delete failed mini dump file", errno);
      fd = ::open(name.c_str(), flags, 0600);
      if (fd < 0) {
        // Replaces the error of the first attempt, so the closing error line names the latest
        // failure.
        lastError = errno;
        s.SystemErrorLine("Error creating 2nd mini dump file", lastError);
      } else if (m_debugHelp.WriteDump(fd, type, infoPointer)) {
        written = true;
      } else {
        lastError = errno;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  if (!written) s.Write("*** Mini Dump Creation Failed! ***\r\n\r\n");
  Line line;
  // Written after a failure too, so the report shows which path was tried.
  line.Append("File Name: ").Append(name.c_str()).Append("\r\n");
  s.Write(line);
  if (!written) s.SystemErrorLine("Error", lastError);
  return written;
}

void CrashReporter::WriteUserRequestedCallStack(const char* reason) {
  // This runs outside a signal handler, so it is a chance to renew the offsets and move the
  // 20-year horizon forward. It comes before the lock so that the two locks are never held
  // together.
  RefreshUtcOffset();
  CriticalSectionLock lock(m_lock, true);
  State& s = *m_state;
  s.SectionHead("===============", "User Requested Callstack ( Not A Crash )", "===============");
  if (reason != nullptr && reason[0] != '\0') {
    Line line;
    line.Append("Reason for Minidump: ").Append(reason).Append("\r\n");
    s.Write(line);
  }
  s.Write("\r\n");
  ExceptionPointers requested;
  // Signal data and context stay null, which WriteMiniDump takes as a dump outside a handler.
  requested.m_code = kUserRequestedDumpCode;
  WriteMiniDump(&requested);
  s.SectionFoot();
}

// Writes the report under the lock, runs the failure hooks, then waits until the other faulting
// threads are done. It returns to FaultEntry, which forwards the signal.
void CrashReporter::TopLevelExceptionFilter(ExceptionPointers* pointers) {
  // Armed first, so the waits for the lock below are covered as well.
  ArmWatchdog();
  // Counted before the wait for the lock, so a thread that is still queueing already holds back
  // the others at the end.
  g_threadsInFilter.fetch_add(1);
  State& s = *m_state;
  CriticalSectionLock lock(m_lock, false);
  // A thread that cannot have the lock in time writes anyway: a mixed report beats none.
  lock.TryLockFor(kFilterLockWaitMs);
  // Returns 0 on the direct pass and 1 when FaultEntry jumps back here. The second argument saves
  // the signal mask, so the jump also undoes the blocking done by the nested handler.
  if (sigsetjmp(t_jump, 1) == 0) {
    t_jumpArmed = true;
    s.SectionHead("=============================", "New Exception", "============================");
    Line line;
    line.Append("Exception code: ").Hex(pointers->m_code, 8).Append(" ");
    line.Append(GetExceptionCodeText(pointers->m_code)).Append("\r\n");
    s.Write(line);
    // This is the address of the instruction that was running, not the memory address it tried to
    // use.
    const uintptr_t address = kp::ContextProgramCounter(pointers->m_context);
    kp::ModuleLocation module;
    line.Clear();
    line.Append("Fault address: ").Hex(address, 8).Append(" ");
    if (kp::FindModuleLocation(address, &module)) {
      line.Hex(module.m_segment, 2).Append(":").Hex(module.m_offset, 8).Append("\r\nApplication: ");
      line.Append(module.m_path != nullptr && module.m_path[0] != '\0' ? module.m_path
                                                                       : s.m_programPath);
    } else {
      line.Append("00:")
          .Hex(address, 8)
          .Append("\r\nApplication: (the address lies in no loaded module)");
    }
    line.Append("\r\n");
    s.Write(line);
    if (!s.m_description.empty()) s.Write(s.m_description.c_str(), s.m_description.size());
    s.Write("\r\n");
    // The result is not needed here, since the dump writes its own success or failure lines.
    WriteMiniDump(pointers);
    s.SectionFoot();
    // Past this point the report is on disk; what follows may take locks of the failed code.
    std::fflush(nullptr);
    const UnhandledExceptionEvent event{kUnhandledException, pointers};
    // The jump point is still set, so a fault in a hook also ends up in the branch below and does
    // not start a second report.
    GetUnhandledExceptionHookChain().RunFailureHooks(event);
  } else {
    s.Write("Caught Exception while Generating exception report\r\n");
  }
  // From here on another fault of this thread is forwarded at once, because the saved frame is
  // about to go away.
  t_jumpArmed = false;
  // Released before the wait, so other faulting threads can write their reports. Returning early
  // would forward the signal and could end the process in the middle of one.
  lock.Unlock();
  g_threadsInFilter.fetch_sub(1);
  while (g_threadsInFilter.load() > 0) SysSleep(500);
  // The threads share one descriptor, so closing it takes the lock again, with the same bounded
  // wait.
  CriticalSectionLock closing(m_lock, false);
  closing.TryLockFor(kFilterLockWaitMs);
  s.Close();
}

CrashReporter& GetCrashReporter() {
  // Initialised once even if several threads get here together. At normal exit its destructor puts
  // the earlier fault handlers back.
  static CrashReporter reporter;
  return reporter;
}

// Whichever of these functions is called first creates the reporter and so installs the fault
// handlers, even if it only reads the dump type.
void SetCrashReportDescription(const std::string& description) {
  GetCrashReporter().SetDescription(description);
}
void SetMiniDumpType(uint32_t type) { GetCrashReporter().SetMiniDumpType(type); }
uint32_t GetMiniDumpType() { return GetCrashReporter().GetMiniDumpType(); }
std::string SetCrashReportDirectory(const std::string& directory) {
  return GetCrashReporter().SetReportDirectory(directory);
}
void WriteUserRequestedCallStack(const char* reason) {
  GetCrashReporter().WriteUserRequestedCallStack(reason);
}

namespace {

// The crash hooks of the lowest layer reach this reporter unless a program installs others.
struct InstallCrashHookDefaults {
  // Runs during static initialisation. The lambdas reach the reporter only when they are called,
  // so registering them does not create it.
  InstallCrashHookDefaults() {
    SetDefaultCrashReportHooks({[] { return static_cast<int32_t>(GetMiniDumpType()); },
                                [](int32_t type) { SetMiniDumpType(static_cast<uint32_t>(type)); },
                                [](const char* reason) { WriteUserRequestedCallStack(reason); }});
  }
} g_installCrashHookDefaults;

}  // namespace

bool GetProgramIsGraphical() {
  // Worked out on the first call and kept, so later calls do not inspect the image again.
  static const bool graphical = [] {
    DebugHelpWrapper debugHelp;
    return debugHelp.GetImageSubsystem() == 2;
  }();
  return graphical;
}

}  // namespace kx_coreutils_ns
