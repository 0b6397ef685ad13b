/*
 * Gives the handlers their common send and lookup steps. A sender is made for each send and
 * dropped after it, so nothing here keeps state between calls; the served-exchange list is read
 * from the server state.
 */
#include "server/handler_support.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "messaging/api/qelm_sender.h"
#include "server/module_calls.h"
#include "server/server_state.h"
#include "stream/sar_array.h"

namespace kx_server_ns {

bool SendLogged(kx_stream_ns::QELmSession& session, const std::string& subject,
                kx_stream_ns::Streamable& message, uint32_t kxmId, uint32_t stdId,
                const kx_stream_ns::QELmSubject& reply) {
  // Making the sender is part of the logged step, so a failure there also ends in a log line and
  // false.
  return Logged(kxmId, stdId, [&] {
    kx_stream_ns::QELmSender sender = session.CreateSender(subject);
    if (reply.IsSet()) {
      sender.SendWithReply(reply, message);
    } else {
      sender.Send(message);
    }
  });
}

void SessionPublisher::Send(const std::string& subject, kx_stream_ns::Streamable& message) {
  kx_stream_ns::QELmSender sender = m_session.CreateSender(subject);
  sender.Send(message);
}

void SessionPublisher::SendWithReply(const std::string& subject, const std::string& replySubject,
                                     kx_stream_ns::Streamable& message) {
  kx_stream_ns::QELmSender sender = m_session.CreateSender(subject);
  if (replySubject.empty()) {
    sender.Send(message);
  } else {
    sender.SendWithReply(kx_stream_ns::QELmSubject(m_session.GetService(), replySubject), message);
  }
}

uint32_t LocalAddress() { return module_calls::TLGetLocalAddress(); }

std::string TextPayload(const kx_core_ns::BlindCarrier& carrier) {
  auto* text = dynamic_cast<kx_core_ns::SAR_char*>(carrier.PayloadOrNull());
  if (text == nullptr || text->GetSize() == 0) return {};
  const char* chars = text->GetArray();
  // The size bounds the search, as the array need not hold a NUL: eight characters without one
  // give all eight.
  return std::string(chars, strnlen(chars, text->GetSize()));
}

std::string DottedAddress(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool IsServedExchange(int32_t exchange) {
  const std::vector<int32_t>& served = GetServerState().servedExchanges;
  return std::find(served.begin(), served.end(), exchange) != served.end();
}

}  // namespace kx_server_ns
