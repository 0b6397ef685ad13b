// The two hash functions of subjects: a byte-string hash for subject names and a 64-to-32-bit
// integer hash for inbox address pairs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kxm::sys {

// Bob Jenkins' lookup3 hashlittle; any alignment of `data` gives the same value.
uint32_t HashLookup3(const void* data, size_t length, uint32_t seed);

// Thomas Wang's 64-to-32-bit integer hash.
constexpr uint32_t HashInt64(uint64_t key) {
  key = ~key + (key << 18);
  key ^= key >> 31;
  key *= 21;
  key ^= key >> 11;
  key += key << 6;
  key ^= key >> 22;
  return static_cast<uint32_t>(key);
}

}  // namespace kxm::sys
