// The process-wide choice of how much of the 512-byte key-exchange parameter field travels on the
// named path of DHParam and ConnectReply: all of it when the setting is true, else its first 256
// bytes. Read from the configuration store once, at first use; both ends must agree on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx_stream_ns {
class ObjectStream;
}

namespace kx_core_ns {

inline constexpr const char* kUseEnhancedDHParamKey = "Cofrax.Core.Velm.Velmora.UseEnhancedDHParam";

class UseEnhancedDHParamSetting {
 public:
  explicit UseEnhancedDHParamSetting(bool enabled) : m_enabled(enabled) {}
  bool IsEnabled() const { return m_enabled; }

 private:
  bool m_enabled;
};

// The setting, read on the first call (false when the key is absent or unreadable).
const UseEnhancedDHParamSetting& GetUseEnhancedDHParam();
// For tests: the next call reads the configuration store again.
void ResetUseEnhancedDHParam();

// The 512-byte parameter field on the named path: under `name` as a byte array of 512 elements
// when the setting is on, else its first 256 bytes as the character array "tmpBuf", which on
// reading replace the first 256 bytes and leave the rest of the field as it was.
void StreamDHParameterField(kx_stream_ns::ObjectStream& s, int insert, const char* name,
                            unsigned char (&field)[512]);

// Refuses (StreamUnderflow) a length read from the wire that exceeds the field it counts.
void CheckFieldLength(uint32_t length, size_t capacity, const char* name);

}  // namespace kx_core_ns
