// Requests this server sent to a peer and whose answer it still expects. An answer that arrives
// on the inbox without such a request (key-exchange parameters, a currency table) is not taken:
// whoever sends the request notes it here, the handler of the answer takes it out. A request
// counts as pending for 30 s of the server clock.
#pragma once

#include <cstdint>

namespace kx_server_ns {

// A peer's list of locked-out accounts is noted by its exchange rather than its peer (its parts
// do not name their sender), and stays pending for its whole time: its parts and the lists of
// several peers of that exchange answer one request.
enum class PendingRequest { kKeyExchange, kCurrencyTable, kAccountList };

inline constexpr int64_t kPendingRequestSeconds = 30;

// Notes a request to the peer (address in network byte order).
void NotePendingRequest(PendingRequest kind, uint32_t peer);
// True, and no longer pending, when a request of the kind to the peer is pending.
bool TakePendingRequest(PendingRequest kind, uint32_t peer);
// True while a request of the kind to the peer is pending, which it stays.
bool IsRequestPending(PendingRequest kind, uint32_t peer);
void ClearPendingRequests();

}  // namespace kx_server_ns
