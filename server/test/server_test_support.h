// Shared pieces of the server's tests: both loggers captured in memory, a daemon stand-in with
// the messaging library started in this process and a session whose receive loop runs on a
// thread of its own, installed as the server's session.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/cofrax_api.h"
#include "config/test/cofrax_fixture.h"
#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "core/sys/environment.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_session.h"
#include "server/client_change.h"
#include "server/server_state.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/wait_until.h"

namespace kx_server_test {

// What both loggers wrote since the test binary started.
class CapturedLogs {
 public:
  static CapturedLogs& Instance() {
    static CapturedLogs* logs = new CapturedLogs;
    return *logs;
  }
  std::string Text() const {
    kx_log::GetDefaultLogger().Flush(true);
    kx_log::GetMainLog().Flush(true);
    return m_default->Output() + m_main->Output();
  }
  // What the main log's writer has written so far, without writing what is still queued.
  std::string MainWritten() const { return m_main->Output(); }
  size_t Count(const std::string& text) const {
    const std::string all = Text();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  // Waits until `text` appears at least `times` times.
  bool WaitFor(const std::string& text, size_t times = 1) const {
    return kx_test::WaitUntil([&] { return Count(text) >= times; });
  }

 private:
  CapturedLogs()
      : m_default(std::make_shared<kx_log_test::CaptureStream>()),
        m_main(std::make_shared<kx_log_test::CaptureStream>()) {
    kx_log::GetDefaultLogger().Start(m_default, "TEST", "ENV");
    kx_log::GetMainLog().Start(m_main, "TEST", "ENV");
  }
  std::shared_ptr<kx_log_test::CaptureStream> m_default, m_main;
};

// A daemon stand-in and the library started on it; a session installed as the server's, its
// receive loop on a thread until the fixture ends.
class MessagingFixture {
 public:
  MessagingFixture() {
    CapturedLogs::Instance();
    if (!daemon.Started()) return;
    ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    ::setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    ::setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
    kxm::KXMStartParams params;
    if (!kx_stream_ns::detail::QELmInit(library, &params)) return;
    kx_server_ns::ServerState& state = kx_server_ns::GetServerState();
    state.session = std::make_unique<kx_stream_ns::QELmSession>("", "10400", "ignored", 0);
    session = state.session.get();
    loop = std::thread([s = session] { kx_stream_ns::QELmSession::Run(s); });
    kx_test::WaitUntil([&] { return session->GetReceiver()->ReceiveLoopThreadId() != 0; });
    ready = true;
  }
  ~MessagingFixture() {
    if (session != nullptr) session->Stop();
    if (loop.joinable()) loop.join();
    kx_server_ns::ResetServerState();
    kx_server_ns::ResetClientChange();
  }

  kx_test::KxmdStandIn daemon;
  kx_stream_ns::detail::QELmFiniHelper library;
  kx_stream_ns::QELmSession* session = nullptr;
  std::thread loop;
  bool ready = false;
};

// A configuration whose data, log and configuration directories are directories of their own.
// Further settings and enumerations can be given; Rewrite changes them and reloads.
class DirectoriesConfig {
 public:
  explicit DirectoriesConfig(const std::string& declarations = "", const std::string& values = "",
                             const std::string& enums = "") {
    Rewrite(declarations, values, enums);
  }
  void Rewrite(const std::string& moreDeclarations, const std::string& moreValues,
               const std::string& enums) {
    std::string declarations = moreDeclarations, values = moreValues;
    for (const char* key :
         {"Cofrax.Core.DatfileDir", "Cofrax.Core.LogfileDir", "Cofrax.Core.Velm.ConfigDir"}) {
      const std::filesystem::path dir = m_dir.Dir().parent_path() / key;
      std::filesystem::create_directories(dir);
      declarations += cofrax_test::Decl(key, "string", "local");
      values += cofrax_test::Value(key, dir.string());
    }
    m_dir.WriteMain(cofrax_test::MainText(declarations, values, enums));
    m_dir.WriteLocal(cofrax_test::LocalText(""));
    BriskoNS::CofraxApi api(0);
    EXPECT_TRUE(api.Reload());
    kx_coreutils_ns::ResetDirectoryCache();
  }
  ~DirectoriesConfig() { kx_coreutils_ns::ResetDirectoryCache(); }

 private:
  cofrax_test::CofraxDir m_dir;
};

}  // namespace kx_server_test
