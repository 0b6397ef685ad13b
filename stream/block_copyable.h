// Fixed fields of a message class kept in one plain record (a "block") that the fast form sends
// with one copy, prefixed by a 16-bit length. Bytes that a newer peer appends to its longer block
// are kept as extension bytes and sent on; a shorter block fills only the prefix it covers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "stream/fast_stream_buffer.h"
#include "stream/raw_form.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

// Copies a block of N bytes. GCC turns a fixed-size memcpy of a few hundred bytes into
// `rep movsq`, whose start-up costs more than the copy itself at these sizes; 16-byte vector
// moves, four to a step, take a fraction of that. Small blocks keep memcpy (plain moves).
template <size_t N>
inline void CopyBlockBytes(void* to, const void* from) {
  if constexpr (N < 64) {
    std::memcpy(to, from, N);
  } else {
    typedef unsigned char Chunk __attribute__((vector_size(16), aligned(1), may_alias));
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    size_t i = 0;
    for (; i + 64 <= N; i += 64) {
      Chunk a, b, c, d;
      std::memcpy(&a, in + i, 16);
      std::memcpy(&b, in + i + 16, 16);
      std::memcpy(&c, in + i + 32, 16);
      std::memcpy(&d, in + i + 48, 16);
      std::memcpy(out + i, &a, 16);
      std::memcpy(out + i + 16, &b, 16);
      std::memcpy(out + i + 32, &c, 16);
      std::memcpy(out + i + 48, &d, 16);
    }
    for (; i + 16 <= N; i += 16) {
      Chunk a;
      std::memcpy(&a, in + i, 16);
      std::memcpy(out + i, &a, 16);
    }
    // The last bytes as one 16-byte move ending at the block's end (N >= 64 here).
    if constexpr (N % 16 != 0) {
      Chunk a;
      std::memcpy(&a, in + N - 16, 16);
      std::memcpy(out + N - 16, &a, 16);
    }
  }
}

// The block record of a class without fixed fields: a block of 0 bytes.
struct EmptyBlockCopyableBase {};

// Adds the extension bytes and the fast form to a block record `Base` (a trivially copyable
// struct whose byte image, padding included, is the wire form).
template <typename Base>
class BlockCopyableExtension : public Base {
  static_assert(std::is_trivially_copyable_v<Base> && std::is_standard_layout_v<Base>);

 public:
  static constexpr size_t kBlockSize = std::is_empty_v<Base> ? 0 : sizeof(Base);

  BlockCopyableExtension() : Base() {}
  // A copy takes the block but not the kept extension bytes.
  BlockCopyableExtension(const BlockCopyableExtension& other) : Base(other) {}
  // Assignment takes both.
  BlockCopyableExtension& operator=(const BlockCopyableExtension& other) {
    if (this != &other) {
      static_cast<Base&>(*this) = other;
      m_extension = other.m_extension;
    }
    return *this;
  }

  Base& Block() { return *this; }
  const Base& Block() const { return *this; }
  const std::vector<uint8_t>& Extension() const { return m_extension; }

  // The room the fast form below takes, and that form written into room the caller reserved
  // (see PutLe16 in raw_form.h): one reservation for a run of parts.
  size_t BlockFastSize() const { return 2 + kBlockSize + m_extension.size(); }
  uint8_t* PutBlockFast(uint8_t* out) const {
    out = PutLe16(out, static_cast<uint16_t>(kBlockSize + m_extension.size()));
    if constexpr (kBlockSize > 0) {
      CopyBlockBytes<kBlockSize>(out, static_cast<const Base*>(this));
      out += kBlockSize;
    }
    if (!m_extension.empty()) {
      std::memcpy(out, m_extension.data(), m_extension.size());
      out += m_extension.size();
    }
    return out;
  }

  // 16-bit length (block + extension), then the block bytes and the extension bytes.
  void InsertBlockFaster(NTLSStorage::FastStreamBuffer& b) const {
    const auto length = static_cast<uint16_t>(kBlockSize + m_extension.size());
    if constexpr (kBlockSize > 0) {
      // The length and the block in one reservation and one copy, the buffer's length updated
      // once: the usual case.
      if (m_extension.empty() && kBlockSize + 2 <= size_t{b.capacity} - b.length) {
        uint8_t* out = b.data + b.length;
        out[0] = static_cast<uint8_t>(length);
        out[1] = static_cast<uint8_t>(length >> 8);
        CopyBlockBytes<kBlockSize>(out + 2, static_cast<const Base*>(this));
        b.length += static_cast<uint32_t>(kBlockSize + 2);
        return;
      }
    }
    PutRaw16(b, length);
    if (length == 0) return;
    if constexpr (kBlockSize > 0) b.Write(static_cast<const Base*>(this), kBlockSize);
    if (!m_extension.empty()) b.Write(m_extension.data(), m_extension.size());
  }
  // Length 0 changes nothing; a shorter block fills its prefix; a longer one keeps the rest.
  void ExtractBlockFaster(NTLSStorage::FastStreamBuffer& b) {
    if constexpr (kBlockSize > 0) {
      // A block of exactly our size, whole in the buffer: one copy, the read position moved once.
      if (b.Remaining() >= kBlockSize + 2) {
        const uint8_t* in = b.data + b.readPos;
        if ((in[0] | in[1] << 8) == kBlockSize) {
          CopyBlockBytes<kBlockSize>(static_cast<Base*>(this), in + 2);
          b.readPos += static_cast<uint32_t>(kBlockSize + 2);
          return;
        }
      }
    }
    const uint16_t length = GetRaw16(b);
    if (length == 0) return;
    const size_t own = std::min<size_t>(length, kBlockSize);
    if constexpr (kBlockSize > 0) b.ReadFromStream(static_cast<Base*>(this), own);
    if (length > kBlockSize) {
      const size_t extra = length - kBlockSize;
      if (extra > b.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
      m_extension.resize(extra);
      b.ReadFromStream(m_extension.data(), extra);
    }
  }
  void InsertBlockFaster(FastInsertContext& c) const { InsertBlockFaster(c.buffer); }
  void ExtractBlockFaster(FastExtractContext& c) { ExtractBlockFaster(c.buffer); }

 private:
  std::vector<uint8_t> m_extension;
};

// Both names build the same part.
template <typename Base>
using BlockCopyableExtensionNoKXLinkDLL = BlockCopyableExtension<Base>;
using EmptyBlockCopyableExtension = BlockCopyableExtension<EmptyBlockCopyableBase>;

}  // namespace kx_stream_ns
