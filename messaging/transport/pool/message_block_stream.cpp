// Streaming a message's data into and out of its chain of pool blocks.
#include "messaging/transport/pool/message_block_stream.h"

#include <algorithm>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kxm::message {
namespace {

// The words of a stack entry, read through its view: other processes update entries atomically.
std::array<uint32_t, 4> WordsOf(kx_smq_ns::StackEntry e) {
  return {e.Next().Relaxed(), e.Buffer().Relaxed(), e.Word1().Relaxed(), e.Word2().Relaxed()};
}

}  // namespace

cStreamingDataBufferWriter::cStreamingDataBufferWriter(sIPCMessagePtr& message, uint32_t mtu)
    : m_pool(&message.Pool()),
      m_message(&message),
      m_startHandle(message.Handle()),
      m_first(message.Buffer().Address()),
      m_mtu(mtu) {
  // The handle and these entry words identify the message as it was at the start; Finish compares
  // them to see whether it still is the same one.
  if (message.Entry()) m_startEntry = WordsOf(message.Entry());
  // With an empty message m_current stays null, so NextBlock returns false and CloseBlock does
  // nothing.
  if (!m_first || !*m_pool) return;
  Enter(m_first);
  // Only the flag is cleared. A next-buffer handle that is already there stays, and NextBlock
  // moves into that block instead of taking a new one.
  m_first[block::kNextFlag] = 0;
}

void cStreamingDataBufferWriter::Enter(uint8_t* buffer) {
  m_current = buffer;
  MessageHeader h(buffer + kMessageHeaderOffset);
  const uint32_t capacity = h.Capacity();
  m_dataStart = std::min(h.DataStart(), capacity);
  // A block not written yet has its data start as its used length.
  if (h.UsedLength() < m_dataStart) h.Set(msghdr::kUsedLength, m_dataStart);
  m_usedAtEntry = h.UsedLength();
  // The MTU counts from the payload offset, so the PGM room and the frame use part of it. With
  // payload 476, MTU 1460 and data start 500, writing may go up to 1936, which is 1436 bytes; a
  // capacity of 1000 cuts that to 500.
  const uint32_t limit = std::min(h.PayloadOffset() + m_mtu, capacity);
  m_writePos = h.At(m_dataStart);
  // The end is never placed before the write position, so a data start beyond the limit leaves an
  // empty range.
  m_dataEnd = h.At(std::max(limit, m_dataStart));
}

void cStreamingDataBufferWriter::CloseBlock() {
  if (!m_current) return;
  MessageHeader h(m_current + kMessageHeaderOffset);
  const uint32_t pos = static_cast<uint32_t>(m_writePos - h.Base());
  // In a fresh block with data start and used length 500, writing up to 620 gives n = 120.
  const uint32_t n = std::max(pos, m_usedAtEntry) - m_dataStart;
  MessageHeader first(m_first + kMessageHeaderOffset);
  KXMFrameHeader frame;
  frame.Init(first);
  // The length lies in the first block's frame and grows with each closed block, so it covers the
  // whole chain. Without a written length only the used length is updated.
  if (frame.GetState() == KXMFrameHeader::kLengthWritten)
    (void)frame.SetLength(first.DataLength() + n);
  h.Set(msghdr::kUsedLength, h.UsedLength() + n);
  // The bytes are now counted: a second close of this block adds nothing.
  m_dataStart += n;
  m_usedAtEntry = std::max(m_usedAtEntry, pos);
}

// An override must set the payload offset as well, because Enter derives the data start and the
// write limit from it.
bool cStreamingDataBufferWriter::PrepareBlock(MessageHeader, MessageHeader fresh) {
  PrepareContinuationBlock(fresh);
  return true;
}

