// The messaging library's machine-level settings: home and log directories, installation values
// and the multicast time-to-live.
#pragma once

#include <string>

namespace kxm::sys {

// Home directory: KXM_HOME, else the installation's "INSTALLROOT" + "/kxm", else "."; always with
// one "/" appended. Computed on first use and kept.
std::string GetKXMHome();
// Log directory: KXM_LOG_PATH, else the installation's "LOGFILEDIR", else home + "../logfiles";
// always with one "/" appended. Computed on first use and kept.
std::string GetKXMLogPath();
// Forgets the cached directories so the next call computes them again.
void ResetKXMDirectoryCache();

// A string value (at most 255 characters) of the machine settings key
// "Software\\Norvale\\Installation"; empty when missing, of another type or longer.
std::string ReadInstallationValue(const char* value_name);

// Time-to-live of outgoing multicast: KXM_MULTICAST_TTL (1..255), default 64 so that hosts on
// other subnets are reached; an operator may narrow it (1 keeps traffic on the local network).
int GetMulticastTTL();

}  // namespace kxm::sys
