/*
 * Exercises RunService in console mode inside the test process and in service mode inside child
 * processes. For service mode the fixture binds a datagram socket in a temporary directory and
 * starts this test program again at ServiceModeChild.Entry, with mode, directory and socket path
 * in environment variables. RunChild then picks the main routine by mode, while the parent follows
 * the child through notices, signals, files in that directory and the exit status. The routines
 * that run until stopped share g_stop and g_shellMainRunning, of which each process has its own.
 */
#include "core/service/service_shell.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/hooks/core_hooks.h"
#include "core/log/logger.h"
#include "core/service/crash_reporter.h"
#include "core/sys/sys_thread.h"
#include "core/test/core_test_support.h"
#include "platform/registry.h"
#include "platform/service_notify.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using kx_core_test::LogCapture;
using kx_test::TempDir;

std::vector<std::string> g_seenArgs;
std::string g_seenThreadName;
std::atomic<bool> g_stop{false};

// Keeps the arguments and the name of the thread it runs on for the test to compare; the 7 shows
// that the shell passes a main routine's result through.
int RecordingMain(int argc, char** argv) {
  g_seenArgs.assign(argv, argv + argc);
  g_seenThreadName = kx_coreutils_ns::SysThreadGetName(kx_coreutils_ns::SysGetCurrentThreadId());
  return 7;
}

TEST(ServiceShell, ConsoleModeRunsMainOnCallingThreadWithoutFirstArgument) {
  TempDir dir;
  ::setenv("KX_REGISTRY_FILE", (dir.Path() / "registry.ini").c_str(), 1);
  struct Case {
    std::vector<std::string> args;
    bool console;
    size_t consoleLogging;
  };
  // The word is matched in differing case and at different places. {"prog", "L2c", "NoSvc"} must
  // reach main as {"L2c", "NoSvc"} and add one stream to each logger, while {"NOSVC"} alone leaves
  // main without arguments.
  for (const Case& c : {Case{{"prog", "nosvc", "x"}, true, 0},
                        Case{{"prog", "L2c", "NoSvc"}, true, 1}, Case{{"NOSVC"}, true, 0}}) {
    // Counted afresh for each case, so that a stream still there from the case before is not taken
    // for a new one.
    const size_t mainStreams = kx_log::GetMainLog().GetStreamCount();
    const size_t defaultStreams = kx_log::GetDefaultLogger().GetStreamCount();
    std::vector<char*> argv;
    // RunService takes writable char pointers; they point into these strings, which therefore have
    // to live until the call has returned.
    std::vector<std::string> copy = c.args;
    for (auto& a : copy) argv.push_back(a.data());
    // Starts at 1 so that the 0 expected below proves that the console run cleared it. RunChild
    // relies on the opposite: a service run leaves it at 1.
    unsigned char flag = 1;
    EXPECT_EQ(kx_core_ns::RunService("kxconsole", &RecordingMain, &flag, nullptr, 0,
                                     static_cast<int>(argv.size()), argv.data(), 180000),
              7);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(g_seenArgs, std::vector<std::string>(c.args.begin() + 1, c.args.end()));
    EXPECT_EQ(g_seenThreadName, "kxconsoleMainThread");
    EXPECT_EQ(kx_log::GetMainLog().GetStreamCount(), mainStreams + c.consoleLogging);
    EXPECT_EQ(kx_log::GetDefaultLogger().GetStreamCount(), defaultStreams + c.consoleLogging);
  }
  EXPECT_FALSE(
      std::filesystem::exists(dir.Path() / "registry.ini"));  // console mode writes no marks
  ::unsetenv("KX_REGISTRY_FILE");
}

std::atomic<int> g_callStacks{0};
std::atomic<bool> g_shellMainRunning{false};

int WaitForStopMain(int, char**);
void StopByFlag(unsigned);

