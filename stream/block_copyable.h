// Fixed fields of a message class kept in one plain record (a "block") that the fast form sends
// with one copy, prefixed by a 16-bit length. Bytes that a newer peer appends to its longer block
// are kept as extension bytes and sent on; a shorter block fills only the prefix it covers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "stream/fast_stream_buffer.h"
#include "stream/raw_form.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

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
        std::memcpy(out + 2, static_cast<const Base*>(this), kBlockSize);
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
          std::memcpy(static_cast<Base*>(this), in + 2, kBlockSize);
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
