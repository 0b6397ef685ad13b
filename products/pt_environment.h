// What the product-table protocol takes from the server core: the clock of its update timer,
// this host's address and the environment name in its table file names. The default reads the
// file-transfer environment, whose clock also runs the request time-outs; the server or a test
// installs its own.
#pragma once

#include <cstdint>

namespace kx_core_ns {

class PTEnvironment {
 public:
  virtual ~PTEnvironment() = default;
  // Seconds since 1970.
  virtual int64_t NowSeconds() = 0;
  // The real milliseconds a library timer of `ms` on this clock takes.
  virtual uint32_t TimerMs(uint32_t ms) = 0;
  // This host's IPv4 address, network byte order.
  virtual uint32_t LocalAddress() = 0;
  // The environment text of the table file names; null: the configured environment.
  virtual const char* EnvironmentName() { return nullptr; }
};

PTEnvironment& GetPTEnvironment();
// Installs an environment (not owned; it must outlive its use); null restores the default.
void SetPTEnvironment(PTEnvironment* environment);

}  // namespace kx_core_ns
