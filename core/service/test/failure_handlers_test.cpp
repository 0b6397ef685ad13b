#include "core/service/failure_handlers.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <thread>

#include "core/log/logger.h"
#include "core/service/crash_reporter.h"
#include "core/service/test/crash_test_support.h"
#include "core/sys/unhandled_exception_hook_chain.h"
#include "core/test/core_test_support.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"

// Outside the unnamed namespace, so the compiler cannot know every override and skip the call.
struct PureCallBase {
  PureCallBase();
  virtual ~PureCallBase() = default;
  virtual void Run() = 0;
};
void CallRun(PureCallBase* base) { base->Run(); }
void (*volatile g_callRun)(PureCallBase*) = &CallRun;
PureCallBase::PureCallBase() { g_callRun(this); }  // still a PureCallBase here: a pure virtual call
struct PureCallDerived : PureCallBase {
  void Run() override {}
};

namespace {

using namespace kx_coreutils_ns;
using kx_core_test::CountOf;
using kx_test::ReadText;
namespace fs = std::filesystem;

TEST(FailureHandlers, InvalidParameterTextNamesOnlyTheKnownParts) {
  struct Case {
    const char* expression;
    const char* function;
    const char* file;
    unsigned line;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, "Invalid Parameter Found\n"},
      {"", "", "", 12, "Invalid Parameter Found\n"},
      {"size > 0", "Copy", "copy.cpp", 42,
       "Invalid Parameter Found\r\n" + std::string(32, ' ') +
           "expr: size > 0 func: Copy fileName: copy.cpp line: 42\n"},
      {nullptr, "Copy", nullptr, 7, "Invalid Parameter Found func: Copy\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildInvalidParameterText(c.expression, c.function, c.file, c.line), c.expected);
  }
}

void Terminate() {
  std::thread([] { throw std::runtime_error("escaped the thread"); }).join();
}
void PureCall() { PureCallDerived derived; }
void InvalidParameter() { ReportInvalidParameter(nullptr, nullptr, nullptr, 0); }

TEST(FailureHandlers, EachWritesItsReportRunsTheHooksAndAborts) {
  struct Case {
    const char* name;
    void (*fail)();
    UnhandledEventKind kind;
    std::string reasonLine;
  } cases[] = {
      {"terminate", &Terminate, kTerminate, "Reason for Minidump: Terminate Handler Called\r\n"},
      {"pure call", &PureCall, kPureVirtualCall,
       "Reason for Minidump: Pure virtual Call Made - look at call stack to see where\r\n"},
      {"invalid parameter", &InvalidParameter, kInvalidParameter,
       "Reason for Minidump: Invalid Parameter Found\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempDir dir;
    const fs::path hookFile = dir.Path() / "hook.txt";
    const auto end = kx_test::RunInChild(
        [&] {
          SetCrashReportDirectory(dir.Path().string());
          // Installed twice: the second installation must not save the first as "previous".
          for (int i = 0; i < 2; ++i) {
            InstallPureCallHandler();
            InstallInvalidParameterHandler();
            InstallTerminateHandler();
            InstallOutOfMemoryHandler();
          }
          kx_core_test::RecordHookRuns(hookFile);
          c.fail();
        },
        (dir.Path() / "stderr.txt").string());
    ASSERT_TRUE(end.m_finished);
    EXPECT_TRUE(end.m_signalled);
    EXPECT_EQ(end.m_signal, SIGABRT);
    const std::string report = ReadText(dir.Path() / (kx_core_test::ProgramName() + "_rpt.log"));
    EXPECT_EQ(CountOf(report, "User Requested Callstack ( Not A Crash )"), 1u) << report;
    EXPECT_NE(report.find(c.reasonLine), std::string::npos) << report;
    EXPECT_NE(report.find("File Name: "), std::string::npos);
    // The abort that ends the process is not reported a second time.
    EXPECT_EQ(report.find("New Exception"), std::string::npos);
    EXPECT_EQ(ReadText(hookFile), "kind " + std::to_string(c.kind) + " mode 1;");
  }
}

// Each allocation form goes back through its own release (a sanitizer build reports any
// mismatch), and the nothrow forms answer a size that cannot be had with null.
TEST(FailureHandlers, EveryAllocationFormPairsWithItsRelease) {
  delete new int(1);
  delete[] new int[3];
  delete new (std::nothrow) int(2);
  delete[] new (std::nothrow) int[5];
  ::operator delete(::operator new(24));
  ::operator delete[](::operator new[](40));
  ::operator delete(::operator new(8, std::nothrow), std::nothrow);
  ::operator delete[](::operator new[](8, std::nothrow), std::nothrow);
  auto words = std::make_unique<std::string>(100, 'x');
  EXPECT_EQ(words->size(), 100u);

  const std::new_handler previous = std::set_new_handler(nullptr);
  const volatile std::size_t tooLarge = std::size_t{1} << 62;
  EXPECT_EQ(::operator new(tooLarge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](tooLarge, std::nothrow), nullptr);
  // ThreadSanitizer's own operator new ends the process on a failed allocation.
  if (!kx_test::kThreadSanitizerBuild) {
    EXPECT_THROW((void)::operator new(tooLarge), std::bad_alloc);
  }
  std::set_new_handler(previous);
}

// Takes memory until even small blocks fail (the address space is capped first).
void ExhaustMemory() {
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t vmKb = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) vmKb = std::stoul(line.substr(7));
  }
  limit.rlim_cur = (vmKb + 64 * 1024) * 1024;
  ::setrlimit(RLIMIT_AS, &limit);
  for (std::size_t size = 1 << 20; size >= 16; size /= 2) {
    for (;;) {
      void* volatile block = std::malloc(size);
      if (block == nullptr) break;
    }
  }
}

