// What the server core calls in the modules around it, in one place: start-up completion, the
// login service, the file transfer, the configuration exchange, the currency table, and the
// counters of the risk data and product tables. Where a module is not there yet the body here
// stands in for it (noted at each call); the module's own code replaces that body and keeps the
// call. Tests can record the calls in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx_server_ns::module_calls {

// Start-up completion: serves the exchanges, loads the modules' data, creates the listeners.
// Stand-in: nothing is served yet, so the status code stays "starting" (18).
void CompleteInitialization();

// Login service. Stand-ins: the log lines; there is no login session to delete yet.
void ShutdownLoginSession();    // "Login session shutdown"
void DisconnectLoginSession();  // "Login session disconnect (implied)"
// Closes the forwarded-login listener (and its timer) when there is one. Stand-in: none exists.
void CloseForwardedLoginListener();

// File transfer: closes the engine's inbox. Stand-in: there is no engine yet.
void FTPShutdown();

// The configuration revision "Cofrax.Meta.RevisionCount"; -1 when it cannot be read (logged
// "ECGetUpdateCounter failed.").
int32_t ECGetUpdateCounter();

// The update count of the process's currency table. Stand-in: a new table's count, 1.
int32_t CurrencyTableUpdateCount();

// The trader risk data's update counter, the one-time caching of the local address and the
// cached address (network byte order).
int32_t TLGetUpdateCounter();
void TLCacheLocalAddress();
uint32_t TLGetLocalAddress();

// The exchange's product-table update counter and checksum.
int32_t PTGetUpdateCounter(int32_t exchange);
int32_t PTGetChecksum(int32_t exchange);

// Recording for tests: while on, each call above appends its name (with the exchange for the
// product-table calls, as "PTGetChecksum(3)").
void RecordModuleCalls(bool on);
std::vector<std::string> RecordedModuleCalls();

}  // namespace kx_server_ns::module_calls
