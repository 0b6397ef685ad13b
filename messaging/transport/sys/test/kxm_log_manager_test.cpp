/*
 * Runs the log manager's set-up and close under different environment settings and checks where
 * lines end up. Each case forks a child that sets the environment, calls Setup, logs and reports
 * one true or false through its exit status. Hooks and environment variables have to be in place
 * before Setup, which reads them. Output is examined only after closing, when pending lines have
 * been written.
 */
#include "messaging/transport/sys/kxm_log_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "core/log/log_stream.h"
#include "core/log/logger.h"
#include "core/sys/environment.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/kxm_settings.h"
#include "testsupport/temp_dir.h"

namespace kxm {
namespace {

// Plain globals because the hooks are passed as captureless functions. They change only in the
// forked children, so each case starts from these initial values.
int g_managerLines = 0;
int g_attached_type = -1;
int g_shutdowns = 0;

// The set-up happens once per process, so each case runs in a child.
int InChild(const std::function<bool()>& body) {
  const pid_t pid = fork();
  // _exit ends the child without running exit handlers or returning into the test framework, which
  // would otherwise carry on with the remaining tests in a second process.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal yields -1, so a crash fails the comparison with 0 just as a false
  // result does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Count(sys::LogTarget, int, uint32_t, const char*) { ++g_managerLines; }

// The library log as a dated file in dir/logs, with the lock files in dir.
void UseFileLogIn(const kx_test::TempDir& dir) {
  setenv("KXMAPI_LOG_TYPE", "FILE", 1);
  setenv("KXM_LOG_PATH", dir.File("logs").c_str(), 1);
  setenv("KX_LOCK_DIR", dir.Path().c_str(), 1);
  // The directory is cached, so the cache is dropped after the variables change; otherwise an
  // earlier lookup could still be used.
  sys::ResetKXMDirectoryCache();
}

TEST(KxmLogManager, SetupAppliesTheEnvironment) {
  EXPECT_EQ(InChild([] {
              setenv("KXMAPI_LOG_TYPE", "both", 1);
              setenv("KXMAPI_TRACING_LEVEL", "TRACE5", 1);
              // The three hooks are installed ahead of Setup, so that the attach call and the
              // first line already reach them.
              sys::SetLogSink(&Count);
              sys::SetLogStreamSetup([](int type, const char*) { g_attached_type = type; });
              sys::SetLogShutdown([] { ++g_shutdowns; });
              util::cKXMLogManager* m = util::cKXMLogManager::Instance();
              m->Setup();
              m->Setup();  // once only
              // Evaluated before Close, which ends the set-up state. "both" becomes type 3 and
              // TRACE5 level 32, whose mask covers that bit and all lower ones: 2 * 32 - 1 = 63.
              // One line in total shows that the second Setup did nothing.
              const bool set =
                  m->LogType() == 3 && m->TracingLevel() == 32 && g_attached_type == 3 &&
                  sys::KXM_Log_Msg::Instance()->TraceMask() == 63 && g_managerLines == 1;
              m->Close();
              return set && g_shutdowns == 1 && m->IsClosed() && !m->IsSetUp();
            }),
            0);
}

TEST(KxmLogManager, LogTypeNoneSilencesEveryLine) {
  EXPECT_EQ(InChild([] {
              setenv("KXMAPI_LOG_TYPE", "NONE", 1);
              setenv("KXMAPI_TRACING_LEVEL", "TRACE5", 1);
              sys::SetLogSink(&Count);
              util::cKXMLogManager::Instance()->Setup();
              KXM_LOG(0, 10118300, "error %d", 1);
              KXM_TRACE(2, 10118301, "trace");
              KXM_LOG_LIMITED(15, 0, 10118302, "limited");
              // With type NONE the tracing level is not applied either: the mask stays 1 although
              // TRACE5 was requested, and the stream hook is never called, which leaves the type
              // at -1.
              return g_managerLines == 0 && sys::KXM_Log_Msg::Instance()->TraceMask() == 1 &&
                     g_attached_type == -1;
            }),
            0);
}

// Without installed hooks, library lines reach the main log's dated file and API lines the
// default logger, each with its identifier; closing drains the main log.
TEST(KxmLogManager, ProgramLoggersReceiveLibraryAndApiLines) {
  // Created in the parent and captured by reference, so its destructor runs only there, after the
  // child has ended.
  kx_test::TempDir dir;
  EXPECT_EQ(InChild([&dir] {
              UseFileLogIn(dir);
              std::ostringstream api;
              kx_log::Logger& defaultLogger = kx_log::GetDefaultLogger();
              // Started before Setup, because Setup starts a default logger that is not yet
              // running on a null stream, and the API line would then not reach this string.
              defaultLogger.Start(
                  std::make_shared<kx_log::StdLogStream>(api, kx_log::kLineFormatWithSource,
                                                         kx_log::GetConsoleMutexName()),
                  "test", "###");
              util::cKXMLogManager::Instance()->Setup();
              KXM_LOG(2, 10118300, "library line %d", 7);
              sys::WriteLogText(sys::LogTarget::Default, -1, 10000705, "api line");
              // Both loggers are closed before anything is read, so lines still queued are written
              // out first.
              util::cKXMLogManager::Instance()->Close();
              defaultLogger.Shutdown();
              std::string file;
              // The file name contains the date, so the file is found by its prefix instead of by
              // a fixed name.
              for (const auto& entry : std::filesystem::directory_iterator(dir.File("logs"))) {
                if (entry.path().filename().string().rfind("kxmapi_", 0) == 0)
                  file = kx_test::ReadText(entry.path());
              }
              const std::string apiText = api.str();
              // Checks both directions: the library line and its identifier are in the file, the
              // API line and its identifier in the default logger's text, and the API line must
              // not be in the file as well.
              return file.find("library line 7") != std::string::npos &&
                     file.find("10118300") != std::string::npos &&
                     file.find("api line") == std::string::npos &&
                     apiText.find("api line") != std::string::npos &&
                     apiText.find("10000705") != std::string::npos;
            }),
            0);
}

// Attaching the library's streams also starts the default logger, on a null stream, when nobody
// started it before, so that the API's own lines have a running logger.
TEST(KxmLogManager, AttachingStreamsStartsTheDefaultLogger) {
  kx_test::TempDir dir;
  EXPECT_EQ(InChild([&dir] {
              UseFileLogIn(dir);
              kx_log::Logger& defaultLogger = kx_log::GetDefaultLogger();
              // Recorded before Setup, so that a logger already running for some other reason
              // cannot make the test pass.
              const bool idle = defaultLogger.GetState() == kx_log::Logger::kNotStarted;
              util::cKXMLogManager::Instance()->Setup();
              const bool started =
                  defaultLogger.GetState() != kx_log::Logger::kNotStarted &&
                  defaultLogger.GetApplicationName() == kx_coreutils_ns::SysGetModuleName();
              util::cKXMLogManager::Instance()->Close();
              defaultLogger.Shutdown();
              return idle && started;
            }),
            0);
}

}  // namespace
}  // namespace kxm
