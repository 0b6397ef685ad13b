// Service status notices to the service manager, sent only when the manager gave the process a
// notification socket.
#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>

namespace kx_platform_ns {

bool ServiceManagerPresent() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

int ServiceNotify(const std::string& state) {
  const int rc = ::sd_notify(0, state.c_str());
  if (rc > 0) return 0;
  return rc == 0 ? ENOTCONN : -rc;
}

std::string ServiceManagerUnitName() {
  if (!ServiceManagerPresent()) return {};
  char* unit = nullptr;
  if (::sd_pid_get_unit(0, &unit) < 0 || unit == nullptr) return {};
  std::string name(unit);
  std::free(unit);
  constexpr std::string_view kSuffix = ".service";
  if (name.size() <= kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return {};
  }
  return name.substr(0, name.size() - kSuffix.size());
}

}  // namespace kx_platform_ns
