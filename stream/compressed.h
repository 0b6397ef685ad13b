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

// Encodes the low `width` bytes of `bits` (width 1, 2, 4 or 8); another width encodes nothing.
inline CompressedBytes EncodeCompressedBits(uint64_t bits, unsigned width, bool isSigned) {
    CompressedBytes out;
    if (width != 1 && width != 2 && width != 4 && width != 8) return out;
    const unsigned nbits = width * 8;
    if (nbits < 64) bits &= (uint64_t{1} << nbits) - 1;
    if (!isSigned) {
        unsigned k = 1;
        while (k < 10 && (bits >> (7 * k)) != 0) ++k;
        for (unsigned i = 0; i < k; ++i) {
            const unsigned shift = 7 * (k - 1 - i);
            uint8_t b = static_cast<uint8_t>((bits >> shift) & 0x7F);
            if (i + 1 < k) b |= 0x80;
            out.bytes[i] = b;
        }
        out.count = static_cast<uint8_t>(k);
        return out;
    }
    const uint64_t top = uint64_t{1} << (nbits - 1);
    const bool flag = (bits & top) != 0;
    const uint64_t mag = bits & (top - 1);
    // k bytes hold 6 + 7(k-1) bits of magnitude.
    unsigned k = 1;
    while (k < 10 && (mag >> (6 + 7 * (k - 1))) != 0) ++k;
    const unsigned firstShift = 7 * (k - 1);
    uint8_t first = static_cast<uint8_t>((mag >> firstShift) & 0x3F);
    if (flag) first |= 0x40;
    if (k > 1) first |= 0x80;
    out.bytes[0] = first;
    for (unsigned i = 1; i < k; ++i) {
        const unsigned shift = 7 * (k - 1 - i);
        uint8_t b = static_cast<uint8_t>((mag >> shift) & 0x7F);
        if (i + 1 < k) b |= 0x80;
        out.bytes[i] = b;
    }
    out.count = static_cast<uint8_t>(k);
    return out;
}

template <typename T>
CompressedBytes EncodeCompressed(T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    return EncodeCompressedBits(static_cast<uint64_t>(static_cast<U>(value)), sizeof(T),
                                std::is_signed_v<T>);
}

// Decodes a value of `width` bytes from `src`, whose ReadNext() returns the next byte or throws.
// Longer forms than necessary are accepted; a continuation mark on the last permitted byte is
// ignored and bits beyond the width are lost. Returns the bit pattern in the low `width` bytes.
template <typename Source>
uint64_t DecodeCompressedBits(Source& src, unsigned width, bool isSigned) {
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

template <typename T, typename Source>
T DecodeCompressed(Source& src) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(DecodeCompressedBits(src, sizeof(T), std::is_signed_v<T>)));
}

}  // namespace kx_stream_ns
