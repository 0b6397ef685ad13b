// The key agreement's messages between servers and to administration clients: the request for a
// peer's parameters (KX_DH_REQUEST, a Header alone) and the reply that carries this server's
// parameters and public value (KX_DH_REPLY, a Reply with a DHParam payload).
#pragma once

#include <cstdint>
#include <string>

#include "stream/streamable.h"

namespace kx_core_ns {

// Where the messages go: the server's messaging session, which makes a sender for the subject
// and publishes on it. A send the messaging library refuses raises QELmException.
class DHPublisher {
 public:
  virtual ~DHPublisher() = default;
  virtual void Send(const std::string& subject, kx_stream_ns::Streamable& message) = 0;
  virtual void SendWithReply(const std::string& subject, const std::string& replySubject,
                             kx_stream_ns::Streamable& message) = 0;
};

// Asks the peer on `peerSubject` for its parameters, replies to `replyInbox`. Always 1; a
// refused send is logged.
int DHRequestParameters(int32_t exchange, DHPublisher& session, const std::string& peerSubject,
                        const std::string& replyInbox);
// Sends this server's parameters on `subject`; 0 without a session, else 1 (a refused send is
// logged).
int DHSendParameters(int32_t exchange, uint32_t address, DHPublisher& session,
                     const std::string& subject);
// As DHSendParameters; a subject ending in "." gets "0" appended first, and must then fit 127
// characters (0 otherwise).
int DHSendParametersToClient(int32_t exchange, uint32_t address, DHPublisher& session,
                             const std::string& subject);

}  // namespace kx_core_ns
