// Compressed integer forms of the wire encoding: 7-bit groups, most significant first, 0x80 on
// every byte but the last. The signed form sends the top bit of the value as the flag 0x40 of
// the first byte (which then holds only 6 bits of magnitude); it is not two's complement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kx_stream_ns {

// Up to 10 encoded bytes with their count.
struct CompressedBytes {
  uint8_t bytes[10];
  uint8_t count = 0;
};

// Most bytes a reader takes for a value of the given width in bytes (1, 2, 4, 8).
constexpr unsigned CompressedMaxBytes(unsigned width) {
  return width == 1 ? 2 : width == 2 ? 3 : width == 4 ? 5 : 10;
}

// Writes the compressed form of the low `width` bytes of `bits` (width 1, 2, 4 or 8) to `out`,
// which has room for 10 bytes; returns the byte count (0 for another width).
[[nodiscard, gnu::always_inline]] inline unsigned EncodeCompressedTo(uint8_t* out, uint64_t bits,
                                                                     unsigned width,
                                                                     bool isSigned) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return 0;
  const unsigned nbits = width * 8;
  if (nbits < 64) bits &= (uint64_t{1} << nbits) - 1;
  uint64_t mag = bits;
  uint8_t flag = 0;
  unsigned k;
  if (isSigned) {
    const uint64_t top = uint64_t{1} << (nbits - 1);
    flag = (bits & top) ? 0x40 : 0;
    mag = bits & (top - 1);
    if (mag < 64) {
      out[0] = static_cast<uint8_t>(mag | flag);
      return 1;
    }
    if (mag < (uint64_t{1} << 13)) {
      out[0] = static_cast<uint8_t>(0x80 | flag | (mag >> 7));
      out[1] = static_cast<uint8_t>(mag & 0x7F);
      return 2;
    }
    // k bytes hold 6 + 7(k-1) bits of magnitude.
    const unsigned used = 64 - static_cast<unsigned>(__builtin_clzll(mag));
    k = 1 + (used - 6 + 6) / 7;
  } else {
    if (mag < 128) {
      out[0] = static_cast<uint8_t>(mag);
      return 1;
    }
    if (mag < (uint64_t{1} << 14)) {
      out[0] = static_cast<uint8_t>(0x80 | (mag >> 7));
      out[1] = static_cast<uint8_t>(mag & 0x7F);
      return 2;
    }
    const unsigned used = 64 - static_cast<unsigned>(__builtin_clzll(mag));
    k = (used + 6) / 7;
  }
  for (unsigned i = k - 1; i > 0; --i) {
    out[i] = static_cast<uint8_t>((mag & 0x7F) | (i + 1 < k ? 0x80 : 0));
    mag >>= 7;
  }
  out[0] = static_cast<uint8_t>((isSigned ? (mag & 0x3F) | flag : (mag & 0x7F)) | 0x80);
  return k;
}

[[nodiscard]] inline CompressedBytes EncodeCompressedBits(uint64_t bits, unsigned width,
                                                          bool isSigned) {
  CompressedBytes out;
  out.count = static_cast<uint8_t>(EncodeCompressedTo(out.bytes, bits, width, isSigned));
  return out;
}

template <typename T>
[[nodiscard]] CompressedBytes EncodeCompressed(T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  return EncodeCompressedBits(static_cast<uint64_t>(static_cast<U>(value)), sizeof(T),
                              std::is_signed_v<T>);
}

// Decodes a value of `width` bytes from `src`, whose ReadNext() returns the next byte or throws.
// Longer forms than necessary are accepted; a continuation mark on the last permitted byte is
// ignored and bits beyond the width are lost. Returns the bit pattern in the low `width` bytes.
template <typename Source>
[[nodiscard]] uint64_t DecodeCompressedBits(Source& src, unsigned width, bool isSigned) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return 0;
  const unsigned maxBytes = CompressedMaxBytes(width);
  uint8_t b = src.ReadNext();
  bool flag = false;
  uint64_t v;
  if (isSigned) {
    flag = (b & 0x40) != 0;
    v = b & 0x3F;
  } else {
    v = b & 0x7F;
  }
  unsigned n = 1;
  while ((b & 0x80) != 0 && n < maxBytes) {
    b = src.ReadNext();
    ++n;
    v = (v << 7) | (b & 0x7F);
  }
  const unsigned nbits = width * 8;
  if (nbits < 64) v &= (uint64_t{1} << nbits) - 1;
  if (flag) v |= uint64_t{1} << (nbits - 1);
  return v;
}

// Decodes as DecodeCompressedBits from the bytes [p, end), the form every in-place read uses;
// false (p and out unchanged) when the value does not end before `end`.
[[nodiscard]] inline bool DecodeCompressedBitsIn(const uint8_t*& p, const uint8_t* end,
                                                 unsigned width, bool isSigned, uint64_t& out) {
  const unsigned maxBytes = CompressedMaxBytes(width);
  const uint8_t* q = p;
  if (q == end) return false;
  uint8_t b = *q++;
  const bool flag = isSigned && (b & 0x40) != 0;
  uint64_t v = b & (isSigned ? 0x3F : 0x7F);
  for (unsigned n = 1; (b & 0x80) != 0 && n < maxBytes; ++n) {
    if (q == end) return false;
    b = *q++;
    v = (v << 7) | (b & 0x7F);
  }
  const unsigned nbits = width * 8;
  if (nbits < 64) v &= (uint64_t{1} << nbits) - 1;
  if (flag) v |= uint64_t{1} << (nbits - 1);
  p = q;
  out = v;
  return true;
}

template <typename T, typename Source>
[[nodiscard]] T DecodeCompressed(Source& src) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(DecodeCompressedBits(src, sizeof(T), std::is_signed_v<T>)));
}

}  // namespace kx_stream_ns
