// Small pieces shared by the server's handlers: running a step whose failures are logged and
// not passed on, sending on a subject through a sender made for it, the session as the
// key-exchange code's publisher, and this host's address.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/log/logger.h"
#include "messages/server/dh_parameter_exchange.h"
#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"
#include "stream/stream_exceptions.h"
#include "stream/streamable.h"

namespace kx_server_ns {

// Runs `step`; a KXMException is logged at ERROR on the default log as "KXMException: %s" with
// `kxmId`, any other standard exception as "Exception: %s" with `stdId`. False after a failure.
template <typename Step>
bool Logged(uint32_t kxmId, uint32_t stdId, Step&& step) {
  try {
    step();
    return true;
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, kxmId, "KXMException: %s",
                                   e.GetMessage().c_str());
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, stdId, "Exception: %s", e.what());
  }
  return false;
}

// Sends the message on the subject (naming `reply` as reply subject when it is set) with a
// sender made on the session for it; failures logged as Logged does. True when sent.
bool SendLogged(kx_stream_ns::QELmSession& session, const std::string& subject,
                kx_stream_ns::Streamable& message, uint32_t kxmId, uint32_t stdId,
                const kx_stream_ns::QELmSubject& reply = kx_stream_ns::QELmSubject());

// The server's session as the publisher of key-exchange messages.
class SessionPublisher : public kx_core_ns::DHPublisher {
 public:
  explicit SessionPublisher(kx_stream_ns::QELmSession& session) : m_session(session) {}
  void Send(const std::string& subject, kx_stream_ns::Streamable& message) override;
  void SendWithReply(const std::string& subject, const std::string& replySubject,
                     kx_stream_ns::Streamable& message) override;

 private:
  kx_stream_ns::QELmSession& m_session;
};

// This host's address (network byte order), as the trader table cached it at start.
uint32_t LocalAddress();
std::string DottedAddress(uint32_t address);
// The text of a character-array payload, up to its first NUL.
std::string TextPayload(const kx_core_ns::BlindCarrier& carrier);
// Whether the exchange is on the served-exchange list.
bool IsServedExchange(int32_t exchange);

}  // namespace kx_server_ns
