/*
 * Checks the crash reporter by letting it write real reports and dumps into temporary directories
 * and reading them back. Whatever ends a process, or might block it, runs in a child whose exit
 * code or signal the parent examines; requested and deadlock reports mostly run in the test
 * process, which has to survive them. Threads are brought into a known state by polling flags or
 * files before the step that depends on them. The reporter's directory, the lock settings and the
 * stop flags are shared by the whole process, so tests that change them restore or reset them.
 */
#include "core/service/crash_reporter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "core/hooks/core_hooks.h"
#include "core/log/logger.h"
#include "core/service/service_shell.h"
#include "core/service/test/crash_test_support.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread.h"
#include "core/sys/sys_thread_condition.h"
#include "core/sys/unhandled_exception_hook_chain.h"
#include "core/test/core_test_support.h"
#include "platform/fault_signals.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using namespace kx_coreutils_ns;
using kx_core_test::CountOf;
using kx_test::ReadText;
namespace fs = std::filesystem;

// Points the reporter at a directory for one test and back afterwards.
class ReportDirectory {
 public:
  // The setter returns the directory it replaces, which the destructor puts back. Tests declare
  // this after their TempDir, so the reporter is pointed elsewhere before that object goes away.
  explicit ReportDirectory(const fs::path& dir)
      : m_previous(SetCrashReportDirectory(dir.string())) {}
  ~ReportDirectory() { SetCrashReportDirectory(m_previous); }

 private:
  std::string m_previous;
};

fs::path ReportFile(const fs::path& dir) {
  return dir / (kx_core_test::ProgramName() + "_rpt.log");
}

// A failed stat leaves the zeroed structure, so a missing file yields 0 and fails a comparison
// with 0600.
unsigned FileMode(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(CrashReporter, SignalsMapToExceptionCodes) {
  namespace kp = kx_platform_ns;
  struct Case {
    int signal;
    int code;
    // These two tell a stack overflow from another bad access. In the table 256 bytes below or
    // above the stack pointer counts as overflow, while 0x20000 (131072) bytes below does not. No
    // fault is raised: the values go straight to the mapping.
    uintptr_t address;
    uintptr_t sp;
    uint32_t expected;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, 0x7fff0000, 0xC0000005},
      {SIGSEGV, SEGV_MAPERR, 0x7ffeff00, 0x7fff0000, 0xC00000FD},  // just below the stack pointer
      {SIGSEGV, SEGV_ACCERR, 0x7fff0100, 0x7fff0000, 0xC00000FD},  // just above it
      {SIGSEGV, SEGV_ACCERR, 0x7ffd0000, 0x7fff0000, 0xC0000005},  // far below: no overflow
      {SIGBUS, BUS_ADRALN, 0, 0, 0x80000002},
      {SIGBUS, BUS_ADRERR, 0, 0, 0xC0000006},
      {SIGFPE, FPE_INTDIV, 0, 0, 0xC0000094},
      {SIGFPE, FPE_INTOVF, 0, 0, 0xC0000095},
      {SIGFPE, FPE_FLTDIV, 0, 0, 0xC000008E},
      {SIGFPE, FPE_FLTSUB, 0, 0, 0xC000008C},
      {SIGFPE, FPE_FLTINV, 0, 0, 0xC0000090},
      {SIGILL, ILL_ILLOPN, 0, 0, 0xC000001D},
      {SIGILL, ILL_PRVOPC, 0, 0, 0xC0000096},
      {SIGTRAP, TRAP_BRKPT, 0, 0, 0x80000003},
      {SIGTRAP, TRAP_TRACE, 0, 0, 0x80000004},
      {SIGABRT, SI_TKILL, 0, 0, 0x40000015},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kp::ExceptionCodeFromSignal(c.signal, c.code, c.address, c.sp), c.expected)
        << c.signal << "/" << c.code;
  }
  EXPECT_STREQ(GetExceptionCodeText(0xC0000094), "INT_DIVIDE_BY_ZERO");
  EXPECT_STREQ(GetExceptionCodeText(0x80000001), "GUARD_PAGE");
  // Outside the table: the system's text for the signal the code stands for.
  EXPECT_EQ(GetExceptionCodeName(0x40000015), nullptr);
  EXPECT_STREQ(GetExceptionCodeText(0x40000015), "Aborted");
}