// The out-of-memory run needs a process whose main log is not started yet.
TEST(FailureHandlers, OutOfMemoryChild) {
  const char* dirText = std::getenv("KX_OOM_TEST_DIR");
  if (dirText == nullptr) GTEST_SKIP() << "entry of the out-of-memory child process";
  const std::string dir = dirText;
  const fs::path hookFile = fs::path(dir) / "hook.txt";
  // One malloc arena for every thread: a thread's first allocation in an arena of its own needs a
  // fresh 64 MiB reservation, which the capped address space below refuses even after the
  // reserve is released (glibc then aborts on the logger thread before anything is written).
  ASSERT_EQ(::mallopt(M_ARENA_MAX, 1), 1);
  ASSERT_NE(kx_log::GetMainLog().StartFileLog<0>(dir, "oom", "OOMTEST", "TEST", false, 3), 0);
  InstallOutOfMemoryHandler(kOutOfMemoryReserveBytes);
  InstallOutOfMemoryHandler(16);  // a second installation changes nothing
  kx_core_test::RecordHookRuns(hookFile);
  const bool aligned = std::getenv("KX_OOM_TEST_ALIGNED") != nullptr;
  ExhaustMemory();
  for (;;) {
    // Until one of these fails.
    void* volatile block =
        aligned ? ::operator new (100, std::align_val_t{64}) : ::operator new(100);
    (void)block;
  }
}

TEST(FailureHandlers, OutOfMemoryLogsTheSizeReleasesTheReserveOnceRunsTheHooksAndAborts) {
  KX_SKIP_UNDER_SANITIZERS("their shadow memory cannot live in a capped address space");
  // A plain and an over-aligned allocation that fail report their size alike.
  for (const std::string aligned : {"", "KX_OOM_TEST_ALIGNED=1"}) {
    SCOPED_TRACE(aligned);
    kx_test::TempDir dir;
    const fs::path hookFile = dir.Path() / "hook.txt";
    std::vector<std::string> environment = {"KX_OOM_TEST_DIR=" + dir.Path().string()};
    if (!aligned.empty()) environment.push_back(aligned);
    const auto end = kx_test::RunSelf("FailureHandlers.OutOfMemoryChild", environment);
    ASSERT_TRUE(end.m_finished);
    EXPECT_EQ(end.m_signal, SIGABRT);
    std::string logs;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      if (entry.path().filename().string().rfind("oom", 0) == 0) logs += ReadText(entry.path());
    }
    EXPECT_EQ(CountOf(logs,
                      "Out Of Memory Handler Invoked. Allocation size in bytes ( 100 ).  Memory "
                      "was released."),
              1u)
        << logs;
    EXPECT_NE(logs.find("10004806"), std::string::npos);
    EXPECT_EQ(ReadText(hookFile), "kind 4 mode 1;");
  }
}

}  // namespace
