// The messaging session through which the limit transactions send: a sender on one subject,
// created for the duration of one call. QELmLimitSession is the form over the server's messaging
// session; tests put their own in its place.
#pragma once

#include <memory>
#include <string>

#include "messaging/api/qelm_session.h"
#include "stream/streamable.h"

namespace kx_deprecated_core_ns {

class LimitSender {
 public:
  virtual ~LimitSender() = default;
  // Publishes one message; throws the messaging exception (KXMException) on failure.
  virtual void Send(kx_stream_ns::Streamable& message) = 0;
};

class LimitSession {
 public:
  virtual ~LimitSession() = default;
  // A sender on the subject as given; throws the messaging exception when none can be made.
  virtual std::unique_ptr<LimitSender> CreateSender(const std::string& subject) = 0;
};

class QELmLimitSession : public LimitSession {
 public:
  explicit QELmLimitSession(kx_stream_ns::QELmSession session) : m_session(std::move(session)) {}
  std::unique_ptr<LimitSender> CreateSender(const std::string& subject) override;

 private:
  kx_stream_ns::QELmSession m_session;
};

// A subject ending with "." gets "0" appended; any other (an inbox) is used as given.
std::string TLExpandSubject(const std::string& subject);

}  // namespace kx_deprecated_core_ns
