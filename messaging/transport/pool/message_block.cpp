// Message blocks: stamping, chaining and sizes.
#include "messaging/transport/pool/message_block.h"

#include <arpa/inet.h>

#include "messaging/transport/pool/shared_atomic.h"

namespace kxm::message {

using kx_smq_ns::SharedU32;

uint32_t MessageHeader::DataLength() const {
  const uint32_t at = Get(msghdr::kLengthOffset);
  // The header field holds the position of the length, not the length itself. With a capacity of
  // 1000, position 996 is still read and 997 gives 0.
  if (at == 0 || at + 4 > Capacity()) return 0;
  uint32_t v;
  std::memcpy(&v, m_h + at, 4);
  return ntohl(v);
}

uint32_t MessageHeader::ComputedPayloadOffset() const {
  uint16_t capacity;
  std::memcpy(&capacity, m_h + Get(msghdr::kTimingOffset), 2);
  // The capacity is the first 16-bit word of the timing area, so the block must have been stamped
  // before. The stamped capacity of 20 gives 16 x 20 + 156 = 476.
  return 16u * capacity + 156u;
}

bool MessageHeader::Consistent() const {
  const uint32_t capacity = Capacity();
  const uint32_t payload = PayloadOffset();
  // A block that is stamped but not yet prepared still has payload offset 0 and fails the first
  // test. A fresh continuation block passes when its capacity is at least 500: payload 476, data
  // start and used length both 500.
  return payload >= kMessageHeaderSize && payload + kPgmHeaderRoom <= capacity &&
         DataStart() <= UsedLength() && UsedLength() <= capacity;
}

uint32_t BlockLink::NextEntry(const uint8_t* buffer) {
  uint32_t v;
  std::memcpy(&v, buffer + block::kNextEntry, 4);
  return v;
}

uint32_t BlockLink::NextBuffer(const uint8_t* buffer) {
  uint32_t v;
  std::memcpy(&v, buffer + block::kNextBuffer, 4);
  return v;
}

void BlockLink::Set(uint8_t* buffer, uint32_t entry, uint32_t bufferHandle, bool flag) {
  std::memcpy(buffer + block::kNextEntry, &entry, 4);
  std::memcpy(buffer + block::kNextBuffer, &bufferHandle, 4);
  buffer[block::kNextFlag] = flag ? 1 : 0;
}

bool IsMessageBlock(const uint8_t* buffer) {
  uint64_t key;
  std::memcpy(&key, buffer, 8);
  // One 8-byte load checks both words. The key has the type, stored at offset 4, in its upper
  // half, which fits a little-endian layout.
  return key == kMessageBlockKey;
}

void StampBlock(uint8_t* buffer, uint32_t capacity) {
  SharedU32(buffer + block::kKind).SetRelaxed(kMessageBlockKind);
  SharedU32(buffer + block::kType).SetRelaxed(kMessageBlockType);
  MessageHeader h(buffer + kMessageHeaderOffset);
  // A pool buffer may still carry the offsets of an earlier message, and a nonzero offset counts
  // as present, so the header is cleared before its fields are set. The reference count and chain
  // link in the buffer header are not touched here.
  std::memset(h.Base(), 0, kMessageHeaderSize);
  h.Set(msghdr::kFormat, 1);
  h.Set(msghdr::kTimingOffset, kMessageHeaderSize);
  h.Set(msghdr::kCapacity, capacity);
  h.Set(kMessageHeaderSize, kTimingCapacity);  // capacity 20, count 0
}

namespace {
// Shared by the waiting and non-waiting forms. With a timing capacity of 20, the pool's data size
// must be at least 476 + 24 = 500 bytes.
bool Stamp(const MMSharedPoolPtr& pool, sIPCMessagePtr& out, int waitMs) {
  // The header, timing area and PGM room must fit, or the block can carry nothing.
  if (!pool || pool->DataSize() < 16u * kTimingCapacity + 156u + kPgmHeaderRoom) return false;
  if (out.Pool()) {
    // `out` keeps what it holds unless a buffer is obtained.
    sIPCMessagePtr taken;
    if (!pool->AllocateBuffer(taken, waitMs)) return false;
    out = std::move(taken);
  } else if (!pool->AllocateBuffer(out, waitMs)) {
    return false;
  }
  PrefetchBlockLines<1>(out.Buffer().Address());  // the lines the message is written into
  StampBlock(out.Buffer().Address(), pool->DataSize());
  return true;
}
}  // namespace

bool StampMessageBlock(const MMSharedPoolPtr& pool, sIPCMessagePtr& out) {
  return Stamp(pool, out, 0);
}

bool StampMessageBlockWait(const MMSharedPoolPtr& pool, sIPCMessagePtr& out, int waitMs) {
  return Stamp(pool, out, waitMs);
}

void PrepareFirstBlock(MessageHeader header) {
  const uint32_t payload = header.ComputedPayloadOffset();
  header.Set(msghdr::kPayloadOffset, payload);
  // With payload offset 476 the frame starts at 500. The used length stays 0 here; the stream
  // writer raises it to the data start when it enters the block.
  header.Set(msghdr::kFrameOffset, payload + kPgmHeaderRoom);
}

void PrepareContinuationBlock(MessageHeader header) {
  const uint32_t payload = header.ComputedPayloadOffset();
  header.Set(msghdr::kPayloadOffset, payload);
  // The data offset stays 0, so the data start falls back to payload offset + 24, which equals
  // this used length: the block begins empty.
  header.Set(msghdr::kUsedLength, payload + kPgmHeaderRoom);
}

bool AppendBlock(sIPCMessagePtr& first, sIPCMessagePtr& block) {
  // Handles have meaning only within their own pool, so blocks of two pools cannot be chained.
  if (!first.IsValid() || !block.IsValid() || first.Pool() != block.Pool()) return false;
  kx_smq_ns::MMSharedPool& pool = *first.Pool();
  uint8_t* last = first.Buffer().Address();
  // Bounded by the pool's buffers so that a corrupt chain cannot loop.
  for (uint64_t steps = 0; BlockLink::NextBuffer(last) != kx_smq_ns::kNoHandle; ++steps) {
    uint8_t* next = pool.GetBufferAddress(BlockLink::NextBuffer(last)).Address();
    if (!next || steps > pool.TotalBuffers()) return false;
    last = next;
  }
  // Read while `block` still refers to its entry, because Detach empties the pointer. The link
  // stores both the entry handle and this buffer handle; the walk above follows the latter.
  const uint32_t bufferHandle = block.Entry().Buffer().Relaxed();
  block.Disown();  // the chain's once linked
  BlockLink::Set(last, block.Handle(), bufferHandle, true);
  block.Detach();
  return true;
}

uint32_t MessageDataSize(MessageHeader header) {
  const uint32_t frame = header.FrameOffset();
  // Covers the frame header and the data of the whole chain: frame at 500, data at 540 and length
  // 100 give 140. A block without a frame counts only its own payload, the PGM room included.
  if (frame != 0) return static_cast<uint16_t>(header.DataOffset() - frame) + header.DataLength();
  return header.UsedLength() - header.PayloadOffset();
}

}  // namespace kxm::message