// An interrupt and a hang-up (the console's terminal closed) each stop a console run.
TEST(ServiceShell, ConsoleRunStopsOnSigintOrSighupAndDumpsStacksOnSigusr1) {
  for (const int stopSignal : {SIGINT, SIGHUP}) {
    // Both passes share these globals: a g_stop left true by the SIGINT pass would let the SIGHUP
    // pass end without its signal.
    g_stop = false;
    g_shellMainRunning = false;
    g_callStacks = 0;
    // Only a report with an empty reason is counted, which is how the one asked for by SIGUSR1 is
    // expected to arrive.
    kx_coreutils_ns::SetCrashReportHooks({nullptr, nullptr, [](const char* reason) {
                                            if (std::string(reason).empty()) ++g_callStacks;
                                          }});
    // The signals come from a second thread because RunService keeps this one busy until the main
    // routine returns.
    std::thread signaller([stopSignal] {
      // A signal sent before the shell handles it would end the test program.
      kx_test::WaitUntil([] { return g_shellMainRunning.load(); });
      ::kill(::getpid(), SIGUSR1);
      // Without this wait the stop signal could end the run before the call-stack report was
      // counted.
      kx_test::WaitUntil([] { return g_callStacks > 0; });
      ::kill(::getpid(), stopSignal);
    });
    char program[] = "prog";
    char nosvc[] = "NOSVC";
    char* argv[] = {program, nosvc};
    EXPECT_EQ(kx_core_ns::RunService("kxconsole", &WaitForStopMain, nullptr, &StopByFlag, 0, 2,
                                     argv, 180000),
              0)
        << stopSignal;
    signaller.join();
    EXPECT_TRUE(g_stop) << stopSignal;
    EXPECT_EQ(g_callStacks, 1) << stopSignal;
    // An empty set of hooks goes back in, so that reports from later tests no longer count here.
    kx_coreutils_ns::SetCrashReportHooks({});
  }
}

// A main routine that asks the shell to stop while no thread can be started.
int StopWithoutThreadsMain(int, char**) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, std::size_t{1} << 47);  // more than the address space
  ::pthread_setattr_default_np(&attributes);
  // Called while the default stack size is 128 TiB, so a thread started with default attributes
  // during this call cannot get its stack. Afterwards the default is set to 8 MiB.
  kx_core_ns::ServiceControlHandler(kx_core_ns::kServiceControlStop);
  ::pthread_attr_setstacksize(&attributes, std::size_t{8} << 20);
  ::pthread_setattr_default_np(&attributes);
  ::pthread_attr_destroy(&attributes);
  return 0;
}

TEST(ServiceShell, StopWhoseWatchdogCannotStartIsNotWaitedFor) {
  TempDir dir;
  // A child process is used because the environment and the default thread attributes changed here
  // apply to the whole process and would reach later tests.
  const auto end = kx_test::RunInChild(
      [&] {
        ::setenv("KX_REGISTRY_FILE", (dir.Path() / "registry.ini").c_str(), 1);
        ::unsetenv("NOTIFY_SOCKET");
        char program[] = "/opt/kx/bin/velmserv";
        char* argv[] = {program, nullptr};
        const int result =
            kx_core_ns::RunService("kxnowatch", &StopWithoutThreadsMain, nullptr, nullptr,
                                   kx_core_ns::kServiceNoRegistryMarks, 1, argv, 180000);
        ::_exit(result == 0 ? 0 : 3);
      },
      "", std::chrono::seconds(20));  // the shell's wait for a watchdog's answer is 30 s
  EXPECT_TRUE(end.m_finished) << "the shell waited for a watchdog that never started";
  EXPECT_EQ(end.m_exitCode, 0);
}

TEST(ServiceShell, UnknownControlCodeIsLoggedAndChangesNothing) {
  LogCapture log;
  kx_core_ns::ServiceControlHandler(133);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, 10004802u);
  EXPECT_EQ(lines[0].target, kx_core_ns::CoreLogTarget::Main);
  // rfind with position 0 matches only at the start of the text, so this checks the prefix and
  // leaves open which service name follows.
  EXPECT_EQ(lines[0].text.rfind("Unknown opCode recieved 133 for service ", 0), 0u);
}

// --- service mode, in a child process talking to a test notification socket ---

void StopByFlag(unsigned) { g_stop = true; }

int WaitForStopMain(int, char**) {
  g_shellMainRunning = true;  // the shell's signal handlers are in place from here on
  kx_test::WaitUntil([] { return g_stop.load(); });
  g_shellMainRunning = false;
  return 0;
}

