#include "server/module_calls.h"

#include <atomic>
#include <mutex>

#include "config/cofrax_api.h"
#include "core/log/logger.h"
#include "products/product_table.h"
#include "risk/trader_table.h"

namespace kx_server_ns::module_calls {

namespace {

std::atomic<bool> g_recording{false};
std::mutex g_lock;
std::vector<std::string>& Calls() {
  static std::vector<std::string>* calls = new std::vector<std::string>;
  return *calls;
}

void Record(const std::string& name) {
  if (!g_recording.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_lock);
  Calls().push_back(name);
}

}  // namespace

void CompleteInitialization() { Record("CompleteInitialization"); }

void ShutdownLoginSession() {
  Record("ShutdownLoginSession");
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000962, "Login session shutdown");
}

void DisconnectLoginSession() {
  Record("DisconnectLoginSession");
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000963,
                                 "Login session disconnect (implied)");
}

void CloseForwardedLoginListener() { Record("CloseForwardedLoginListener"); }

void FTPShutdown() { Record("FTPShutdown"); }

int32_t ECGetUpdateCounter() {
  Record("ECGetUpdateCounter");
  BriskoNS::CofraxApi api;
  int32_t revision = 0;
  if (!api.GetInt("Cofrax.Meta.RevisionCount", revision, BriskoNS::kSourceBest)) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000840, "ECGetUpdateCounter failed.");
    return -1;
  }
  return revision;
}

int32_t CurrencyTableUpdateCount() {
  Record("CurrencyTableUpdateCount");
  return 1;
}

int32_t TLGetUpdateCounter() {
  Record("TLGetUpdateCounter");
  return kx_deprecated_core_ns::TLGetUpdateCounter();
}

void TLCacheLocalAddress() {
  Record("TLCacheLocalAddress");
  kx_deprecated_core_ns::TLCacheLocalAddress();
}

uint32_t TLGetLocalAddress() { return kx_deprecated_core_ns::TLGetLocalAddress().s_addr; }

int32_t PTGetUpdateCounter(int32_t exchange) {
  Record("PTGetUpdateCounter(" + std::to_string(exchange) + ")");
  return kx_core_ns::PTGetUpdateCounter(exchange);
}

int32_t PTGetChecksum(int32_t exchange) {
  Record("PTGetChecksum(" + std::to_string(exchange) + ")");
  return kx_core_ns::PTGetChecksum(exchange);
}

void RecordModuleCalls(bool on) {
  std::lock_guard<std::mutex> lock(g_lock);
  Calls().clear();
  g_recording.store(on, std::memory_order_release);
}

std::vector<std::string> RecordedModuleCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Calls();
}

}  // namespace kx_server_ns::module_calls
