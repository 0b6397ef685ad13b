// What the currency table takes from the server core: the data and log directories, the
// environment name, the process's module name and address, and the clock that spaces table
// requests. The core's own functions answer by default; tests install their own.
#pragma once

#include <cstdint>
#include <string>

namespace kx_core_ns {

class CurrencyTableEnvironment {
 public:
  virtual ~CurrencyTableEnvironment() = default;
  // The data directory ending with a separator; empty when there is none.
  virtual std::string GetDatfileDir() = 0;
  // The log directory; empty when there is none.
  virtual std::string GetLogfileDir() = 0;
  // The configured environment name; empty when there is none.
  virtual std::string GetEnvironmentName() = 0;
  virtual std::string GetModuleName() = 0;
  // This host's IPv4 address, network byte order.
  virtual uint32_t GetLocalAddress() = 0;
  // Milliseconds of the server's clock.
  virtual int64_t NowMs() = 0;
};

CurrencyTableEnvironment& GetCurrencyTableEnvironment();
// Installs an environment (not owned; it must outlive its use); null restores the core's.
void SetCurrencyTableEnvironment(CurrencyTableEnvironment* environment);

}  // namespace kx_core_ns
