// KX::Init and KX::Shutdown in a forked child or a fresh run of this program against the kxmd
// stand-in: the counted start and teardown with the start-up hooks, the failure handlers, a
// library that does not start, the diagnostic hooks chosen by the environment and the "diag"
// switch. Each child writes what it saw to a file that the test compares.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "config/cofrax_files.h"
#include "core/sys/environment.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/client/kxm_library.h"
#include "messaging/startup/diagnostic_hook.h"
#include "messaging/startup/kx_init.h"
#include "platform/registry.h"
#include "testsupport/gcc_false_warnings.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_test::KxmdStandIn;

std::string g_events;

void RecordEvent(int32_t*, KX::CoreEvent& event) {
  KX_GCC_FALSE_RESTRICT_BEGIN
  g_events += "[" + std::to_string(event.started) + " " + event.applicationName + "]";
  KX_GCC_FALSE_WARNING_END
}

std::string Counts() {
  return std::to_string(KX::CoreCount()) + "/" + std::to_string(KX::MessagingCount()) +
         (kx_stream_ns::detail::QELmLibraryStarted() ? " started" : "");
}

std::string Value(const std::string& dn, const std::string& text) {
  return "  <config-value dn=\"" + dn + "\">\n    <value>" + text + "</value>\n  </config-value>\n";
}

// A configuration directory under `dir` with the sample files, its log directory "logs", found
// through the registry stand-in of this process.
void UseConfiguration(const fs::path& dir) {
  const fs::path config = dir / "config";
  fs::create_directories(config);
  fs::create_directories(dir / "logs");
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.xml", config / "cofrax.xml");
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", config / "cofrax.dtd");
  kx_test::WriteText(config / "cofrax_local.xml",
                     "<?xml version=\"1.0\"?>\n<!DOCTYPE config-values SYSTEM \"cofrax.dtd\">\n"
                     "<config-values>\n" +
                         Value("Cofrax.Core.LogfileDir", (dir / "logs").string()) +
                         Value("Cofrax.Core.Velm.Environment", "uat") + "</config-values>\n");
  ::setenv("KX_REGISTRY_FILE", (dir / "registry.ini").c_str(), 1);
  kx_platform_ns::RegKey key;
  if (key.Create(kx_platform_ns::RegKey::LocalMachine(), BriskoNS::kCofraxRegistryKey,
                 kx_platform_ns::KEY_ALL_ACCESS) != kx_platform_ns::ERROR_SUCCESS ||
      key.SetString(BriskoNS::kFileLocationValue, config.string()) !=
          kx_platform_ns::ERROR_SUCCESS) {
    std::abort();
  }
}

// The files of the log directory whose names hold `part`.
int LogFiles(const fs::path& dir, const std::string& part) {
  int count = 0;
  for (const auto& e : fs::directory_iterator(dir / "logs"))
    if (e.path().filename().string().find(part) != std::string::npos) ++count;
  return count;
}

// The child's environment: the daemon's port, its configuration and logs in the work directory.
void EnterChild(const KxmdStandIn& daemon, const kx_test::TempDir& dir) {
  UseConfiguration(dir.Path());
  ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
  ::setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
  ::setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
  ::setenv("KXM_LOG_PATH", dir.Path().c_str(), 1);
  ::unsetenv("KXM_SMQ_LEAK_TRACE");
  if (::chdir(dir.Path().c_str()) != 0) std::abort();
}

// Runs the body in a forked child and returns the text it wrote.
std::string InChild(const KxmdStandIn& daemon, const std::function<std::string()>& body) {
  kx_test::TempDir dir;
  const std::string report = dir.File("report");
  const kx_test::ChildEnd end = kx_test::RunInChild(
      [&] {
        EnterChild(daemon, dir);
        kx_test::WriteText(report, body());
      },
      dir.File("stderr"));
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
      << kx_test::ReadText(dir.File("stderr"));
  return kx_test::ReadText(report);
}

TEST(KxInitProcess, CountedStartRunsTheHooksOnceAndTheLastShutdownTearsDown) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const std::string seen = InChild(daemon, [] {
    std::string out;
    ::setenv("KX_DIAG_P2P", "", 1);  // set, even empty: the hook is registered
    ::unsetenv("KX_DIAG_LISTEN");
    DiagnosticHook::Instance().Set(10, RecordEvent);
    const std::terminate_handler terminateBefore = std::get_terminate();
    const char* const exchangeIds[] = {""};
    out += std::string("init ") + (KX::Init("app1", exchangeIds, 1) ? "true " : "false ");
    out += Counts() + " " + g_events + "\n";
    out += std::string("handlers ") +
           (std::get_terminate() != terminateBefore ? "terminate " : "") +
           (std::get_new_handler() != nullptr ? "new" : "") + "\n";
    out += "KX log files " + std::to_string(LogFiles(fs::current_path(), "KX_")) + "\n";
    out += "module " + kx_coreutils_ns::SysGetModuleName() + " message hooks " +
           std::to_string(KX::CoreMessageHooks::Instance().Count()) + "\n";
    g_events.clear();
    out += std::string("again ") + (KX::Init("app2", nullptr, 0) ? "true " : "false ");
    out += Counts() + " " + g_events + "\n";
    KX::Shutdown();
    out += "shutdown " + Counts() + " " + g_events + "\n";
    KX::Shutdown();
    out += "last " + Counts() + " " + g_events + "\n";
    g_events.clear();
    out += std::string("restart ") + (KX::Init("app3", nullptr, 0) ? "true " : "false ");
    out += Counts() + " " + g_events + "\n";
    KX::Shutdown();
    return out;
  });
  EXPECT_EQ(seen,
            "init true 1/1 started [1 app1]\n"
            "handlers terminate new\n"
            "KX log files 1\n"
            "module app1 message hooks 1\n"
            "again true 2/2 started \n"
            "shutdown 1/1 started \n"
            "last 0/0 [0 ]\n"
            "restart false 1/1 \n");
}

