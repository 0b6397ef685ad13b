// Service status notices to the service manager (systemd's sd_notify), sent only when the
// manager gave the process a notification socket (NOTIFY_SOCKET).
#pragma once

#include <string>

namespace kx_platform_ns {

[[nodiscard]] bool ServiceManagerPresent();
// Sends "KEY=value" lines; 0 when sent, else the error number (ENOTCONN without a manager).
[[nodiscard]] int ServiceNotify(const std::string& state);
// The unit under which the service manager runs this process ("name" of "name.service"),
// empty when the process is not run by it.
std::string ServiceManagerUnitName();

}  // namespace kx_platform_ns
