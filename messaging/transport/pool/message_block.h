// Message blocks: one pool buffer holding a message or part of it. After the 24-byte buffer
// header come the 152-byte message header, the timing area and the payload area (24 bytes of
// room for the PGM packet header, then, in the first block only, the frame, then data). Offsets
// in the message header are counted from its own start ("self-relative"); 0 means absent. The
// daemon and every client process read these blocks: offsets, widths and byte order are binding.
#pragma once

#include <cstdint>
#include <cstring>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/timing_collector.h"

namespace kxm::message {

using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::sIPCMessagePtr;

constexpr uint32_t kMessageBlockKind = 0x00980000;
constexpr uint32_t kMessageBlockType = 0x00000401;
constexpr uint64_t kMessageBlockKey = (uint64_t{kMessageBlockType} << 32) | kMessageBlockKind;
constexpr uint32_t kMessageHeaderOffset = 24;  // from the buffer start
constexpr uint32_t kMessageHeaderSize = 152;
constexpr uint16_t kTimingCapacity = 20;
constexpr uint32_t kPgmHeaderRoom = 24;
constexpr uint32_t kFrameHeaderSize = 12;
constexpr uint32_t kDefaultMtu = 1460;
// The largest data length a message may have when it is published.
constexpr uint32_t kMaxMessageData = 0x8000;

// Buffer header fields of a message block (block offsets).
namespace block {
constexpr uint32_t kKind = 0, kType = 4, kRefCount = 8, kNextEntry = 12, kNextBuffer = 16,
                   kNextFlag = 20;
}  // namespace block

// Message header fields (offsets from the header start).
namespace msghdr {
constexpr uint32_t kFormat = 0, kTimingOffset = 8, kUsedLength = 12, kCapacity = 16, kService = 32,
                   kInterface = 36, kGroup = 40, kPayloadOffset = 48, kFrameOffset = 52,
                   kSubjectOffset = 56, kReplyOffset = 60, kOptionsOffset = 68, kLengthOffset = 72,
                   kDataOffset = 76;
}  // namespace msghdr

// Frame flags (frame byte 7).
namespace frame {
constexpr uint8_t kOptions = 0x08, kNamedSubject = 0x20, kReply = 0x40, kNamedReply = 0x80;
constexpr uint32_t kFlagsByte = 7;
}  // namespace frame

// A typed view of a message header in a block. Fields are written by the one thread that builds
// the message before it is published and only read afterwards, so plain accesses suffice; the
// timing area's count is atomic (stamps may come from several threads).
class MessageHeader {
 public:
  MessageHeader() = default;
  explicit MessageHeader(uint8_t* header) : m_h(header) {}
  // The header of the block a message pointer refers to (null view for an empty pointer).
  static MessageHeader Of(const sIPCMessagePtr& message) {
    return MessageHeader(message.Buffer() ? message.Buffer().Address() + kMessageHeaderOffset
                                          : nullptr);
  }

  explicit operator bool() const { return m_h != nullptr; }
  uint8_t* Base() const { return m_h; }
  uint8_t* At(uint32_t offset) const { return m_h + offset; }

  uint32_t Get(uint32_t field) const {
    uint32_t v;
    std::memcpy(&v, m_h + field, 4);
    return v;
  }
  void Set(uint32_t field, uint32_t v) { std::memcpy(m_h + field, &v, 4); }

  uint32_t UsedLength() const { return Get(msghdr::kUsedLength); }
  uint32_t Capacity() const { return Get(msghdr::kCapacity); }
  uint32_t PayloadOffset() const { return Get(msghdr::kPayloadOffset); }
  uint32_t FrameOffset() const { return Get(msghdr::kFrameOffset); }
  uint32_t DataOffset() const { return Get(msghdr::kDataOffset); }
  // Where this block's data starts: the data offset, or right after the PGM room.
  uint32_t DataStart() const {
    const uint32_t data = DataOffset();
    return data ? data : PayloadOffset() + kPgmHeaderRoom;
  }
  // The message's total data length (network order in the frame); 0 without a length.
  uint32_t DataLength() const;
  // Payload offset by the rule 16 x (timing capacity) + 156, from the stored capacity.
  uint32_t ComputedPayloadOffset() const;
  kxm::util::TimingList Timing() const {
    return kxm::util::TimingList(m_h + Get(msghdr::kTimingOffset));
  }
  // True when the offsets and the used length lie inside the block's capacity.
  bool Consistent() const;

 private:
  uint8_t* m_h = nullptr;
};

// The chain link of a block (buffer header offsets 12, 16 and 20).
struct BlockLink {
  static uint32_t NextEntry(const uint8_t* buffer);
  static uint32_t NextBuffer(const uint8_t* buffer);
  static bool HasNext(const uint8_t* buffer) { return buffer[block::kNextFlag] != 0; }
  static void Set(uint8_t* buffer, uint32_t entry, uint32_t bufferHandle, bool flag);
};

// True when the buffer's kind and type words are those of a message block.
bool IsMessageBlock(const uint8_t* buffer);

// The lines of a first block that a message's writer and its delivery touch: the type words and
// header, then the frame and a short message's data, which start after the timing area at the
// same place in every first block. The other process had them last, and they are touched one
// after another: asked for together, their misses overlap instead of following one another. Only
// a hint: a block laid out otherwise is read and written as before.
constexpr uint32_t kFirstPayloadAt = kMessageHeaderOffset + 16u * kTimingCapacity + 156u;
constexpr uint32_t kMessagePrefetchBytes = 256;
template <int kForWrite>
inline void PrefetchBlockLines(const uint8_t* p) {
  for (uint32_t at = 0; at < kMessageHeaderOffset + kMessageHeaderSize; at += 64)
    __builtin_prefetch(p + at, kForWrite);
  for (uint32_t at = 0; at < kMessagePrefetchBytes; at += 64)
    __builtin_prefetch(p + kFirstPayloadAt + at, kForWrite);
}
// For a popped block about to be delivered.
inline void PrefetchBlock(const sIPCMessagePtr& message) {
  if (const uint8_t* p = message.Buffer().Address()) PrefetchBlockLines<0>(p);
}

// Takes a pool buffer and stamps it as a message block. The first form does not wait (and fails
// at once when others wait for a buffer and this process may not expand the pool); the second
// waits up to `waitMs` for each attempt. False when no buffer was obtained.
bool StampMessageBlock(const MMSharedPoolPtr& pool, sIPCMessagePtr& out);
bool StampMessageBlockWait(const MMSharedPoolPtr& pool, sIPCMessagePtr& out, int waitMs);
// Stamps the block a pointer already holds (kind and type words, cleared header).
void StampBlock(uint8_t* buffer, uint32_t capacity);

// Sets a first block up for its frame: payload offset, frame-header offset.
void PrepareFirstBlock(MessageHeader header);
// Sets a continuation block's payload offset and used length.
void PrepareContinuationBlock(MessageHeader header);

// Links `block` at the end of the chain that starts with `first`; the chain then holds the
// block's reference and `block` becomes empty. False when either pointer is empty or the chain
// cannot be walked.
bool AppendBlock(sIPCMessagePtr& first, sIPCMessagePtr& block);

// True when the message's data length is within what may be published.
inline bool WithinMessageLimit(MessageHeader header) {
  return header.DataLength() <= kMaxMessageData;
}

// The size of a message for statistics: frame and data, or the payload of a frame-less block.
uint32_t MessageDataSize(MessageHeader header);

}  // namespace kxm::message
