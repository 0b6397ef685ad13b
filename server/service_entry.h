// The server program's outer shell: the process entry that hands the main routine to the
// service shell, the main routine (start delay, core start-up, proxy-mode check, session,
// timers, the server-status listener, the receive loop and the teardown), the stop callback,
// the start-delay check that lets start-up complete, and the handler of the daemon's
// disconnect and reconnect advisories and of the notice of dropped messages.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/api/qelm_advisory_callback.h"

namespace kx_server_ns {

inline constexpr const char* kServiceName = "velmserv";
inline constexpr const char* kApplicationName = "VELMSERVER";
inline constexpr const char* kServicesRegistryKey = "Software\\Norvale\\services";
inline constexpr uint32_t kStopAllowanceMs = 180000;
inline constexpr int kDefaultStartDelaySeconds = 5;
inline constexpr int kMaxStartDelaySeconds = 120;
inline constexpr int64_t kStartDeadlineSeconds = 15;
inline constexpr const char* kDaemonPortKey =
    "Cofrax.Core.Messaging.Proximity-Specific.Local.Daemon-Port";
inline constexpr const char* kAllowRemoteProxyKey =
    "Cofrax.Core.Velm.VelmServer.AllowRemoteProxyDaemon";

int ProgramEntry(int argc, char** argv);
// Renames a value spelled exactly "VelmServ" under the services key to "velmserv".
long NormaliseServiceRegistryValue();
int VelmServMain(int argc, char** argv);
// The stop callback of the service shell: sets the stop flag only.
void RequestStop(unsigned controlCode);
// True when the local daemon must be treated as running in proxy mode (also when its
// configuration interface cannot be asked).
bool QueryProxyMode();
// True while the start deadline lies ahead; else completes start-up once and returns false.
bool CheckStartDelay();
// The start delay in seconds: "-SLEEP" (first six characters) followed by a number, from the
// second argument on, the last one winning; 0 to 120; 5 without one.
int ParseStartDelay(int argc, const char* const* argv);

class VSDaemonDisconnectHandler : public CoreMessaging::AdvisoryHandler {
 public:
  explicit VSDaemonDisconnectHandler(const kx_stream_ns::QELmSession& session)
      : AdvisoryHandler(session) {}
  ~VSDaemonDisconnectHandler() override = default;
  void OnAdvisory(kx_stream_ns::QELmSession& session, int32_t code, std::string text) override;
};

}  // namespace kx_server_ns
