// The dispatch tables of the server's listeners: for each listener every (class, transaction
// code) it takes, the line marker of the branch and its handler. The listeners run them; tests
// walk them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "risk/trd_limit_header.h"
#include "server/dispatch_row.h"
#include "stream/trn_code_values.h"

namespace kx_server_ns {

// Request and Reply name their codes only through their identity, not as kClassCode (which they
// inherit from their base).
inline constexpr uint16_t kRequestClass = 11;
inline constexpr uint16_t kReplyClass = 13;
inline constexpr uint16_t kCurrencyTableClass = 289;
inline constexpr uint16_t kDataStreamSetupRequestClass = 471;

// A client's call-stack dump request is served at most once per this many server-clock seconds.
inline constexpr int64_t kRequestedDumpSeconds = 60;

std::span<const DispatchRow> ServerStatusRoutes();    // LSSrvSts
std::span<const DispatchRow> PeerRoutes();            // LSVelmSrvr
std::span<const DispatchRow> LocalServerRoutes();     // LSServer
std::span<const DispatchRow> AdministrationRoutes();  // LSVelmora
std::span<const DispatchRow> InboxRoutes();           // LSInbox

}  // namespace kx_server_ns
