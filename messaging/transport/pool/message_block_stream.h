// The data-streaming writer and reader over a message's chain of pool blocks: the back end that
// lets ObjectStream encode straight into shared memory and decode straight out of it. Each
// block's payload (PGM room, frame and data) is at most one MTU, so that a block fits one
// multicast packet.
#pragma once

#include <array>
#include <cstdint>

#include "messaging/transport/pool/message_block.h"
#include "stream/data_streaming.h"

namespace kxm::message {

class cStreamingDataBufferWriter : public ::cKXMDataStreamingWriter {
 public:
  // Writes the data of `message`, whose first block has its frame written (its data offset set)
  // or carries no frame. `message` must outlive the writer's use.
  explicit cStreamingDataBufferWriter(sIPCMessagePtr& message, uint32_t mtu = kDefaultMtu);

  // Closes the current block and moves into the next one, stamping and linking a new block when
  // the chain ends; false when no block can be had.
  bool NextBlock() override;
  // Adds the bytes written in the current block to its used length and to the data length.
  void CloseBlock();
  // Closes the last block, unless the message was handed on meanwhile, and drops the pool.
  void Finish();

 protected:
  // Sets up a freshly stamped block before it is linked.
  virtual bool PrepareBlock(MessageHeader first, MessageHeader fresh);

 private:
  void Enter(uint8_t* buffer);

  // The message's own pool pointer (the message outlives the writer): no count is taken per
  // message on this path.
  const MMSharedPoolPtr* m_pool;
  sIPCMessagePtr* m_message;
  std::array<uint32_t, 4> m_startEntry = {};
  uint32_t m_startHandle;
  uint8_t* m_first;
  uint8_t* m_current = nullptr;
  uint32_t m_dataStart = 0;
  uint32_t m_usedAtEntry = 0;
  uint32_t m_mtu;
};

class cStreamingDataBufferReader : public ::cKXMDataStreamingReader {
 public:
  // Reads the data of the message `message` refers to; the pointer must outlive the reader.
  explicit cStreamingDataBufferReader(const sIPCMessagePtr& message);
  // Moves into the next block; false at the end of the chain or when it cannot be resolved.
  bool NextBlock() override;
  // The stricter step of a block walk (multicast sends): also requires the next-block flag and
  // returns the next block's header, null at the end.
  MessageHeader NextBlockChecked();
  // The header of the current block.
  MessageHeader Current() const {
    return MessageHeader(m_current ? m_current + kMessageHeaderOffset : nullptr);
  }

 private:
  void Enter(uint8_t* buffer);

  const MMSharedPoolPtr* m_pool;  // the message's own (the message outlives the reader)
  uint8_t* m_current = nullptr;
  uint64_t m_steps = 0;
};

}  // namespace kxm::message