int HangMain(int, char**) {
  // Never looks at g_stop, so a stop request cannot end this routine; the process has to be ended
  // from outside it.
  for (;;) kx_coreutils_ns::SysSleep(50);
}

int ReturnFiveMain(int, char**) { return 5; }

// The shell's lines on the standard error, which the parent reads, in place of a log file.
void LineToStandardError(kx_core_ns::CoreLogTarget, int, unsigned id, const std::string& text) {
  std::fprintf(stderr, "%u %s\n", id, text.c_str());
}

int ThrowingMain(int, char**) {
  // Installed before the throw, so that the line the shell logs about the exception goes to the
  // standard error, which Spawn directs into a file.
  kx_core_ns::SetCoreLogHook(&LineToStandardError);
  throw std::runtime_error("failed at its start");
}

// Tells the service manager it is ready once the parent created the file "go", then runs.
int ReadyLaterMain(int argc, char** argv) {
  // Spawn sets KX_SHELL_DIR; it has to be present, since a std::string cannot be built from a null
  // pointer.
  const std::string go = std::string(std::getenv("KX_SHELL_DIR")) + "/go";
  kx_test::WaitUntil([&] { return ::access(go.c_str(), F_OK) == 0; });
  kx_core_ns::ReportServiceReady();
  return WaitForStopMain(argc, argv);
}

// Runs in the child: the mode comes from KX_SHELL_CHILD, the name is written for the parent.
[[noreturn]] void RunChild(const std::string& mode) {
  // The process id keeps the service names of test runs going on at the same time apart.
  const std::string given = "kxsvc" + std::to_string(::getpid());
  // A unit name, when there is one, takes the place of the given name. The parent needs the name
  // in use to find the registry mark and to compare the log line.
  const std::string unit = kx_platform_ns::ServiceManagerUnitName();
  std::ofstream(std::string(std::getenv("KX_SHELL_DIR")) + "/name")
      << (unit.empty() ? given : unit);
  // These two modes have their call-stack report read by the parent, which looks for it in the
  // test's directory.
  if (mode == "hang" || mode == "hup")
    kx_coreutils_ns::SetCrashReportDirectory(std::getenv("KX_SHELL_DIR"));
  char program[] = "/opt/kx/bin/velmserv";
  char* argv[] = {program, nullptr};
  // A mode that matches none of the names, such as "self5", ends up at ReturnFiveMain.
  const auto main = mode == "stop" || mode == "hup" ? &WaitForStopMain
                    : mode == "hang"                ? &HangMain
                    : mode == "ready"               ? &ReadyLaterMain
                    : mode == "throw"               ? &ThrowingMain
                                                    : &ReturnFiveMain;
  const unsigned options = mode == "ready" ? kx_core_ns::kServiceReadyFromMain : 0;
  // The hanging main routine never ends by itself, so a short allowance keeps its test quick; the
  // others get ample time to stop.
  const uint32_t allowance = mode == "hang" ? 300 : 60000;
  unsigned char flag = 1;
  const int result =
      kx_core_ns::RunService(given.c_str(), main, &flag, &StopByFlag, options, 1, argv, allowance);
  // _exit does not flush the stdio buffers, so lines still held there would be lost without this.
  // The exit status 99 then tells the parent that the flag did not stay 1.
  std::fflush(nullptr);
  ::_exit(flag == 1 ? result : 99);
}

