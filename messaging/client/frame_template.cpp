// A client publisher's frame built once on a scratch block and copied into each new message.
#include "messaging/client/frame_template.h"

#include <cstring>

namespace kxm::client {

using kxm::message::MessageHeader;
namespace msghdr = kxm::message::msghdr;

namespace {

// Large enough for the header, the timing area, the PGM room and the longest frame.
constexpr uint32_t kScratchCapacity = 2048;
constexpr uint32_t kHeaderSize = kxm::message::kMessageHeaderSize;

}  // namespace

bool cFrameTemplate::Build(const std::function<bool(MessageHeader)>& frame) {
  *this = cFrameTemplate();
  std::vector<uint8_t> scratch(kxm::message::kMessageHeaderOffset + kScratchCapacity);
  kxm::message::StampBlock(scratch.data(), kScratchCapacity);
  const MessageHeader header(scratch.data() + kxm::message::kMessageHeaderOffset);
  if (!frame(header)) return false;
  const uint32_t frameOffset = header.FrameOffset(), dataOffset = header.DataOffset();
  if (frameOffset < kHeaderSize || dataOffset <= frameOffset || dataOffset > kScratchCapacity)
    return false;
  std::memcpy(m_framed, header.Base(), kHeaderSize);
  m_frame.assign(header.At(frameOffset), header.At(dataOffset));
  m_frameOffset = frameOffset;
  m_dataOffset = dataOffset;
  return true;
}

bool cFrameTemplate::Apply(MessageHeader header) const {
  if (!Ready() || !header) return false;
  // A stamped header differs from the scratch block's only in its capacity.
  const uint32_t capacity = header.Capacity();
  if (capacity < m_dataOffset) return false;
  std::memcpy(header.Base(), m_framed, kHeaderSize);
  header.Set(msghdr::kCapacity, capacity);
  std::memcpy(header.At(m_frameOffset), m_frame.data(), m_frame.size());
  return true;
}

}  // namespace kxm::client
