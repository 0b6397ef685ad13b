/*
 * Wraps the dispatch of a received message so that a failing handler ends in a log line. onData
 * clears the marker, runs OnData, and passes a caught exception's text with the marker to
 * LogReceivedError, which asks the limiter before it writes.
 */
#include "server/listener_callback.h"

#include <cstdarg>
#include <cstdio>
#include <exception>

#include "core/log/logger.h"
#include "stream/stream_exceptions.h"

namespace kx_server_ns {

namespace {

// Seconds between the summaries of a listener's lines past its burst.
constexpr uint32_t kReceivedErrorLimitSeconds = 15;

}  // namespace

void ListenerCallback::onData(kx_stream_ns::QELmSession& session,
                              const kx_stream_ns::QELmSubject& subject,
                              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message,
                              const kx_stream_ns::QELmInbox& handle) {
  // Cleared for each message; otherwise a failure before a branch sets it would name the previous
  // message's branch.
  m_line = 0;
  try {
    OnData(session, subject, reply, message, handle);
  } catch (const kx_stream_ns::KXMException& e) {
    LogReceivedError(10136762, "%s while processing message at line: %d", e.GetMessage().c_str(),
                     m_line);
  } catch (const std::exception& e) {
    LogReceivedError(10136763, "%s while processing message at line: %d", e.what(), m_line);
  }
}

void ListenerCallback::LogReceivedError(uint32_t id, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 characters and a NUL.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  kxm::sys::KXM_Log_Msg::SetLimitInterval(kReceivedErrorLimitSeconds);
  // The finished text goes in as an argument of "%s", so percent signs from a message are not read
  // as a format.
  if (kxm::sys::KXM_Log_Msg::LogLimitedTo(m_errorLimiter, kxm::sys::LogTarget::Default,
                                          kx_log::kSeverityError, id, "%s", text))
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, id, "%s", text);
}

kx_stream_ns::QELmSubject ListenerCallback::ReplySubject(kx_stream_ns::QELmSender* reply) {
  if (reply == nullptr) return kx_stream_ns::QELmSubject();
  const kx_stream_ns::QELmSubject view = reply->GetSubject();
  // A copy of a view owns its subject, which outlives the message.
  return view.IsSet() ? kx_stream_ns::QELmSubject(view) : kx_stream_ns::QELmSubject();
}

}  // namespace kx_server_ns
