// The relay configuration "kx_relay.cfg" in the configuration directory: each section names a
// local exchange and its key "WAN_Exchange" the same exchange's name on the remote side of the
// link to which logins are forwarded. Loading fills the two exchange maps of the forwarding.
#pragma once

#include <cstdint>

namespace kx_core_ns {

inline constexpr const char* kRelayConfigFileName = "kx_relay.cfg";

class KXRelayConfig {
 public:
  // Reads the file and records its pairs; a missing file is silent, invalid names are logged
  // and skipped.
  static void LoadConfiguration();
};

// The remote id of a local exchange, or the id itself when it has no pair.
int32_t MapExchangeToRemote(int32_t exchange);
// The local id of a remote exchange, or the id itself.
int32_t MapExchangeToLocal(int32_t exchange);
// Forgets every pair (tests).
void ClearRelayExchangeMap();

}  // namespace kx_core_ns
