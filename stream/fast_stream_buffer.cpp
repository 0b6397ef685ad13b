// In-memory byte buffer with a read position: the working buffer of object streams, one per thread,
// and read-only views over received bytes.
#include "stream/fast_stream_buffer.h"

#include <limits>
#include <memory>
#include <new>
#include <string>

#include "stream/stream_exceptions.h"

namespace NTLSStorage {

using kx_stream_ns::StreamOverflow;
using kx_stream_ns::StreamUnderflow;

FastStreamBuffer::FastStreamBuffer(uint32_t cap, bool grow)
    : data(cap ? new uint8_t[cap] : nullptr), capacity(cap), owns(true), growable(grow) {}

// Returns false with the buffer untouched when it is not growable or the bytes needed exceed the
// 32-bit range; the callers turn that into StreamOverflow.
bool FastStreamBuffer::Grow(size_t n) {
  if (!growable) return false;
  const uint64_t needed = uint64_t{length} + n;
  // Sized in 64 bits so the product cannot wrap before the limit check: capacity 1024 and n 100
  // give 1124 * 7 / 4 = 1967.
  uint64_t next = capacity == 0 ? 1792 : (uint64_t{capacity} + n) * 7 / 4;
  // Matters for an empty buffer, where the fixed 1792 may be less than n.
  if (next < needed) next = needed;
  if (next > std::numeric_limits<uint32_t>::max()) {
    if (needed > std::numeric_limits<uint32_t>::max()) return false;
    next = std::numeric_limits<uint32_t>::max();
  }
  // Allocated before any field changes, so a throwing new leaves the old block in place.
  auto* block = new uint8_t[next];
  // Copies the whole capacity, not just `length`, so bytes placed after Reserve but not yet
  // counted survive.
  if (capacity) std::memcpy(block, data, capacity);
  if (owns) delete[] data;
  data = block;
  capacity = static_cast<uint32_t>(next);
  owns = true;
  return true;
}

void FastStreamBuffer::ThrowOverflow(size_t n) const {
  throw StreamOverflow("Attempt to write " + std::to_string(n) +
                       " bytes to FastStreamBuffer failed; capacity=" + std::to_string(capacity) +
                       " pos=" + std::to_string(length));
}

void FastStreamBuffer::ThrowUnderflow(bool multiple) {
  if (!multiple) throw StreamUnderflow("ReadFromStream - unable to retrieve data");
  throw StreamUnderflow("ReadFromStream - unable to retrieve multiple data");
}

uint8_t FastStreamBuffer::ReadNext() {
  if (readPos >= length)
    throw StreamUnderflow(
        "StreamBufferReader<FastStreamBuffer>::ReadNext - unable to retrieve data");
  return data[readPos++];
}

bool GetThreadFastStreamBuffer(FastStreamBuffer*& out) {
  thread_local std::unique_ptr<FastStreamBuffer> item;
  if (!item) {
    // Capacity 0 keeps the constructor from allocating with a throwing new; the block is then
    // requested with nothrow, so failure becomes false.
    item.reset(new (std::nothrow) FastStreamBuffer(0, true));
    if (!item) return false;
    item->data = new (std::nothrow) uint8_t[1024];
    if (!item->data) {
      // Dropping the half-built buffer lets the next call on this thread try again.
      item.reset();
      return false;
    }
    item->capacity = 1024;
  }
  out = item.get();
  return true;
}

}  // namespace NTLSStorage
