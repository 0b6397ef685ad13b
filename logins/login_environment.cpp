// The login service's view of the server core, answered by the core's own functions by default.
#include "logins/login_environment.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>

#include "config/cofrax_api.h"
#include "config/shared_helpers.h"
#include "core/sys/environment.h"
#include "messaging/core/core_config.h"

namespace kx_core_ns {
namespace {

// The default environment. It holds no data of its own, so one static instance can be handed to
// any number of threads.
class CoreEnvironment : public LoginEnvironment {
 public:
  std::shared_ptr<kx_stream_ns::QELmSession> CreateSession() override {
    return std::make_shared<kx_stream_ns::QELmSession>(
        CoreConfig::GetDaemon(CoreConfig::kLocal), CoreConfig::GetService(0),
        CoreConfig::GetNetwork(CoreConfig::kLocal), 0);
  }
  std::string GetDatfileDir() override {
    const char* dir = kx_coreutils_ns::GetDatfileDir();
    // Constructing a std::string from a null pointer is undefined, so null becomes the empty
    // string that the interface uses for "none".
    return dir != nullptr ? dir : "";
  }
  std::string GetConfigDir() override {
    const char* dir = kx_coreutils_ns::GetConfigDir();
    return dir != nullptr ? dir : "";
  }
  uint32_t GetLocalAddress() override { return htonl(kx_coreutils_ns::GetLocalIPAddress(false)); }
  bool GetSetting(const char* name, std::string& value) override {
    BriskoNS::CofraxApi api;
    return api.GetString(name, value, BriskoNS::kSourceBest);
  }
  uint32_t RealMs(uint32_t ms) override { return ms; }
};

CoreEnvironment g_coreEnvironment;
std::atomic<LoginEnvironment*> g_environment{nullptr};

}  // namespace

int64_t LoginEnvironment::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LoginEnvironment& GetLoginEnvironment() {
  LoginEnvironment* installed = g_environment.load(std::memory_order_acquire);
  // The pointer is loaded once and that copy tested and used, so a concurrent reset to null cannot
  // slip in between.
  return installed != nullptr ? *installed : g_coreEnvironment;
}

void SetLoginEnvironment(LoginEnvironment* environment) {
  // Pairs with the acquire load in GetLoginEnvironment, so a thread that sees the pointer also
  // sees the environment fully built.
  g_environment.store(environment, std::memory_order_release);
}

}  // namespace kx_core_ns
