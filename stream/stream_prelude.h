// The four bytes at the start of every stream ("QEL" and a flags byte) with the two flags that
// say whether they are still to be written and still to be checked.
#pragma once

#include <cstdint>
#include <cstring>

#include "stream/fast_stream_buffer.h"

class cKXMDataStreamingReader;

namespace kx_stream_ns {

// Bit 0 of the flags byte: integers are stored least significant byte first.
constexpr uint8_t kMachineFlags = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0x01 : 0x00;

struct StreamPrelude {
  uint8_t insertPending = 1;
  uint8_t checkPending = 1;
  uint8_t tag[4] = {'Q', 'E', 'L', kMachineFlags};  // tag and flags byte, copied as one word

  void SetPending() {
    insertPending = 1;
    checkPending = 1;
    tag[3] |= kMachineFlags;
  }
  const uint8_t* Bytes() const { return tag; }

  // Reads the 4 prelude bytes and requires the tag; only a matching tag clears checkPending. The
  // usual case (the tag whole in the buffer) inline; the rest raises the error.
  void CheckFirstExtract(NTLSStorage::FastStreamBuffer& buf) {
    if (buf.Remaining() >= 4) {
      uint8_t word[4];
      std::memcpy(word, buf.data + buf.readPos, 4);
      if (TagMatches(word)) {
        std::memcpy(tag, word, 4);
        checkPending = 0;
        buf.readPos += 4;
        return;
      }
    }
    RefusePrelude(buf);
  }
  void DoCheckFirstExtract(cKXMDataStreamingReader& reader);
  // The tag's three bytes compared as one word.
  static bool TagMatches(const uint8_t (&read)[4]) {
    uint32_t word;
    std::memcpy(&word, read, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint32_t kTagWord = 'Q' | 'E' << 8 | 'L' << 16, kTagMask = 0x00FFFFFF;
#else
    constexpr uint32_t kTagWord = 'Q' << 24 | 'E' << 16 | 'L' << 8, kTagMask = 0xFFFFFF00;
#endif
    return (word & kTagMask) == kTagWord;
  }

 private:
  void Check(const uint8_t (&read)[4]);
  // What the inline check leaves: too few bytes, or a wrong tag (its 4 bytes taken all the same).
  [[noreturn]] static void RefusePrelude(NTLSStorage::FastStreamBuffer& buf);
};

}  // namespace kx_stream_ns
