// In-memory byte buffer with a read position: the working buffer of object streams, one per
// thread, and read-only views over received bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NTLSStorage {

class FastStreamBuffer {
 public:
  // An owned buffer of `capacity` bytes; `growable` lets writes enlarge it.
  explicit FastStreamBuffer(uint32_t capacity = 1024, bool growable = true);
  // A read-only view over someone else's bytes (not owned, not growable); built for every
  // received message, so inline.
  FastStreamBuffer(const void* bytes, uint32_t size)
      : data(static_cast<uint8_t*>(const_cast<void*>(bytes))), length(size), capacity(size) {}
  ~FastStreamBuffer() {
    if (owns) delete[] data;
  }
  FastStreamBuffer(const FastStreamBuffer&) = delete;
  FastStreamBuffer& operator=(const FastStreamBuffer&) = delete;

  // Appends n bytes, growing the block when allowed, else raising StreamOverflow.
  void Write(const void* bytes, size_t n) {
    if (n == 0) return;
    if (n > size_t{capacity} - length) EnsureRoom(n);
    std::memcpy(data + length, bytes, n);
    length += static_cast<uint32_t>(n);
  }
  // Makes room for n more bytes after `length` (grow or StreamOverflow).
  void EnsureRoom(size_t n) {
    if (n > size_t{capacity} - length && !Grow(n)) ThrowOverflow(n);
  }
  // Room for n more bytes, returning where they go; the caller fills them and adds n to
  // `length`. One check for a run written field by field.
  uint8_t* Reserve(size_t n) {
    EnsureRoom(n);
    return data + length;
  }
  // Enlarges the block to (capacity + n) * 1.75; false when the buffer may not grow.
  [[nodiscard]] bool Grow(size_t n);
  [[noreturn]] void ThrowOverflow(size_t n) const;

  // Copies n bytes from readPos and advances it; StreamUnderflow when fewer remain.
  void ReadFromStream(void* out, size_t n) {
    if (n > Remaining()) ThrowUnderflow(true);
    if (n == 0) return;
    std::memcpy(out, data + readPos, n);
    readPos += static_cast<uint32_t>(n);
  }
  // The same for one plain value of 1, 2, 4 or 8 bytes (its own underflow text).
  void ReadValue(void* out, size_t n) {
    if (n > Remaining()) ThrowUnderflow(false);
    std::memcpy(out, data + readPos, n);
    readPos += static_cast<uint32_t>(n);
  }
  [[nodiscard]] size_t Remaining() const { return length > readPos ? length - readPos : 0; }
  [[noreturn]] static void ThrowUnderflow(bool multiple);

  // The next byte for the compressed decoders.
  uint8_t ReadNext();

  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t readPos = 0;
  uint32_t capacity = 0;
  bool owns = false;
  bool growable = false;
};

// The calling thread's working buffer (1024 bytes, owned, growable), created on first use and
// freed when the thread ends; false when it cannot be created.
[[nodiscard]] bool GetThreadFastStreamBuffer(FastStreamBuffer*& out);

}  // namespace NTLSStorage
