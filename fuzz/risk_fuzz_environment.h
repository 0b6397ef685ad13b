// The risk module's environment for its fuzz targets: a private data directory for the run,
// removed with its files at exit, a fixed clock and address, and known exchanges.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/exchange_ids.h"
#include "fuzz/fuzz_directory.h"
#include "risk/risk_environment.h"

namespace kx_risk_fuzz {

class FuzzEnvironment : public kx_deprecated_core_ns::RiskEnvironment {
 public:
  void GetLocalDateTime(kx_coreutils_ns::KXDate& date, kx_coreutils_ns::KXTime& time) override {
    date = {1, 2, 2025};
    time = {0, 0, 0, 12};
  }
  kx_coreutils_ns::KXDate GetProcessDate() override { return {1, 2, 2025}; }
  std::string GetLogfileDir() override { return m_dir.Path(); }
  std::string GetDatfileDir() override { return m_dir.Path(); }
  std::string GetEnvironmentName() override { return "FUZZ"; }
  uint32_t GetLocalAddress() override { return inet_addr("10.0.0.1"); }

  const std::string& Dir() const { return m_dir.Path(); }

 private:
  kx_fuzz::FuzzDirectory m_dir{"/tmp", "kx_risk_fuzz"};
};

// Installed once for the run; exchanges 0 to 15 are known.
inline FuzzEnvironment& Environment() {
  static FuzzEnvironment* environment = [] {
    static FuzzEnvironment instance;
    for (int32_t id = 0; id < 16; ++id) kx_core_ns::AddExchangeId(id);
    kx_deprecated_core_ns::SetRiskEnvironment(&instance);
    return &instance;
  }();
  return *environment;
}

// The fuzz input as the whole content of a file.
inline void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

}  // namespace kx_risk_fuzz
