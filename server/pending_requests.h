// Requests this server sent to a peer and whose answer it still expects. An answer that arrives
// on the inbox without such a request (key-exchange parameters, a currency table) is not taken:
// whoever sends the request notes it here, the handler of the answer takes it out. A request
// counts as pending for 30 s of the server clock.
#pragma once

#include <cstdint>

namespace kx_server_ns {

enum class PendingRequest { kKeyExchange, kCurrencyTable };

inline constexpr int64_t kPendingRequestSeconds = 30;

// Notes a request to the peer (address in network byte order).
void NotePendingRequest(PendingRequest kind, uint32_t peer);
// True, and no longer pending, when a request of the kind to the peer is pending.
bool TakePendingRequest(PendingRequest kind, uint32_t peer);
void ClearPendingRequests();

}  // namespace kx_server_ns