// Which of the threads the messaging library runs on its own are running in this process, by
// their kernel names (cut at 15 characters), in a fixed order.
std::string LibraryThreads() {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = kx_test::ReadText(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  std::string out;
  for (const char* thread : {"DaemonMonitorTh", "cTimerManager", "cLowPriorityWor"})
    if (names.count(thread) != 0) out += std::string(thread) + " ";
  return out;
}

// Objects a program still holds at its end (listeners the library owns until it closes them, a
// module's copy of the session) keep the library up until the exit handler shuts it down, after
// the program's statics are destroyed. The last KX::Shutdown leaves none of the library's own
// threads running under those destructors, and the library still ends with the last reference.
TEST(KxInitProcess, TheLastShutdownEndsTheLibraryThreadsThatAHeldReferenceWouldKeep) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const std::string seen = InChild(daemon, [] {
    const char* const exchangeIds[] = {""};
    std::string out = std::string("init ") + (KX::Init("app", exchangeIds, 1) ? "true " : "false ");
    // A thread takes its name once it runs.
    constexpr const char* kAll = "DaemonMonitorTh cTimerManager cLowPriorityWor ";
    (void)kx_test::WaitUntil([&] { return LibraryThreads() == kAll; });
    out += Counts() + " " + LibraryThreads() + "\n";
    {
      kx_stream_ns::detail::QELmFiniHelper held;
      out += std::string("held ") + (held.Acquire() ? "true" : "false") + "\n";
      KX::Shutdown();
      // A joined thread's entry in /proc can outlast the join for a moment on a loaded machine;
      // a thread still running while the reference is held stays listed.
      (void)kx_test::WaitUntil([&] { return LibraryThreads().empty(); },
                               std::chrono::milliseconds(5000));
      out += "shutdown " + Counts() + " " + LibraryThreads() + "\n";
    }
    out += std::string("released ") + (kxm::IsKXMShutDown() ? "shut down" : "up") + "\n";
    return out;
  });
  EXPECT_EQ(seen,
            "init true 1/1 started DaemonMonitorTh cTimerManager cLowPriorityWor \n"
            "held true\n"
            "shutdown 0/0 started \n"
            "released shut down\n");
}

TEST(KxInitProcess, ALibraryThatDoesNotStartFailsInitAndShutdownStillUndoesIt) {
  KxmdStandIn daemon({"--KXMNG_PROTOCOL_VERSION=3.1"});  // a major version the client refuses
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const std::string seen = InChild(daemon, [] {
    DiagnosticHook::Instance().Set(10, RecordEvent);
    std::string out = std::string("init ") + (KX::Init("app", nullptr, 0) ? "true " : "false ");
    out += Counts() + " " + g_events + "\n";
    KX::Shutdown();
    out += "shutdown " + Counts() + " " + g_events + "\n";
    return out;
  });
  EXPECT_EQ(seen,
            "init false 1/1 \n"
            "shutdown 0/0 [0 ]\n");
}

// Runs only in the program started by the next test, with "/DIAG:0" among its arguments.
TEST(KxInitProcess, DiagChild) {
  const char* dir = std::getenv("KX_INIT_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by DiagSwitchStartsTheMemoryDiagnostics";
  UseConfiguration(dir);
  ::setenv("KXM_LOG_PATH", dir, 1);
  const bool started = KX::Init("diagapp", nullptr, 0);
  const int files = LogFiles(dir, "_Diagnostic_" + std::to_string(::getpid()) + ".log");
  KX::Shutdown();
  kx_test::WriteText(fs::path(dir) / "report",
                     std::string(started ? "started " : "") + std::to_string(files) + "\n");
}

TEST(KxInitProcess, DiagSwitchStartsTheMemoryDiagnostics) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  kx_test::TempDir dir;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const pid_t pid =
      kx_test::SpawnProgram({self, "--gtest_filter=KxInitProcess.DiagChild", "/DIAG:0"},
                            {daemon.PortEnvironment(), "KX_INIT_CHILD_DIR=" + dir.Path().string(),
                             "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR"},
                            dir.File("stdout"), dir.File("stderr"));
  ASSERT_GT(pid, 0);
  const kx_test::ChildEnd end = kx_test::WaitChild(pid);
  EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << kx_test::ReadText(dir.File("stderr"));
  EXPECT_EQ(kx_test::ReadText(dir.File("report")), "started 1\n")
      << kx_test::ReadText(dir.File("stdout"));
}

}  // namespace
