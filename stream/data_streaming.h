// Writer and reader of one message over a chain of blocks: a back end of ObjectStream. The
// stream writes into and reads from the current block directly while the bytes fit and calls
// Write/Read, which move along the chain through NextBlock, only at a block's end.
// MemoryStreamingWriter/Reader keep the chain in memory; the messaging transport supplies the
// chain over its shared-memory pool blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class cKXMDataStreamingWriter {
 public:
  virtual ~cKXMDataStreamingWriter() = default;

  // True when all n bytes were taken; bytes copied before a failure stay in earlier blocks.
  [[nodiscard]] bool Write(const void* bytes, size_t n);
  // Closes the current block and makes a further block current; false when there is none.
  virtual bool NextBlock() = 0;

  // Appends n bytes within the current block when they fit, else through Write.
  [[nodiscard]] bool Append(const void* bytes, size_t n) {
    if (n <= static_cast<size_t>(m_dataEnd - m_writePos)) {
      if (n) std::memcpy(m_writePos, bytes, n);
      m_writePos += n;
      return true;
    }
    return Write(bytes, n);
  }

  // The write position when n bytes fit in the current block, else null.
  [[nodiscard]] uint8_t* Space(size_t n) const {
    return n <= static_cast<size_t>(m_dataEnd - m_writePos) ? m_writePos : nullptr;
  }
  void Advance(size_t n) { m_writePos += n; }

 protected:
  uint8_t* m_writePos = nullptr;
  uint8_t* m_dataEnd = nullptr;
};

class cKXMDataStreamingReader {
 public:
  virtual ~cKXMDataStreamingReader() = default;

  // Copies up to n bytes along the chain; returns the number copied.
  [[nodiscard]] size_t Read(void* out, size_t n);
  // Makes the next block current; false at the end of the message.
  virtual bool NextBlock() = 0;
  // Bytes left in the whole message from the read position.
  [[nodiscard]] size_t Remaining() const {
    return static_cast<size_t>(m_readEnd - m_readPos) + m_bytesAfter;
  }

  // Copies n bytes from the current block when it holds them, else through Read.
  [[nodiscard]] bool Take(void* out, size_t n) {
    if (n <= static_cast<size_t>(m_readEnd - m_readPos)) {
      if (n) std::memcpy(out, m_readPos, n);
      m_readPos += n;
      return true;
    }
    return Read(out, n) == n;
  }
  [[nodiscard]] bool TakeByte(uint8_t& b) {
    if (m_readPos < m_readEnd) {
      b = *m_readPos++;
      return true;
    }
    return Read(&b, 1) == 1;
  }

  // The read position when n bytes remain in the current block, else null.
  [[nodiscard]] const uint8_t* Peek(size_t n) const {
    return n <= static_cast<size_t>(m_readEnd - m_readPos) ? m_readPos : nullptr;
  }
  void Skip(size_t n) { m_readPos += n; }
  // Bytes left in the current block.
  [[nodiscard]] size_t InBlock() const { return static_cast<size_t>(m_readEnd - m_readPos); }

 protected:
  const uint8_t* m_readPos = nullptr;
  const uint8_t* m_readEnd = nullptr;
  size_t m_bytesAfter = 0;  // stream bytes in the blocks after the current one
};

namespace kx_stream_ns {

// A chain of fixed-size blocks in memory; at most maxBlocks blocks (0: no limit).
class MemoryStreamingWriter : public cKXMDataStreamingWriter {
 public:
  explicit MemoryStreamingWriter(size_t blockSize = 1436, size_t maxBlocks = 0);
  bool NextBlock() override;
  // The stream bytes of every block, in chain order.
  std::vector<uint8_t> Bytes() const;
  // The stream bytes of each block.
  std::vector<std::vector<uint8_t>> Blocks() const;

 private:
  size_t m_blockSize;
  size_t m_maxBlocks;
  std::vector<std::vector<uint8_t>> m_blocks;
  std::vector<size_t> m_used;  // bytes written in each closed block
};

class MemoryStreamingReader : public cKXMDataStreamingReader {
 public:
  explicit MemoryStreamingReader(std::vector<std::vector<uint8_t>> blocks);
  // The bytes cut into blocks of blockSize.
  MemoryStreamingReader(const void* bytes, size_t size, size_t blockSize);
  bool NextBlock() override;

 private:
  void Start();
  std::vector<std::vector<uint8_t>> m_blocks;
  size_t m_current = 0;
};

}  // namespace kx_stream_ns