bool cStreamingDataBufferWriter::NextBlock() {
  if (!m_current || !m_pool || !*m_pool) return false;
  // Must come before Enter, which overwrites the write position from which the written bytes are
  // counted.
  CloseBlock();
  const uint32_t nextBuffer = BlockLink::NextBuffer(m_current);
  if (BlockLink::HasNext(m_current) || nextBuffer != kx_smq_ns::kNoHandle) {
    uint8_t* next = (*m_pool)->GetBufferAddress(nextBuffer).Address();
    if (!next) return false;
    // A block reached through its handle alone gets its own flag cleared, as the constructor does
    // for the first block.
    if (!BlockLink::HasNext(m_current)) next[block::kNextFlag] = 0;
    Enter(next);
    return true;
  }
  sIPCMessagePtr fresh;
  if (!StampMessageBlock(*m_pool, fresh)) return false;
  if (!PrepareBlock(MessageHeader(m_first + kMessageHeaderOffset), MessageHeader::Of(fresh)))
    return false;  // `fresh` goes back to the pool
  const uint32_t bufferHandle = fresh.Entry().Buffer().Relaxed();
  uint8_t* buffer = fresh.Buffer().Address();
  fresh.Disown();  // the chain holds the block's entry once linked
  // m_current is the chain's tail at this point, since its next-buffer handle was just found to be
  // kNoHandle, so no walk is needed.
  BlockLink::Set(m_current, fresh.Handle(), bufferHandle, true);
  fresh.Detach();
  Enter(buffer);
  return true;
}

void cStreamingDataBufferWriter::Finish() {
  // An equal handle is not enough, because a stack entry can be reused for another message; its
  // words must match too. If the message was handed on, its block may no longer be written.
  const bool unchanged = m_message->Handle() == m_startHandle &&
                         (m_startHandle == kx_smq_ns::kNoHandle ||
                          (m_message->Entry() && WordsOf(m_message->Entry()) == m_startEntry));
  if (unchanged) CloseBlock();
  // A repeated Finish or a later CloseBlock finds no current block and does nothing.
  m_current = nullptr;
  m_writePos = m_dataEnd = nullptr;
  m_pool = nullptr;
}

cStreamingDataBufferReader::cStreamingDataBufferReader(const sIPCMessagePtr& message)
    : m_pool(&message.Pool()) {
  if (!message.Buffer() || !*m_pool) return;
  Enter(message.Buffer().Address());
  const uint32_t total = MessageHeader::Of(message).DataLength();
  const size_t here = static_cast<size_t>(m_readEnd - m_readPos);
  // Counts the data expected in later blocks: a total of 3000 with 1436 here leaves 1564, and
  // NextBlock takes off each further block's share. A total smaller than the block's own bytes
  // gives 0 instead of wrapping.
  m_bytesAfter = total > here ? total - here : 0;
}

void cStreamingDataBufferReader::Enter(uint8_t* buffer) {
  m_current = buffer;
  MessageHeader h(buffer + kMessageHeaderOffset);
  // Offsets come from shared memory: keep every read inside the block.
  const uint32_t end = std::min(h.UsedLength(), h.Capacity());
  const uint32_t start = std::min(h.DataStart(), end);
  m_readPos = h.At(start);
  m_readEnd = h.At(end);
}

bool cStreamingDataBufferReader::NextBlock() {
  if (!m_current || !*m_pool) return false;
  const uint32_t next = BlockLink::NextBuffer(m_current);
  // The steps add up over the reader's lifetime, so a chain that loops back on itself ends once
  // they exceed the pool's buffer count.
  if (next == kx_smq_ns::kNoHandle || ++m_steps > (*m_pool)->TotalBuffers()) return false;
  uint8_t* buffer = (*m_pool)->GetBufferAddress(next).Address();
  if (!buffer || !IsMessageBlock(buffer)) return false;
  Enter(buffer);
  const size_t here = static_cast<size_t>(m_readEnd - m_readPos);
  m_bytesAfter = m_bytesAfter > here ? m_bytesAfter - here : 0;
  return true;
}

MessageHeader cStreamingDataBufferReader::NextBlockChecked() {
  // The flag is tested before NextBlock moves, so at the end of the chain the reader stays on its
  // current block.
  if (!m_current || !BlockLink::HasNext(m_current) || !NextBlock()) return MessageHeader();
  return Current();
}

}  // namespace kxm::message
