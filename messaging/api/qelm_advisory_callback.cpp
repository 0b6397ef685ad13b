// Advisory callbacks: daemon notices of the receiver turned into OnAdvisory calls.
#include "messaging/api/qelm_advisory_callback.h"

#include <cstdlib>

#include "core/log/logger.h"

namespace kx_stream_ns {

// Turns a receiver's daemon and drop notices into OnAdvisory calls that carry a code and a text.
// The base class attaches to the session's receiver and detaches on destruction; AdvisoryHandler
// overrides the notices, and its default OnAdvisory logs them, thinning the drop lines with its
// own counter and time stamp.
QELmAdvisoryCallback::QELmAdvisoryCallback(const QELmSession& session) : m_session(session) {
  AssociateWithReceiver(m_session.GetReceiver());
}

// After an uninitialised session there is no receiver to detach from.
QELmAdvisoryCallback::~QELmAdvisoryCallback() {
  if (Receiver()) DisassociateFromReceiver();
}

}  // namespace kx_stream_ns

namespace CoreMessaging {

void AdvisoryHandler::OnDaemonDisconnected() {
  OnAdvisory(AdvisorySession(), kDaemonDisconnected, "DaemonDisconnected");
}

void AdvisoryHandler::OnDaemonConnected() {
  OnAdvisory(AdvisorySession(), kDaemonConnected, "DaemonConnected");
}

void AdvisoryHandler::OnDataDropped() {
  OnAdvisory(AdvisorySession(), kDataDropped, "DataDropped");
}

void AdvisoryHandler::OnAdvisoryText(kx_stream_ns::QELmSession& /*session*/, std::string /*text*/) {
  std::exit(-1);
}

void AdvisoryHandler::OnAdvisory(kx_stream_ns::QELmSession& /*session*/, int32_t code,
                                 std::string text) {
  if (code == kDaemonConnected) {
    kx_log::GetDefaultLogger().Log(2, 10000834, "KXM Advisory: %s", text.c_str());
  } else if (code == kDataDropped) {
    ++m_dropNotices;
    const auto now = std::chrono::steady_clock::now();
    // The epoch value means no drop line was written yet, so the first notice logs at once.
    // Notices at 0, 0.3, 0.6 and 1.2 s give two lines, with counts 1 and 3.
    if (m_lastDropLine != std::chrono::steady_clock::time_point{} &&
        now - m_lastDropLine < std::chrono::seconds(1))
      return;
    kx_log::GetDefaultLogger().Log(0, 10000833, "KXM Advisory: %s (%llu notices)", text.c_str(),
                                   static_cast<unsigned long long>(m_dropNotices));
    m_lastDropLine = now;
    m_dropNotices = 0;
  } else {
    kx_log::GetDefaultLogger().Log(0, 10000833, "KXM Advisory: %s", text.c_str());
  }
}

}  // namespace CoreMessaging
