// What the risk module takes from the server core: the local clock, the process date, the log and
// data directories, the environment name and the host's own address. The core's functions answer by
// default; tests install a fixed clock and a directory of their own.
#pragma once

#include <cstdint>
#include <string>

#include "core/sys/kx_date.h"

namespace kx_deprecated_core_ns {

class RiskEnvironment {
 public:
  virtual ~RiskEnvironment() = default;
  // The current local date and time, from one reading.
  virtual void GetLocalDateTime(kx_coreutils_ns::KXDate& date, kx_coreutils_ns::KXTime& time) = 0;
  // The process date (the simulated date in the simulation environment, else today), which
  // dates the traders list file's daily copy.
  virtual kx_coreutils_ns::KXDate GetProcessDate();
  // The log directory of the risk-limits trace log ending with a separator.
  virtual std::string GetLogfileDir();
  // The data directory ending with a separator; empty when there is none.
  virtual std::string GetDatfileDir() = 0;
  // The environment name; empty when none is configured.
  virtual std::string GetEnvironmentName() = 0;
  // The address of the configured local interface, network byte order (0: none).
  virtual uint32_t GetLocalAddress() = 0;
};

RiskEnvironment& GetRiskEnvironment();
// Installs an environment (not owned; it must outlive its use); null restores the core's.
void SetRiskEnvironment(RiskEnvironment* environment);

}  // namespace kx_deprecated_core_ns
