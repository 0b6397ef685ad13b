// What the login service takes from the server core: a messaging session of its own on the main
// session's daemon, service and network; the data and configuration directories; the host's own
// address; the settings; and the server clock for its waits and the age of failed logins. The
// core's functions answer by default; tests install an environment of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/api/qelm_session.h"

namespace kx_core_ns {

class LoginEnvironment {
 public:
  virtual ~LoginEnvironment() = default;
  // A new session; throws the messaging library's exception when it cannot be made.
  virtual std::shared_ptr<kx_stream_ns::QELmSession> CreateSession() = 0;
  // The data directory ending with a separator; empty when there is none.
  virtual std::string GetDatfileDir() = 0;
  // The configuration directory as configured (used as it stands before a file name).
  virtual std::string GetConfigDir() = 0;
  // This server's IPv4 address, network byte order (0: none).
  virtual uint32_t GetLocalAddress() = 0;
  // A string setting of the configuration store; false when it is not set.
  virtual bool GetSetting(const char* name, std::string& value) = 0;
  // The real milliseconds that `ms` of the server clock take.
  virtual uint32_t RealMs(uint32_t ms) = 0;
  // The server clock: milliseconds since 1970 (the system clock unless an environment says
  // otherwise).
  virtual int64_t NowMs();
};

LoginEnvironment& GetLoginEnvironment();
// Installs an environment (not owned; it must outlive its use); null restores the core's.
void SetLoginEnvironment(LoginEnvironment* environment);

}  // namespace kx_core_ns
