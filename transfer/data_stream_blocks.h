// The blocks of a data stream without messaging: how the sending end reads a block, and how the
// receiving end answers a message (a plain function of the message, the output and the number
// of the block it expects next).
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "messages/server/data_stream_messages.h"
#include "stream/streamable.h"

namespace kx_datastream_ns {

// Events reported to the owner, in this order of meaning.
enum DataStreamEvent : uint32_t {
  kStreamStarted = 0,
  kStreamComplete = 1,
  kStreamFailed = 2,
  kStreamClosing = 3,  // at every close, before the inbox and timer are released
  kStreamTimedOut = 4,
  kStreamClosed = 5,  // the messaging layer closed the end: the owner may destroy it now
};

// Reads up to one block of `input`. Code 0 while the input stays good, 1 at its end (possibly
// with no bytes), 2 when the read failed; blocks of codes 0 and 1 take the number `next`, which
// moves on.
void ReadBlock(std::istream& input, datastream_internal_ns::DataStreamData& block, uint32_t& next);

// The receiving end's answer to one message.
struct ReceiveDecision {
  bool ack = false;  // send {ackCode, ackSeq}
  int32_t ackCode = 0;
  uint32_t ackSeq = 0;
  int32_t event = -1;  // the event to raise, -1 for none
  std::string detail;
  bool adoptSenderText = false;  // an accepted set-up response names the sending end
  bool end = false;              // close the stream; else renew its deadline
};

// Blocks in sequence are written to `output`, and `expected` moves past them. The last block is
// acknowledged complete only when the output took every byte (it is flushed first).
[[nodiscard]] ReceiveDecision ReceiveMessage(const kx_stream_ns::Streamable* message,
                                             std::ostream& output, uint32_t& expected);

}  // namespace kx_datastream_ns
