// Writer and reader of one message over a chain of blocks: a back end of ObjectStream.
#include "stream/data_streaming.h"

#include <algorithm>

// Copies as much as the current block holds, then has the virtual NextBlock repoint the position
// and end pointers, until the count is met or the chain ends. The in-memory writer adds a block on
// demand; the in-memory reader walks a chain fixed at construction. An empty block only costs one
// more turn of the loop.
bool cKXMDataStreamingWriter::Write(const void* bytes, size_t n) {
  const auto* src = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    const size_t take = std::min(n, static_cast<size_t>(m_dataEnd - m_writePos));
    if (take) std::memcpy(m_writePos, src, take);
    m_writePos += take;
    src += take;
    n -= take;
    // Asked only while bytes remain, so a write that exactly fills the last permitted block still
    // succeeds.
    if (n > 0 && !NextBlock()) return false;
  }
  return true;
}

size_t cKXMDataStreamingReader::Read(void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t copied = 0;
  while (copied < n) {
    const size_t take = std::min(n - copied, static_cast<size_t>(m_readEnd - m_readPos));
    if (take) std::memcpy(dst + copied, m_readPos, take);
    m_readPos += take;
    copied += take;
    if (copied < n && !NextBlock()) break;
  }
  return copied;
}

namespace kx_stream_ns {

MemoryStreamingWriter::MemoryStreamingWriter(size_t blockSize, size_t maxBlocks)
    : m_blockSize(blockSize ? blockSize : 1), m_maxBlocks(maxBlocks) {
  // A size of 0 was raised to 1, as empty blocks without a limit would keep Write looping forever.
  m_blocks.emplace_back(m_blockSize);
  m_writePos = m_blocks.back().data();
  m_dataEnd = m_writePos + m_blockSize;
}

bool MemoryStreamingWriter::NextBlock() {
  if (m_maxBlocks && m_blocks.size() >= m_maxBlocks) return false;
  // Must precede the new block: m_writePos still points into the last one here.
  m_used.push_back(static_cast<size_t>(m_writePos - m_blocks.back().data()));
  m_blocks.emplace_back(m_blockSize);
  m_writePos = m_blocks.back().data();
  m_dataEnd = m_writePos + m_blockSize;
  return true;
}

std::vector<std::vector<uint8_t>> MemoryStreamingWriter::Blocks() const {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < m_blocks.size(); ++i) {
    // m_used lacks the open block, whose fill comes from m_writePos.
    const size_t used =
        i < m_used.size() ? m_used[i] : static_cast<size_t>(m_writePos - m_blocks[i].data());
    out.emplace_back(m_blocks[i].begin(), m_blocks[i].begin() + static_cast<long>(used));
  }
  return out;
}

std::vector<uint8_t> MemoryStreamingWriter::Bytes() const {
  std::vector<uint8_t> out;
  for (const auto& b : Blocks()) out.insert(out.end(), b.begin(), b.end());
  return out;
}

MemoryStreamingReader::MemoryStreamingReader(std::vector<std::vector<uint8_t>> blocks)
    : m_blocks(std::move(blocks)) {
  Start();
}

MemoryStreamingReader::MemoryStreamingReader(const void* bytes, size_t size, size_t blockSize) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (blockSize == 0) blockSize = 1;
  // 10 bytes in blocks of 4 give 4, 4 and 2.
  for (size_t off = 0; off < size; off += blockSize)
    m_blocks.emplace_back(p + off, p + std::min(size, off + blockSize));
  Start();
}

void MemoryStreamingReader::Start() {
  // Gives an empty message a block to point at, with Remaining() 0.
  if (m_blocks.empty()) m_blocks.emplace_back();
  m_current = 0;
  m_readPos = m_blocks[0].data();
  m_readEnd = m_readPos + m_blocks[0].size();
  m_bytesAfter = 0;
  for (size_t i = 1; i < m_blocks.size(); ++i) m_bytesAfter += m_blocks[i].size();
}

bool MemoryStreamingReader::NextBlock() {
  if (m_current + 1 >= m_blocks.size()) return false;
  ++m_current;
  m_readPos = m_blocks[m_current].data();
  m_readEnd = m_readPos + m_blocks[m_current].size();
  // Keeps Remaining() unchanged by the move: for blocks 4, 4, 2 it goes 6, 2, 0.
  m_bytesAfter -= m_blocks[m_current].size();
  return true;
}

}  // namespace kx_stream_ns
