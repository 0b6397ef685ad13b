// 32-bit fields of a pool record's payload, in host order at any offset (records pack their
// fields without alignment).
#pragma once

#include <cstdint>
#include <cstring>

namespace kx_smq_ns {

inline uint32_t LoadWord(const uint8_t* p, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

inline void StoreWord(uint8_t* p, uint32_t offset, uint32_t v) { std::memcpy(p + offset, &v, 4); }

}  // namespace kx_smq_ns