void NullDereference() {
  // Both the pointer and its target are volatile, so the compiler can neither see the null nor
  // drop the store.
  volatile int* volatile pointer = nullptr;
  *pointer = 1;
}
void DivideByZero() {
  // Volatile operands keep the division for run time, where an x86 processor turns it into SIGFPE.
  volatile int zero = 0;
  volatile int dividend = 7;
  volatile int result = dividend / zero;
  (void)result;
}
void Abort() { std::abort(); }
// Volatile, so the compiler must allow for the recursion ending and cannot treat it as endless.
volatile bool g_keepRecursing = true;
int Recurse(int depth) {
  volatile char frame[256];
  frame[depth % 256] = static_cast<char>(depth);
  if (!g_keepRecursing) return 0;
  // The addition after the call keeps it from becoming a jump that reuses the frame, so each level
  // takes at least 256 bytes of stack until none is left.
  return Recurse(depth + 1) + frame[(depth + 1) % 256];
}
void OverflowTheStack() { Recurse(0); }
// Volatile, so the call really goes through the null pointer and the faulting address is 0,
// outside any module.
void (*volatile g_nowhere)() = nullptr;
void CallNowhere() { g_nowhere(); }

// A previous action that ignores the signal (whatever its flags say) is no function to call:
// passing the signal on ends the process on that signal.
TEST(CrashReporter, ForwardingPastAnIgnoringPreviousActionEndsOnTheSignal) {
  namespace kp = kx_platform_ns;
  // SA_SIGINFO normally says that the action holds a three-argument handler. Both values are tried
  // because SIG_IGN must be recognised by its value, whatever the flags say.
  for (const int flags : {0, SA_SIGINFO}) {
    const auto end = kx_test::RunInChild([flags] {
      // Takes away handlers inherited from the parent, so that the installation below finds the
      // ignoring action as the previous one.
      kp::RestoreFaultSignalHandlers();
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ignore.sa_flags = flags;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGTRAP, &ignore, nullptr);
      // This handler only forwards. If forwarding returned, the child would leave with exit code 3
      // and the check for a signal would fail.
      kp::InstallFaultSignalHandlers([](int signalNumber, siginfo_t* info, void* context) {
        kp::ForwardFaultSignal(signalNumber, info, context);
      });
      ::raise(SIGTRAP);
      ::_exit(3);
    });
    ASSERT_TRUE(end.m_finished);
    EXPECT_TRUE(end.m_signalled) << flags;
    EXPECT_EQ(end.m_signal, SIGTRAP) << flags;
  }
}

