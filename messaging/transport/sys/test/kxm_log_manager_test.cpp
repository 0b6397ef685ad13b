#include "messaging/transport/sys/kxm_log_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm {
namespace {

int g_lines = 0;
int g_attached_type = -1;
int g_shutdowns = 0;

// The set-up happens once per process, so each case runs in a child.
int InChild(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Count(sys::LogTarget, int, uint32_t, const char*) { ++g_lines; }

TEST(KxmLogManager, SetupAppliesTheEnvironment) {
  EXPECT_EQ(InChild([] {
              setenv("KXMAPI_LOG_TYPE", "both", 1);
              setenv("KXMAPI_TRACING_LEVEL", "TRACE5", 1);
              sys::SetLogSink(&Count);
              sys::SetLogStreamSetup([](int type, const char*) { g_attached_type = type; });
              sys::SetLogShutdown([] { ++g_shutdowns; });
              util::cKXMLogManager* m = util::cKXMLogManager::Instance();
              m->Setup();
              m->Setup();  // once only
              const bool set = m->LogType() == 3 && m->TracingLevel() == 32 && g_attached_type == 3 &&
                               sys::KXM_Log_Msg::Instance()->TraceMask() == 63 && g_lines == 1;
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
              return g_lines == 0 && sys::KXM_Log_Msg::Instance()->TraceMask() == 1 &&
                     g_attached_type == -1;
            }),
            0);
}

}  // namespace
}  // namespace kxm