// The parent's side of a service-mode test. Each test gets its own directory and socket, so
// notices, registry marks and reports of different tests do not mix.
class ServiceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // With datagrams one recv returns one whole notice. SOCK_CLOEXEC keeps the descriptor out of
    // the program started by Spawn.
    m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(m_socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (m_dir.Path() / "notify").string();
    // The path and its terminating null must fit the fixed array, or the strcpy below would write
    // past it.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // Bound before a child is spawned, so the child's first notice already finds a receiver.
    ASSERT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    m_registry = (m_dir.Path() / "registry.ini").string();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a failed assertion in SetUp, when the socket may still
    // be -1.
    if (m_socket >= 0) ::close(m_socket);
  }

  pid_t Spawn(const std::string& mode) {
    return kx_test::SpawnSelf(
        "ServiceModeChild.Entry",
        {"NOTIFY_SOCKET=" + (m_dir.Path() / "notify").string(), "KX_REGISTRY_FILE=" + m_registry,
         "KX_SHELL_CHILD=" + mode, "KX_SHELL_DIR=" + m_dir.Path().string()},
        (m_dir.Path() / "stderr").string());
  }

  // Next notice containing `wanted`, collecting what came before; empty on time-out.
  std::string WaitForNotice(const std::string& wanted,
                            std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The body runs at least once, so a limit of 0 still takes a waiting notice. In a do-while
    // loop, continue goes to the deadline check, so quiet 100 ms polls cannot prolong the wait for
    // ever.
    do {
      pollfd p{m_socket, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::string notice(buffer, static_cast<size_t>(n));
      // Reading takes the notice off the socket: one passed over here stays in m_notices but is
      // not found by a later call. Tests therefore have to wait for notices in the order they are
      // sent.
      m_notices += notice + "\n--\n";
      if (notice.find(wanted) != std::string::npos) return notice;
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
  }

  // The child's exit status, or -1000 - the signal that ended it.
  int WaitExit(pid_t pid) {
    const kx_test::ChildEnd end = kx_test::WaitChild(pid);
    // Signal 6, for example, gives -1006, which no exit status from 0 to 255 can equal.
    return end.m_signalled ? -1000 - end.m_signal : end.m_exitCode;
  }

  std::string ReadFile(const std::string& name) { return kx_test::ReadText(m_dir.Path() / name); }

  uint32_t RegistryMark(const std::string& service, long& rc) {
    ::setenv("KX_REGISTRY_FILE", m_registry.c_str(), 1);
    kx_platform_ns::RegKey key;
    // Stays in place when the key cannot be opened; rc tells the caller whether the returned value
    // was read.
    uint32_t value = 0xFFFFFFFF;
    rc = key.Open(kx_platform_ns::RegKey::LocalMachine(), kx_core_ns::kServicesKey,
                  kx_platform_ns::KEY_READ);
    if (rc == 0) rc = key.QueryDword(service, &value);
    ::unsetenv("KX_REGISTRY_FILE");
    return value;
  }

  TempDir m_dir;
  int m_socket = -1;
  std::string m_registry;
  std::string m_notices;
};

// Not a fixture test: the child must not create (and, leaving by _exit, never remove) a temp dir.
TEST(ServiceModeChild, Entry) {
  // In an ordinary test run the variable is not set and the test is skipped. In a child RunChild
  // does not return, so no further test runs there.
  if (const char* mode = std::getenv("KX_SHELL_CHILD")) RunChild(mode);
  GTEST_SKIP() << "entry of the child processes of the service-mode tests";
}

TEST_F(ServiceMode, TermStopsCleanlyWithStopTimeMark) {
  // Taken before the child starts, so the stop time it writes must lie between this value and the
  // time at the end of the test.
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  const pid_t pid = Spawn("stop");
  ASSERT_GT(pid, 0);
  ASSERT_NE(WaitForNotice("READY=1"), "") << m_notices;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::string stopping = WaitForNotice("STOPPING=1");
  // The allowance of 60000 ms appears here in microseconds: 60000 * 1000 = 60000000.
  EXPECT_NE(stopping.find("EXTEND_TIMEOUT_USEC=60000000"), std::string::npos) << m_notices;
  EXPECT_NE(stopping.find("exit code 1066/1818"), std::string::npos) << m_notices;
  EXPECT_NE(WaitForNotice("STATUS=stopped"), "") << m_notices;
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile("stderr");
  long rc = 0;
  const uint32_t mark = RegistryMark(ReadFile("name"), rc);
  ASSERT_EQ(rc, 0);
  EXPECT_GE(mark, before);
  EXPECT_LE(mark, static_cast<uint32_t>(std::time(nullptr)));
}

// A supervisor that starts the service with its signals blocked does not keep them from it, and
// a hang-up does not stop a service (it has no terminal): SIGTERM does.
TEST_F(ServiceMode, SignalsBlockedByTheStarterArriveAndAHangUpDoesNotStopTheService) {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  for (const int signalNumber : {SIGHUP, SIGTERM, SIGUSR1}) sigaddset(&blocked, signalNumber);
  // A new process inherits the signal mask, so blocking has to come before Spawn. The old mask is
  // put back right after it, which leaves only the child with the blocked signals.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  const pid_t pid = Spawn("hup");
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_NE(WaitForNotice("READY=1"), "") << m_notices;
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  // The signals are taken in order: once the call-stack report is written, the hang-up was.
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  // The report is named after the executable; the child runs the same one, so the parent's own
  // link gives the name.
  const std::string report =
      std::filesystem::read_symlink("/proc/self/exe").filename().string() + "_rpt.log";
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return ReadFile(report).find("User Requested Callstack") != std::string::npos;
  })) << ReadFile("stderr");
  // What the service told its manager so far holds no stop.
  for (size_t seen = std::string::npos; seen != m_notices.size();) {
    seen = m_notices.size();
    WaitForNotice("STOPPING=1", std::chrono::milliseconds(0));
  }
  EXPECT_EQ(m_notices.find("STOPPING=1"), std::string::npos) << m_notices;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_NE(WaitForNotice("STATUS=stopped"), "") << m_notices;
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile("stderr");
}

