// The currency table's view of the server core, answered by the core's own functions by default.
#include "products/currency_table_environment.h"

#include <atomic>
#include <chrono>

#include "core/host/host_address.h"
#include "core/sys/environment.h"

namespace kx_core_ns {
namespace {

// Forwards each question of the currency table to the matching core function and turns C-style
// results into strings and numbers. One static instance serves as the fallback, while an atomic
// pointer holds a replacement if one is installed; the getter reads that pointer on every call, so
// a change takes effect at the next call.
class CoreEnvironment : public CurrencyTableEnvironment {
 public:
  std::string GetDatfileDir() override {
    const char* dir = kx_coreutils_ns::GetDatfileDir();
    // A null directory becomes an empty string, because building a std::string from a null pointer
    // is undefined.
    return dir != nullptr ? dir : "";
  }
  std::string GetLogfileDir() override {
    const char* dir = kx_coreutils_ns::GetLogfileDir();
    return dir != nullptr ? dir : "";
  }
  std::string GetEnvironmentName() override {
    char name[64] = {};
    return kx_coreutils_ns::GetEnvironmentName(name, sizeof name) ? name : "";
  }
  std::string GetModuleName() override { return kx_coreutils_ns::SysGetModuleName(); }
  uint32_t GetLocalAddress() override {
    uint32_t address = 0;
    SysGetLocalIPAddress(address, "");
    return address;
  }
  int64_t NowMs() override {
    // The steady clock has an arbitrary start and ignores changes of the system time, so only
    // differences between two values mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

CoreEnvironment g_coreEnvironment;
std::atomic<CurrencyTableEnvironment*> g_environment{nullptr};

}  // namespace

CurrencyTableEnvironment& GetCurrencyTableEnvironment() {
  // The acquire pairs with the release in the setter: a thread that sees the new pointer also sees
  // the object as it was fully built.
  CurrencyTableEnvironment* installed = g_environment.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_coreEnvironment;
}

void SetCurrencyTableEnvironment(CurrencyTableEnvironment* environment) {
  g_environment.store(environment, std::memory_order_release);
}

}  // namespace kx_core_ns