// Each fault runs in a child of its own with a fresh directory, so a report holds one section and
// the directory one dump.
TEST(CrashReporter, FaultWritesReportAndDumpRunsHooksAndEndsTheProcess) {
  KX_SKIP_UNDER_SANITIZERS("they report the deliberate faults before the crash reporter sees them");
  struct Case {
    const char* name;
    void (*fault)();
    int signal;
    const char* codeLine;
  } cases[] = {
      {"null", &NullDereference, SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION\r\n"},
      {"divide", &DivideByZero, SIGFPE, "Exception code: C0000094 INT_DIVIDE_BY_ZERO\r\n"},
      {"abort", &Abort, SIGABRT, "Exception code: 40000015 Aborted\r\n"},
      {"stack overflow", &OverflowTheStack, SIGSEGV, "Exception code: C00000FD STACK_OVERFLOW\r\n"},
      // The faulting address lies in no module: no path, segment or offset is known.
      {"call through null", &CallNowhere, SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempDir dir;
    // Filled by the hook in the child and read by the parent, since nothing kept in the child's
    // memory survives the fault.
    const fs::path hookFile = dir.Path() / "hook.txt";
    const auto end = kx_test::RunInChild([&] {
      SetCrashReportDirectory(dir.Path().string());
      SetCrashReportDescription("Crash Test Server 1.2.3");
      kx_core_test::RecordHookRuns(hookFile);
      // A second thread, blocked, whose stack the dump must hold too.
      std::thread([] {
        ::pthread_setname_np(::pthread_self(), "crash-idle");
        // pause returns after a handled signal, so the loop keeps the thread blocked for as long
        // as the child lives.
        for (;;) ::pause();
      }).detach();
      // Waits until the kernel shows the new name; a fault before that could give a dump without
      // the thread or its name. The comm file ends in a line feed, hence the one in the
      // comparison.
      kx_test::WaitUntil([] {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
          if (ReadText(task.path() / "comm") == "crash-idle\n") return true;
        }
        return false;
      });
      c.fault();
    });
    ASSERT_TRUE(end.m_finished) << "the failing process hung";
    EXPECT_TRUE(end.m_signalled);
    // The process must end on the original signal, so that a parent sees the true cause and not an
    // ordinary exit.
    EXPECT_EQ(end.m_signal, c.signal);

    const std::string report = ReadText(ReportFile(dir.Path()));
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // report begins with the header.
    EXPECT_EQ(
        report.rfind(std::string(105, '=') + "\r\n=============================  New Exception on ",
                     0),
        0u)
        << report;
    EXPECT_NE(report.find(c.codeLine), std::string::npos) << report;
    const std::regex faultLines(
        "Fault address: [0-9A-F]{8,16} [0-9A-F]{2}:[0-9A-F]{8,}\r\nApplication: /[^\r]+\r\n");
    if (c.fault == &CallNowhere) {
      EXPECT_NE(
          report.find(
              "Fault address: 00000000 00:00000000\r\nApplication: (the address lies in no loaded "
              "module)\r\n"),
          std::string::npos)
          << report;
    } else {
      EXPECT_TRUE(std::regex_search(report, faultLines)) << report;
    }
    // abort raises its signal from inside the C library, so its address lies in another module
    // than this program; a call through null has no module.
    if (c.signal != SIGABRT && c.fault != &CallNowhere) {
      // The faulting code lies in this program's loaded code.
      EXPECT_NE(report.find("Application: " + fs::read_symlink("/proc/self/exe").string() + "\r\n"),
                std::string::npos);
    }
    EXPECT_NE(report.find("Crash Test Server 1.2.3\r\n"), std::string::npos);
    EXPECT_NE(report.find("Mini dump contains extended information\r\n"), std::string::npos);
    // 111 is the length of the expected ending: 2 for the first line break, 105 equal signs and 4
    // for the last two breaks.
    EXPECT_EQ(report.substr(report.size() - 111), "\r\n" + std::string(105, '=') + "\r\n\r\n");
    EXPECT_EQ(FileMode(ReportFile(dir.Path())), 0600u);

    const auto dumps = kx_core_test::FindDumps(dir.Path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_NE(report.find("File Name: " + dumps[0].string() + "\r\n"), std::string::npos);
    EXPECT_TRUE(std::regex_match(dumps[0].filename().string(),
                                 std::regex(kx_core_test::ProgramName() +
                                            R"(\d{2}-\d{2}-\d{2}-\d{4}_\d{4}-\d{2}-\d{2}\.mdmp)")));
    EXPECT_EQ(FileMode(dumps[0]), 0600u);
    const std::string dump = ReadText(dumps[0]);
    // The first 24 characters are "Exception code: " (16) and the eight hexadecimal digits, so the
    // dump is checked for the code without the name that follows it.
    EXPECT_NE(dump.find(std::string(c.codeLine).substr(0, 24)), std::string::npos) << dump;
    EXPECT_NE(dump.find("== Memory map =="), std::string::npos);
    EXPECT_NE(dump.find("r-xp"), std::string::npos);
    // Frame 00 must follow the thread's heading directly, which shows that the stack was really
    // walked and not just the thread listed.
    EXPECT_NE(dump.find("(exception thread)\n  #00 0x"), std::string::npos) << dump;
    EXPECT_TRUE(std::regex_search(dump, std::regex("\"crash-idle\"\n  #00 0x"))) << dump;

    // Comparing the whole file also shows that the hook ran exactly once.
    EXPECT_EQ(ReadText(hookFile), "kind 0 mode 1;");
  }
}

// The time of a crash section comes from the zone's offset at that moment, not at the last
// requested report: here summer time (one hour on) starts between the two.
TEST(CrashReporter, CrashTimeAfterADaylightSavingChangeIsLocalTime) {
  kx_test::TempDir dir;
  // Two seconds ahead leaves time for the first report to be written before the change.
  const std::time_t change = std::time(nullptr) + 2;
  std::tm utc{};
  ::gmtime_r(&change, &utc);
  char zone[80];
  // Builds a zone whose standard time is UTC, so the UTC fields serve as the local time of the
  // change. Day 100 at 12:30:02 gives "STD0DST-1,100/12:30:02,J365/23:59:59"; tm_yday counts from
  // 0, as this form of the rule does.
  std::snprintf(zone, sizeof zone, "STD0DST-1,%d/%02d:%02d:%02d,J365/23:59:59", utc.tm_yday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The zone is set in the child, so the test program keeps its own.
  const auto end = kx_test::RunInChild([&] {
    ::setenv("TZ", zone, 1);
    ::tzset();
    SetCrashReportDirectory(dir.Path().string());
    // Makes the reporter work once under standard time; an offset kept from here would put the
    // crash time an hour back.
    WriteUserRequestedCallStack("before the change");
    kx_test::WaitUntil([&] { return std::time(nullptr) > change; });
    NullDereference();
  });
  ASSERT_TRUE(end.m_finished);
  const std::string report = ReadText(ReportFile(dir.Path()));
  std::smatch time;
  const std::size_t crash = report.find("New Exception on ");
  ASSERT_NE(crash, std::string::npos) << report;
  // Limits the search to the header of the crash section, as the requested report before it has a
  // time too.
  const std::string head = report.substr(crash, 60);
  ASSERT_TRUE(std::regex_search(head, time, std::regex(R"(at time (\d{2}):(\d{2}):(\d{2}))")));
  const long shown = std::stol(time[1]) * 3600 + std::stol(time[2]) * 60 + std::stol(time[3]);
  // Seconds of the local day at the change. A change at 23:30:00 UTC is 84600 + 3600 = 88200,
  // which wraps to 1800, or 00:30:00.
  const long expected = (static_cast<long>(change) + 3600) % 86400;  // standard time is UTC
  // The second remainder keeps the difference positive across midnight: 5 shown against 86395
  // expected gives 10. A time still in standard time would come out near 82800 and fail the limit
  // of 120.
  const long late = ((shown - expected) % 86400 + 86400) % 86400;
  EXPECT_LE(late, 120) << head << " (summer time from " << zone << ")";
}

TEST(CrashReporter, FaultWhileReportingIsNotedAndTheProcessStillEnds) {
  KX_SKIP_UNDER_SANITIZERS("they report the deliberate faults before the crash reporter sees them");
  kx_test::TempDir dir;
  const auto end = kx_test::RunInChild([&] {
    SetCrashReportDirectory(dir.Path().string());
    // The hook runs while the null dereference is being reported and faults itself, which puts the
    // second fault inside the reporter.
    GetUnhandledExceptionHookChain().AddHook(
        1, [](int32_t*, const UnhandledExceptionEvent*) { DivideByZero(); });
    NullDereference();
  });
  ASSERT_TRUE(end.m_finished) << "the failing process hung";
  // The first fault decides the ending; the division in the hook would have given SIGFPE.
  EXPECT_EQ(end.m_signal, SIGSEGV);
  const std::string report = ReadText(ReportFile(dir.Path()));
  EXPECT_EQ(CountOf(report, "New Exception"), 1u);
  const std::size_t foot = report.rfind(std::string(105, '=') + "\r\n\r\n");
  ASSERT_NE(foot, std::string::npos);
  // 109 skips the closing rule of 105 characters and its two line breaks. What remains must be
  // exactly the note, so the second fault gets no section of its own.
  EXPECT_EQ(report.substr(foot + 109), "Caught Exception while Generating exception report\r\n")
      << report;
}

TEST(CrashReporter, FailureHooksMakeEveryLoggerWriteItsQueue) {
  kx_test::TempDir dir;
  // The exit codes tell the failures apart: 2 when the log could not be started, 3 when the hooks
  // left the logger running.
  const auto end = kx_test::RunInChild([&] {
    kx_log::Logger logger(4);
    if (logger.StartFileLog<0>(dir.Path().string(), "hooked", "HOOKTEST", "TEST", false, 3) == 0)
      ::_exit(2);
    logger.Log(2, 77, "queued before the failure");
    // Called directly, without a real failure. The child then leaves by _exit, which runs no
    // destructors, so the line in the file can be credited to the hooks.
    GetUnhandledExceptionHookChain().RunFailureHooks({kTerminate, nullptr});
    ::_exit(logger.GetState() == kx_log::Logger::kStopped ? 0 : 3);
  });
  ASSERT_TRUE(end.m_finished);
  EXPECT_EQ(end.m_exitCode, 0);
  EXPECT_NE(ReadText(dir.Path() / "hooked.log").find("queued before the failure"),
            std::string::npos);
}

// A worker that waits on an event, so its stack is known while a report is written.
std::atomic<bool> g_workerWaiting{false};
uint32_t WaitingWorkerRoutine(void* argument) {
  g_workerWaiting = true;
  // The limit lets the thread end even if the test stops before it signals the condition.
  static_cast<SYSThreadCondition*>(argument)->TimedWait(60000);
  return 0;
}

TEST(CrashReporter, RequestedReportsAppendWithTheStacksOfAllThreadsAndTheProcessGoesOn) {
  kx_test::TempDir dir;
  ReportDirectory directory(dir.Path());
  SYSThreadCondition release(false);
  SysThread worker;
  // The worker gets a pointer to the local condition, which therefore has to live until the join
  // below.
  ASSERT_EQ(SysThreadCreate(&worker, &WaitingWorkerRoutine, &release, "Stack Sample Worker", false,
                            __FILE__, __LINE__),
            0);
  // Sample the worker only once it runs its routine, not while it is still starting.
  ASSERT_TRUE(kx_test::WaitUntil([] { return g_workerWaiting.load(); }));

  // An empty reason writes no reason line, so the two reports together must hold two headers but a
  // single "Reason for Minidump".
  WriteUserRequestedCallStack("");
  WriteUserRequestedCallStack("Checking the stacks");
  release.Signal();
  SysThreadJoinAndClose(&worker, nullptr, -1);

  const std::string report = ReadText(ReportFile(dir.Path()));
  const std::string head = "===============  User Requested Callstack ( Not A Crash ) on ";
  EXPECT_EQ(CountOf(report, head), 2u);
  EXPECT_EQ(CountOf(report, "Reason for Minidump: "), 1u);
  // Starts one character past the first header and so finds the second; the reason must stand
  // after that one.
  const std::size_t second = report.find(head, report.find(head) + 1);
  EXPECT_GT(report.find("Reason for Minidump: Checking the stacks\r\n\r\n"), second);
  EXPECT_EQ(CountOf(report, "File Name: "), 2u);
  EXPECT_EQ(CountOf(report, "Mini dump contains extended information\r\n"), 2u);
  EXPECT_TRUE(std::regex_search(
      report, std::regex(R"(\d{2}/\d{2}/\d{4} at time \d{2}:\d{2}:\d{2}  ===============\r\n)")));
  EXPECT_EQ(FileMode(ReportFile(dir.Path())), 0600u);

  const auto dumps = kx_core_test::FindDumps(dir.Path());
  ASSERT_GE(dumps.size(), 1u);
  const std::string dump = ReadText(dumps[0]);
  EXPECT_NE(dump.find("Exception code: 0000D431"), std::string::npos);
  EXPECT_NE(dump.find("\"Stack Sample Worker\"\n"), std::string::npos) << dump;
  // Symbolised frames name the functions with their source lines.
  EXPECT_NE(dump.find("WaitingWorkerRoutine() "), std::string::npos) << dump;
  EXPECT_TRUE(std::regex_search(dump, std::regex(R"(crash_reporter_test\.cpp:\d+)"))) << dump;
  EXPECT_NE(dump.find("(current thread)"), std::string::npos);
}

// Something other than a regular file at the report's path (a FIFO no one reads, a directory)
// is not written to: the report is skipped and the process goes on instead of blocking there.
TEST(CrashReporter, ARequestedReportSkipsAReportPathThatIsNoRegularFile) {
  // Opening a FIFO for writing normally blocks until someone reads it, and a directory cannot be
  // opened for writing, so the two cover a hang and an error.
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "directory");
    kx_test::TempDir dir;
    const fs::path report = ReportFile(dir.Path());
    ASSERT_EQ(fifo ? ::mkfifo(report.c_str(), 0600) : ::mkdir(report.c_str(), 0700), 0);
    // Run in a child with a limit of 20 seconds, so that a blocked report fails this test instead
    // of stopping the whole program.
    const auto end = kx_test::RunInChild(
        [&] {
          SetCrashReportDirectory(dir.Path().string());
          WriteUserRequestedCallStack("planted report path");
        },
        "", std::chrono::seconds(20));
    ASSERT_TRUE(end.m_finished) << "the report blocked on its path";
    EXPECT_FALSE(end.m_signalled);
    EXPECT_EQ(end.m_exitCode, 0);
    // The object must still be what it was: the reporter may not replace it with a file of its
    // own.
    EXPECT_EQ(fs::status(report).type(), fifo ? fs::file_type::fifo : fs::file_type::directory);
  }
}

TEST(CrashReporter, DeadlockReportIsWrittenOnceWithTheDumpTypeRestoredAndTheWaiterGetsTheLock) {
  kx_test::TempDir dir;
  ReportDirectory directory(dir.Path());
  // The deadlock report uses a dump type of its own, seen as 0x00021102 in the dump, and has to
  // put this one back.
  const uint32_t typeBefore = GetMiniDumpType();
  KXCriticalSection section;
  std::atomic<uint32_t> ownerId{0};
  std::atomic<bool> held{false};
  // The owner lets go only when the report names its dump file. The waiter is thus sure to run
  // into its limit, and sure to get the lock afterwards.
  std::thread owner([&] {
    CriticalSectionLock lock(section, true);
    ownerId = SysGetCurrentThreadId();
    held = true;
    // Hold until the report is on disk.
    kx_test::WaitUntil(
        [&] { return ReadText(ReportFile(dir.Path())).find("File Name: ") != std::string::npos; });
  });
  ASSERT_TRUE(kx_test::WaitUntil([&] { return held.load(); }));
  // Built without locking, so that the wait happens in the call under test.
  CriticalSectionLock waiter(section, false);
  // The 1000 ms given here appear as "1 seconds" in the reason text. The call returns holding the
  // lock, which the count of 1 confirms.
  waiter.LockWithDeadlockReport(1000);
  EXPECT_EQ(waiter.GetCount(), 1u);
  waiter.Unlock();
  owner.join();

  const std::string report = ReadText(ReportFile(dir.Path()));
  EXPECT_EQ(CountOf(report, "User Requested Callstack ( Not A Crash )"), 1u);
  EXPECT_NE(
      report.find(
          "Reason for Minidump: Potential Deadlock detected! Logging Stack after waiting for 1 "
          "seconds. Current Thread ID: " +
          std::to_string(SysGetCurrentThreadId()) +
          ". Thread that owns the CriticalSection: " + std::to_string(ownerId.load()) + ".\r\n"),
      std::string::npos)
      << report;
  EXPECT_EQ(GetMiniDumpType(), typeBefore);
  const auto dumps = kx_core_test::FindDumps(dir.Path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(ReadText(dumps[0]).find("Dump type: 0x00021102"), std::string::npos);
}

// Detection switched on through the configuration hooks for one test.
class DeadlockDetectionOn {
 public:
  DeadlockDetectionOn() {
    // Settings are cached, so values read earlier must be dropped for the hooks to have an effect.
    detail::ResetLockSettingsCache();
    // Just the detection switch is overridden. Other settings get the fallback passed in, so the
    // waiting time stays at its default.
    SetConfigReadHooks({[] { return true; },
                        [](const char* key, bool fallback) {
                          return std::string(key) == "Cofrax.Core.EnableDeadlockDetection"
                                     ? true
                                     : fallback;
                        },
                        [](const char*, int32_t fallback) { return fallback; }});
  }
  ~DeadlockDetectionOn() {
    // The hooks go first: with the cache emptied before them, a lock taken in between could store
    // the test's value again.
    SetConfigReadHooks({});
    detail::ResetLockSettingsCache();
  }
};

TEST(CrashReporter, LockHeldLongerThanFifteenSecondsWithDetectionOnIsReportedOnce) {
  kx_test::TempDir dir;
  ReportDirectory directory(dir.Path());
  DeadlockDetectionOn detection;
  KXCriticalSection section;
  std::atomic<bool> held{false};
  // Holding the lock until the report is on disk makes the wait outlast the limit, so this test
  // takes at least 15 seconds.
  std::thread owner([&] {
    CriticalSectionLock lock(section, true);
    held = true;
    kx_test::WaitUntil(
        [&] { return ReadText(ReportFile(dir.Path())).find("File Name: ") != std::string::npos; });
  });
  ASSERT_TRUE(kx_test::WaitUntil([&] { return held.load(); }));
  CriticalSectionLock waiter(section, false);
  // An ordinary Lock, unlike the explicit call in the test before: here the setting alone must
  // bring the report about.
  waiter.Lock();
  EXPECT_EQ(section.GetOwningThread(), SysGetCurrentThreadId());
  waiter.Unlock();
  owner.join();
  const std::string report = ReadText(ReportFile(dir.Path()));
  EXPECT_EQ(
      CountOf(report, "Potential Deadlock detected! Logging Stack after waiting for 15 seconds."),
      1u)
      << report;
  EXPECT_EQ(kx_core_test::FindDumps(dir.Path()).size(), 1u);
}

// Global because the shell takes plain function pointers, which cannot carry a test's local state.
std::atomic<bool> g_stopRequested{false};
std::atomic<bool> g_mainRunning{false};
int WaitForStop(int, char**) {
  g_mainRunning = true;  // the shell's signal handlers are in place from here on
  kx_test::WaitUntil([] { return g_stopRequested.load(); });
  g_mainRunning = false;
  return 0;
}
void RequestStop(unsigned) { g_stopRequested = true; }

TEST(CrashReporter, UserSignalWritesARequestedReportAndTheRunGoesOn) {
  kx_test::TempDir dir;
  ReportDirectory directory(dir.Path());
  // Cleared before the thread starts, since a value left from an earlier run would end the main
  // routine at once.
  g_stopRequested = false;
  // RunService blocks this thread until a stop, so the signals come from another. SIGUSR1 goes
  // first, and SIGINT follows once the report names its dump; the stop callback then sets the flag
  // that lets WaitForStop return 0.
  std::thread signaller([&] {
    // A signal sent before the shell handles it would end the test program.
    kx_test::WaitUntil([] { return g_mainRunning.load(); });
    ::kill(::getpid(), SIGUSR1);
    kx_test::WaitUntil(
        [&] { return ReadText(ReportFile(dir.Path())).find("File Name: ") != std::string::npos; });
    ::kill(::getpid(), SIGINT);
  });
  char program[] = "prog";
  char nosvc[] = "NOSVC";
  // NOSVC selects the console run, in which SIGINT reaches the callback without a watchdog or a
  // registry mark.
  char* argv[] = {program, nosvc};
  EXPECT_EQ(kx_core_ns::RunService("crashconsole", &WaitForStop, nullptr, &RequestStop, 0, 2, argv,
                                   180000),
            0);
  signaller.join();
  const std::string report = ReadText(ReportFile(dir.Path()));
  EXPECT_EQ(CountOf(report, "User Requested Callstack ( Not A Crash )"), 1u);
  // The shell asks for the report with an empty text, so no reason line appears.
  EXPECT_EQ(CountOf(report, "Reason for Minidump"), 0u);
  const auto dumps = kx_core_test::FindDumps(dir.Path());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = ReadText(dumps[0]);
  // The shell joins "crashconsole" and "MainThread" to 22 characters, more than the 15 a Linux
  // thread name can hold, so the full name here cannot come from the kernel's copy.
  EXPECT_NE(dump.find("\"crashconsoleMainThread\"\n  #00 0x"), std::string::npos) << dump;
  std::smatch threads;
  ASSERT_TRUE(std::regex_search(dump, threads, std::regex(R"(== Threads \((\d+)\) ==)")));
  EXPECT_GE(std::stoi(threads[1]),
            3);  // the main routine's, the signal thread and the test's signaller
}

}  // namespace
