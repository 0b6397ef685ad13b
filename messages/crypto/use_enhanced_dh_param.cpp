// The key-exchange parameter setting, read once per process from the configuration store.
#include "messages/crypto/use_enhanced_dh_param.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "config/cofrax_api.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

std::mutex g_lock;
// Read on the first use and kept; readers after it take the pointer without the lock.
std::atomic<const UseEnhancedDHParamSetting*> g_setting{nullptr};

bool ReadSetting() {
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

void StreamDHParameterField(kx_stream_ns::ObjectStream& s, int insert, const char* name,
                            unsigned char (&field)[512]) {
  constexpr size_t kShort = 256;
  if (GetUseEnhancedDHParam().IsEnabled()) {
    if (insert)
      s.InsertByteArray(name, field, sizeof field);
    else
      s.ExtractByteArray(name, field, sizeof field);
    return;
  }
  if (insert) {
    s.InsertChars("tmpBuf", reinterpret_cast<const char*>(field), kShort);
    return;
  }
  char first[kShort];
  s.ExtractChars("tmpBuf", first, kShort);
  std::memcpy(field, first, kShort);
}

void CheckFieldLength(uint32_t length, size_t capacity, const char* name) {
  if (length > capacity)
    throw kx_stream_ns::StreamUnderflow(std::string(name) + " of " + std::to_string(length) +
                                        " exceeds its field of " + std::to_string(capacity) +
                                        " bytes");
}

}  // namespace kx_core_ns
