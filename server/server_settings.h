// The server's own settings that start-up completion and the handlers read: the exchanges this
// installation serves, whether clear-text login passwords of old clients are taken, and the
// addresses from which administration clients may change limits.
#pragma once

#include <cstdint>
#include <vector>

namespace kx_server_ns {

inline constexpr const char* kServedExchangesKey = "Cofrax.Core.Velm.VelmServer.ServedExchanges";
inline constexpr const char* kAcceptClearTextPasswordsKey =
    "Cofrax.Core.Velm.VelmServer.AcceptClearTextPasswords";
inline constexpr const char* kAdministrationAddressesKey =
    "Cofrax.Core.Velm.VelmServer.AdministrationAddresses";

// The served exchanges in the order of the setting: exchange names of the exchange table
// separated by commas, semicolons or blanks. Unknown names are logged and left out, repeated
// ones count once; no setting or an empty one serves nothing.
std::vector<int32_t> ReadServedExchanges();
// False unless the setting says true.
bool AcceptClearTextPasswords();
// True when no allow-list is set, or when the address (network byte order) is on it.
bool IsAdministrationAddressAllowed(uint32_t address);

}  // namespace kx_server_ns
