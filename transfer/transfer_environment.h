// What the file transfer takes from the server core: the clock of its 30 s rules (the transfer
// timer and the age of queued requests) and this host's address. The defaults read the system;
// the server installs its own clock, tests a faster or settable one.
#pragma once

#include <cstdint>

namespace kx_core_ns {

class TransferEnvironment {
 public:
  virtual ~TransferEnvironment() = default;
  // Seconds since 1970.
  virtual int64_t NowSeconds() = 0;
  // The real milliseconds a library timer of `ms` on this clock takes (at least 1 for ms > 0).
  virtual uint32_t TimerMs(uint32_t ms) = 0;
  // This host's IPv4 address, network byte order (0: none).
  virtual uint32_t LocalAddress() = 0;
};

TransferEnvironment& GetTransferEnvironment();
// Installs an environment (not owned; it must outlive its use); null restores the default.
void SetTransferEnvironment(TransferEnvironment* environment);

}  // namespace kx_core_ns
