// KX_UUID: the 16-byte GUID that identifies applications in routing data, laid out as a
// Windows GUID (Data1, Data2, Data3 little-endian, then 8 bytes). As a stream member it is four
// values; written as the outermost value of a stream it carries a class header of its own.
#pragma once

#include <cstdint>

namespace kx_stream_ns {
class ObjectStream;
}

struct KX_UUID {
  static constexpr uint16_t kClassCode = 497;

  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  bool IsNil() const;
  friend bool operator==(const KX_UUID&, const KX_UUID&) = default;
};
static_assert(sizeof(KX_UUID) == 16);

namespace kx_stream_ns {

// The class header (when outermost), Data1 as 4 raw bytes, Data2 and Data3 as 2 raw bytes each,
// then Data4 as a counted byte array of 8. Reading refuses a class header other than 497
// (ClassMismatch) and a Data4 count above 8 (StreamUnderflow).
void InsertUuid(ObjectStream& s, const char* name, const KX_UUID& value);
void ExtractUuid(ObjectStream& s, const char* name, KX_UUID& value);

}  // namespace kx_stream_ns
