// Requests for a peer's key-agreement parameters and the replies that carry this server's.
#include "messages/server/dh_parameter_exchange.h"

#include <cstring>

#include "core/log/logger.h"
#include "messages/crypto/key_agreement.h"
#include "messages/server/dh_param.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

// Sends the two messages of the key agreement: a bare header that asks a peer for its parameters,
// and a reply that wraps this server's own. The client variant only adjusts the subject, then
// hands over to the common reply function. Send failures end in the log and do not reach the
// caller, so a result of 1 does not prove delivery.
constexpr uint32_t kIdRequestFailed = 10004004;
constexpr uint32_t kIdReplyFailed = 10004013;
constexpr size_t kMaxClientSubject = 127;

// The text goes through "%s" so that a percent sign in it is not taken as a format.
void LogSendError(uint32_t id, const kx_stream_ns::QELmException& e) {
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, id, "%s", e.GetMessage().c_str());
}

}  // namespace

int DHRequestParameters(int32_t exchange, DHPublisher& session, const std::string& peerSubject,
                        const std::string& replyInbox) {
  Header request;
  request.exchange = exchange;
  request.trnCode = kx_stream_ns::KX_DH_REQUEST;
  try {
    session.SendWithReply(peerSubject, replyInbox, request);
  } catch (const kx_stream_ns::QELmException& e) {
    LogSendError(kIdRequestFailed, e);
  }
  return 1;
}

int DHSendParameters(int32_t exchange, uint32_t address, DHPublisher& session,
                     const std::string& subject) {
  // The session hands out copies under its lock; they fit the message's fields.
  std::string parameters, publicKey;
  if (!DHGetPublicParameters(parameters, publicKey)) return 0;
  DHParam payload;
  // Both sizes are tested before any copying, because the memcpy calls below trust them: 513
  // parameter bytes or 129 key bytes end here with 0.
  if (parameters.size() > sizeof payload.szPGParams || publicKey.size() > sizeof payload.szPubKey)
    return 0;
  payload.iExchange = exchange;
  payload.iIPAddr = address;
  payload.iPGParamsLen = static_cast<uint32_t>(parameters.size());
  std::memcpy(payload.szPGParams, parameters.data(), parameters.size());
  payload.iPubKeyLen = static_cast<uint32_t>(publicKey.size());
  std::memcpy(payload.szPubKey, publicKey.data(), publicKey.size());
  // The reply is given the address of a local, which is declared earlier and so outlives it.
  Reply reply(&payload);
  reply.header.exchange = exchange;
  reply.header.trnCode = kx_stream_ns::KX_DH_REPLY;
  try {
    session.Send(subject, reply);
  } catch (const kx_stream_ns::QELmException& e) {
    LogSendError(kIdReplyFailed, e);
  }
  return 1;
}

int DHSendParametersToClient(int32_t exchange, uint32_t address, DHPublisher& session,
                             const std::string& subject) {
  std::string target = subject;
  if (!target.empty() && target.back() == '.') target += '0';
  // Measured after the append: 127 characters ending in "." become 128 and are refused.
  if (target.size() > kMaxClientSubject) return 0;
  return DHSendParameters(exchange, address, session, target);
}

}  // namespace kx_core_ns
