// The risk module's view of the server core, answered by the core's own functions by default.
#include "risk/risk_environment.h"

#include <atomic>

#include "core/host/host_address.h"
#include "core/sys/environment.h"

namespace kx_deprecated_core_ns {
namespace {

// Answers the risk module's questions about clock, directories, environment name and local address
// from the core's functions, unless an installed environment, held in one atomic pointer, answers
// instead.
class CoreEnvironment : public RiskEnvironment {
 public:
  void GetLocalDateTime(kx_coreutils_ns::KXDate& date, kx_coreutils_ns::KXTime& time) override {
    kx_coreutils_ns::GetLocalDateTime(&time, &date);
  }
  std::string GetDatfileDir() override {
    const char* dir = kx_coreutils_ns::GetDatfileDir();
    return dir != nullptr ? dir : "";
  }
  std::string GetEnvironmentName() override {
    char name[64] = {};
    // A failed lookup gives an empty name, whatever the buffer holds.
    return kx_coreutils_ns::GetEnvironmentName(name, sizeof name) ? name : "";
  }
  uint32_t GetLocalAddress() override {
    uint32_t address = 0;
    kx_core_ns::SysGetLocalIPAddress(address, "");
    return address;
  }
};

CoreEnvironment g_coreEnvironment;
std::atomic<RiskEnvironment*> g_environment{nullptr};

}  // namespace

// Not pure, like GetLogfileDir: an installed environment that leaves these two alone still gets
// the core's answers.
kx_coreutils_ns::KXDate RiskEnvironment::GetProcessDate() {
  return *kx_coreutils_ns::GetProcessDate();
}

std::string RiskEnvironment::GetLogfileDir() {
  const char* dir = kx_coreutils_ns::GetLogfileDir();
  return dir != nullptr ? dir : "";
}

RiskEnvironment& GetRiskEnvironment() {
  // Acquire pairs with the release in SetRiskEnvironment, so a thread that sees the pointer also
  // sees the object fully built.
  RiskEnvironment* installed = g_environment.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_coreEnvironment;
}

void SetRiskEnvironment(RiskEnvironment* environment) {
  g_environment.store(environment, std::memory_order_release);
}

}  // namespace kx_deprecated_core_ns