TEST_F(ServiceMode, ReadinessLeftToTheMainRoutineComesWhenItSaysSo) {
  const pid_t pid = Spawn("ready");
  ASSERT_GT(pid, 0);
  const std::string running = WaitForNotice("STATUS=running");
  EXPECT_EQ(running.find("READY=1"), std::string::npos) << m_notices;
  // Creating this file releases ReadyLaterMain, so a READY=1 seen afterwards comes from its own
  // report.
  kx_test::WriteText(m_dir.Path() / "go", "");
  ASSERT_NE(WaitForNotice("READY=1"), "") << m_notices;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_NE(WaitForNotice("STATUS=stopped"), "") << m_notices;
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile("stderr");
}

TEST_F(ServiceMode, MainEndingByItselfReportsItsResult) {
  const pid_t pid = Spawn("self5");
  ASSERT_GT(pid, 0);
  const std::string stopped = WaitForNotice("STATUS=stopped");
  // The 5 after the slash is the result of ReturnFiveMain, which is also the exit status below.
  EXPECT_NE(stopped.find("exit code 1066/5"), std::string::npos) << m_notices;
  EXPECT_EQ(WaitExit(pid), 5);
  long rc = 0;
  EXPECT_EQ(RegistryMark(ReadFile("name"), rc), 0u);  // the running mark stays
  EXPECT_EQ(rc, 0);
}

// A main routine that lets an exception out ends the run with a failure status and a line
// saying why, like any failed run, not by terminate's abort.
TEST_F(ServiceMode, MainLeftByAnExceptionEndsWithAFailureStatusNotAnAbort) {
  const pid_t pid = Spawn("throw");
  ASSERT_GT(pid, 0);
  const std::string stopped = WaitForNotice("STATUS=stopped");
  // 4294967295 is -1 read as an unsigned 32-bit number; its low eight bits give the exit status
  // 255 expected next.
  EXPECT_NE(stopped.find("exit code 1066/4294967295"), std::string::npos) << m_notices;
  EXPECT_EQ(WaitExit(pid), 255) << ReadFile("stderr");
  EXPECT_NE(ReadFile("stderr").find("10004805 The main routine of service " + ReadFile("name") +
                                    " ended by an exception: failed at its start"),
            std::string::npos)
      << ReadFile("stderr");
}

TEST_F(ServiceMode, HangingStopIsEndedByDynamiteThread) {
  const pid_t pid = Spawn("hang");
  ASSERT_GT(pid, 0);
  ASSERT_NE(WaitForNotice("READY=1"), "") << m_notices;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 239);  // -17 as an 8-bit exit status
  // Read only after the child has ended, so nothing is still being written to the report.
  const std::string report =
      ReadFile(std::filesystem::read_symlink("/proc/self/exe").filename().string() + "_rpt.log");
  EXPECT_NE(report.find("Reason for Minidump: Dynamite thread invoked - dumping call stack\r\n"),
            std::string::npos);
}

}  // namespace
