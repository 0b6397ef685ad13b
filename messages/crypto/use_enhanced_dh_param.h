// The process-wide choice of how much of the 512-byte key-exchange parameter field travels on the
// named path of DHParam and ConnectReply: all of it when the setting is true, else its first 256
// bytes. Read from the configuration store once, at first use; both ends must agree on it.
#pragma once

namespace kx_core_ns {

inline constexpr const char* kUseEnhancedDHParamKey = "Cofrax.Core.Velm.Velmora.UseEnhancedDHParam";

class UseEnhancedDHParamSetting {
 public:
  explicit UseEnhancedDHParamSetting(bool enabled) : m_enabled(enabled) {}
  bool IsEnabled() const { return m_enabled; }

 private:
  bool m_enabled;
};

// The setting, read on the first call (false when the key is absent or unreadable, or when the
// process has no configuration store at all).
const UseEnhancedDHParamSetting& GetUseEnhancedDHParam();
// For tests: the next call reads the configuration store again.
void ResetUseEnhancedDHParam();

}  // namespace kx_core_ns
