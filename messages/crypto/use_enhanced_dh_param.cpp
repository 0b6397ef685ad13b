// The key-exchange parameter setting, read once per process from the configuration store.
#include "messages/crypto/use_enhanced_dh_param.h"

#include <atomic>
#include <mutex>

#include "config/cofrax_api.h"
#include "config/cofrax_files.h"
#include "config/cofrax_load.h"

namespace kx_core_ns {
namespace {

std::mutex g_lock;
// Read on the first use and kept; readers after it take the pointer without the lock.
std::atomic<const UseEnhancedDHParamSetting*> g_setting{nullptr};

bool ReadSetting() {
  // Without any configuration store the key counts as absent: loading a store that does not
  // exist would end the process.
  if (!BriskoNS::IsCofraxLoaded() && !BriskoNS::CofraxFilesExist()) return false;
  bool enabled = false;
  BriskoNS::CofraxApi api(0);
  if (!api.GetBool(kUseEnhancedDHParamKey, enabled, BriskoNS::kSourceBest)) return false;
  return enabled;
}

}  // namespace

const UseEnhancedDHParamSetting& GetUseEnhancedDHParam() {
  if (const auto* setting = g_setting.load(std::memory_order_acquire)) return *setting;
  std::lock_guard<std::mutex> lock(g_lock);
  if (const auto* setting = g_setting.load(std::memory_order_relaxed)) return *setting;
  // Both values exist once for the life of the process, so a reset never frees what a reader
  // may still hold.
  static const UseEnhancedDHParamSetting kEnabled(true);
  static const UseEnhancedDHParamSetting kDisabled(false);
  const UseEnhancedDHParamSetting* setting = ReadSetting() ? &kEnabled : &kDisabled;
  g_setting.store(setting, std::memory_order_release);
  return *setting;
}

void ResetUseEnhancedDHParam() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_setting.store(nullptr, std::memory_order_release);
}

}  // namespace kx_core_ns
