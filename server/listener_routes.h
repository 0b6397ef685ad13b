// The dispatch tables of the server's listeners: for each listener every (class, transaction
// code) it takes, the line marker of the branch and its handler. The listeners run them; tests
// walk them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "risk/trd_limit_header.h"
#include "server/subject_listeners.h"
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

// The end of an administration client's change, however it ends (its trader's END, a validation,
// a new START, its time-out, the loss of the daemon connection, dropped messages): the change's
// time-out is cancelled, every trader it changed but did not store is put back as stored (logged
// and audited with `why`), the local servers, given its records, are given the stored state
// (`header` for the limits sent to them), and unless its trader was stored (`cut` false) the
// client's validation fails. True when a trader was put back.
bool EndClientChange(kx_stream_ns::QELmSession& session, const std::string& why,
                     const kx_deprecated_core_ns::TrdLimitHeader& header = {}, bool cut = true);
// The change's time-out expired (receive-loop thread).
void ClientChangeTimedOut();

std::span<const DispatchRow> ServerStatusRoutes();    // LSSrvSts
std::span<const DispatchRow> PeerRoutes();            // LSVelmSrvr
std::span<const DispatchRow> LocalServerRoutes();     // LSServer
std::span<const DispatchRow> AdministrationRoutes();  // LSVelmora
std::span<const DispatchRow> InboxRoutes();           // LSInbox

}  // namespace kx_server_ns
