#include "server/listener_callback.h"

#include <exception>

#include "core/log/logger.h"
#include "stream/stream_exceptions.h"

namespace kx_server_ns {

void ListenerCallback::onData(kx_stream_ns::QELmSession& session,
                              const kx_stream_ns::QELmSubject& subject,
                              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message,
                              const kx_stream_ns::QELmInbox& handle) {
  m_line = 0;
  try {
    OnData(session, subject, reply, message, handle);
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10136762,
                                   "%s while processing message at line: %d",
                                   e.GetMessage().c_str(), m_line);
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10136763,
                                   "%s while processing message at line: %d", e.what(), m_line);
  }
}

kx_stream_ns::QELmSubject ListenerCallback::ReplySubject(kx_stream_ns::QELmSender* reply) {
  if (reply == nullptr) return kx_stream_ns::QELmSubject();
  const kx_stream_ns::QELmSubject view = reply->GetSubject();
  // A copy of a view owns its subject, which outlives the message.
  return view.IsSet() ? kx_stream_ns::QELmSubject(view) : kx_stream_ns::QELmSubject();
}

}  // namespace kx_server_ns
