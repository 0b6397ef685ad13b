// Advisory callbacks: a listener that subscribes to nothing and only takes its receiver's daemon
// notices. AdvisoryHandler turns them into OnAdvisory(session, code, text): 1 "DaemonDisconnected",
// 2 "DaemonConnected", 3 "DataDropped" (messages for this receiver were dropped; the daemon
// connection stays); by default a line on the default logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "messaging/api/qelm_session.h"
#include "messaging/client/kxm_listener_base.h"

namespace kx_stream_ns {

class QELmAdvisoryCallback : public kxm::client::cKXMListenerBase {
 public:
  // Copies the session and associates with its receiver (none for an uninitialised session).
  explicit QELmAdvisoryCallback(const QELmSession& session);
  ~QELmAdvisoryCallback() override;

  void OnDaemonConnected() override {}
  void OnDaemonDisconnected() override {}
  void OnDataReceived(kxm::client::cSubscriber* /*subscriber*/,
                      kxm::message::DataMessagePtr& /*message*/) override {}
  void OnClose() override {}

 protected:
  QELmSession& AdvisorySession() { return m_session; }

 private:
  QELmSession m_session;
};

}  // namespace kx_stream_ns

namespace CoreMessaging {

class AdvisoryHandler : public kx_stream_ns::QELmAdvisoryCallback {
 public:
  static constexpr int32_t kDaemonDisconnected = 1, kDaemonConnected = 2, kDataDropped = 3;

  explicit AdvisoryHandler(const kx_stream_ns::QELmSession& session)
      : QELmAdvisoryCallback(session) {}

  void OnDaemonConnected() override;
  void OnDaemonDisconnected() override;
  void OnDataDropped() override;
  // No notice of the library calls it; it ends the process.
  virtual void OnAdvisoryText(kx_stream_ns::QELmSession& session, std::string text);
  // Default: "KXM Advisory: <text>" on the default logger, code 2 as information (10000834),
  // any other code as a warning (10000833). Drops can come at the rate of a flood, so their line
  // is written at most once a second, with the number of notices it stands for.
  virtual void OnAdvisory(kx_stream_ns::QELmSession& session, int32_t code, std::string text);

 private:
  std::chrono::steady_clock::time_point m_lastDropLine{};
  uint64_t m_dropNotices = 0;
};

}  // namespace CoreMessaging
