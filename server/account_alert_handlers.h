// Handlers that keep state shared across the risk servers equal or answer a local process:
// locked-out accounts, the e-mail alert settings, this server's own process-status record and
// the key-exchange parameters for the administration clients.
#pragma once

#include <cstdint>

#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
class EmailAlert;
}

namespace kx_server_ns {

// Exchange that never gets key-exchange parameters of its own.
inline constexpr int32_t kNoKeyExchangeExchange = 79;

// Applies a peer's account list, lock-out or unlock, by transaction code.
void HandleAccountLockout(const kx_core_ns::Reply& message);
// A client's unlock: to every peer (this server included) and back to the client. 1.
int ForwardAccountUnlock(kx_core_ns::Reply& message, const kx_stream_ns::QELmSubject& replySubject);
// Applies an alert train message unless its update count is older than this server's. 1 when
// taken, 0 when ignored.
int HandleAlertMessage(const kx_core_ns::EmailAlert& message);
// Stores this server's own process record for the next status broadcast. 1.
int SendProcessStatusReply(const kx_core_ns::Request& request);
// Re-reads the key-exchange parameters and sends them to the clients of every served exchange
// (exchange 0 when none is served). 1 when sent, 0 when no key-exchange session could be made.
int SendDHParametersToClients();

}  // namespace kx_server_ns
