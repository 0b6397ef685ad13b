// The base of the server's subject listeners: it hands each decoded message to the subclass's
// dispatch routine (OnData) and catches what that routine throws, logging it with the line
// marker of the branch that ran, so one bad message or failing handler never ends the receive
// loop. Those lines are limited per listener, as outside input can cause them at any rate. When
// the library closes a listener, the listener deletes itself.
#pragma once

#include <cstdint>

#include "messaging/api/qelm_callback.h"

namespace kx_server_ns {

class ListenerCallback : public kx_stream_ns::QELmCallback {
 public:
  ~ListenerCallback() override = default;

  // The dispatch wrapper: line marker 0, OnData, exceptions logged and swallowed.
  void onData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message,
              const kx_stream_ns::QELmInbox& handle) override;
  void onClose() override { delete this; }

  // Each subclass's dispatch routine.
  virtual void OnData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
                      kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message,
                      const kx_stream_ns::QELmInbox& handle) = 0;

  int32_t LineMarker() const { return m_line; }

 protected:
  ListenerCallback() = default;
  // The reply subject the handlers receive: the message's, or an empty one.
  static kx_stream_ns::QELmSubject ReplySubject(kx_stream_ns::QELmSender* reply);

  // Logs a line caused by a received message on the default log, through the listener's
  // limiter: a burst passes, then one marked line per interval with the count of those left out.
  void LogReceivedError(uint32_t id, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Number of the dispatch branch that is running; appears in the exception log line.
  int32_t m_line = 0;

 private:
  kxm::sys::LogLimiter m_errorLimiter;
};

}  // namespace kx_server_ns
