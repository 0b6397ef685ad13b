// The messaging library and a session with its receive loop in the test process, against the
// kxmd stand-in whose port the environment names.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_session.h"
#include "testsupport/wait_until.h"

namespace kx_transfer_test {

// Points the messaging library at the daemon stand-in on `port`.
inline void SetMessagingEnvironment(uint16_t port) {
  setenv("KXM_SMQ_REQUEST_PORT", std::to_string(port).c_str(), 1);
  setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
  setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
}

class SessionLoop {
 public:
  SessionLoop() {
    kxm::KXMStartParams params;
    m_started = kx_stream_ns::detail::QELmInit(m_library, &params);
    if (!m_started) return;
    session.emplace("", "10400", "", 0);
    m_loop = std::thread([this] { kx_stream_ns::QELmSession::Run(&*session); });
    m_started =
        kx_test::WaitUntil([&] { return session->GetReceiver()->ReceiveLoopThreadId() != 0; });
  }
  ~SessionLoop() {
    if (!session) return;
    session->Stop();
    if (m_loop.joinable()) m_loop.join();
  }
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;
  bool Started() const { return m_started; }

  std::optional<kx_stream_ns::QELmSession> session;

 private:
  kx_stream_ns::detail::QELmFiniHelper m_library;
  std::thread m_loop;
  bool m_started = false;
};

}  // namespace kx_transfer_test
