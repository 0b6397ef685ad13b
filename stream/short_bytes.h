// Copies and compares of a few bytes (texts and attachment values are mostly short) in one or two
// loads each, which may overlap, instead of a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx_stream_ns {

template <typename W>
[[gnu::always_inline]] inline W LoadBytes(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

[[gnu::always_inline]] inline void CopyBytes(uint8_t* q, const char* p, size_t n) {
  if (n > 16) {
    std::memcpy(q, p, n);
  } else if (n >= 8) {
    const auto a = LoadBytes<uint64_t>(p);
    const auto b = LoadBytes<uint64_t>(p + n - 8);
    std::memcpy(q, &a, 8);
    std::memcpy(q + n - 8, &b, 8);
  } else if (n >= 4) {
    const auto a = LoadBytes<uint32_t>(p);
    const auto b = LoadBytes<uint32_t>(p + n - 4);
    std::memcpy(q, &a, 4);
    std::memcpy(q + n - 4, &b, 4);
  } else if (n) {
    q[0] = static_cast<uint8_t>(p[0]);
    q[n / 2] = static_cast<uint8_t>(p[n / 2]);
    q[n - 1] = static_cast<uint8_t>(p[n - 1]);
  }
}

[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8)
    return ((LoadBytes<uint64_t>(a) ^ LoadBytes<uint64_t>(b)) |
            (LoadBytes<uint64_t>(a + n - 8) ^ LoadBytes<uint64_t>(b + n - 8))) == 0;
  if (n >= 4)
    return ((LoadBytes<uint32_t>(a) ^ LoadBytes<uint32_t>(b)) |
            (LoadBytes<uint32_t>(a + n - 4) ^ LoadBytes<uint32_t>(b + n - 4))) == 0;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace kx_stream_ns
