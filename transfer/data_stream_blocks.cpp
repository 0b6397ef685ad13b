// Reading a block and answering a message at the receiving end.
#include "transfer/data_stream_blocks.h"

#include <cstring>

namespace kx_datastream_ns {

using datastream_internal_ns::DataStreamAck;
using datastream_internal_ns::DataStreamData;

namespace {

// Builds the decisions that answer the sender; an `event` of -1 makes onData acknowledge without
// raising anything to the owner.
ReceiveDecision Acknowledge(int32_t code, uint32_t seq, int32_t event, std::string detail,
                            bool end) {
  ReceiveDecision d;
  d.ack = true;
  d.ackCode = code;
  d.ackSeq = seq;
  d.event = event;
  d.detail = std::move(detail);
  d.end = end;
  return d;
}

// Ends the stream without an acknowledgement, for messages that report the sender's own failure or
// carry an unknown block code.
ReceiveDecision Fail(std::string detail) {
  ReceiveDecision d;
  d.event = kStreamFailed;
  d.detail = std::move(detail);
  d.end = true;
  return d;
}

ReceiveDecision ReceiveResponse(const kx_datastream_ns::DataStreamSetupResponse& response) {
  ReceiveDecision d;
  switch (response.m_code) {
    case DataStreamSetupResponse::kAccepted:
      d.adoptSenderText = true;
      d.event = kStreamStarted;
      d.detail = "Data transfer from started, " + response.m_Msg;
      return d;
    case DataStreamSetupResponse::kDenied:
      return Fail("Denied transfer request, " + response.m_Msg);
    case DataStreamSetupResponse::kError:
      return Fail("Transfer request error, " + response.m_Msg);
    default:
      // An unknown response code closes the end without event 2, so the owner hears of it through
      // the closing events alone.
      d.end = true;
      return d;
  }
}

ReceiveDecision ReceiveBlock(const DataStreamData& block, std::ostream& output,
                             uint32_t& expected) {
  switch (block.m_code) {
    case DataStreamData::kMore:
    case DataStreamData::kLast: {
      // Tested before the write, so a repeated or skipped block leaves the output and `expected`
      // untouched: with 3 expected, block 4 is answered kBadSequence with number 0 and the stream
      // ends.
      if (block.m_seq != expected)
        return Acknowledge(DataStreamAck::kBadSequence, 0, kStreamFailed, "Unexpected sequence",
                           true);
      ++expected;
      output.write(block.m_data, block.m_datasize);
      const bool last = block.m_code == DataStreamData::kLast;
      // A write that failed may show only when the buffered bytes go out.
      if (last) output.flush();
      if (!output.good())
        return Acknowledge(DataStreamAck::kWriteFailed, block.m_seq, kStreamFailed, "Write error",
                           true);
      if (last)
        return Acknowledge(DataStreamAck::kComplete, block.m_seq, kStreamComplete, "Complete",
                           true);
      return Acknowledge(DataStreamAck::kNext, block.m_seq, -1, "", false);
    }
    case DataStreamData::kReadError:
      // The text may fill the whole array, so the length stops at the first zero byte or at the
      // array's end.
      return Fail(std::string(block.m_data, strnlen(block.m_data, sizeof block.m_data)));
    default:
      return Fail("Unknown DATASTREAM code");
  }
}

}  // namespace

void ReadBlock(std::istream& input, DataStreamData& block, uint32_t& next) {
  std::memset(block.m_data, 0, sizeof block.m_data);
  input.read(block.m_data, sizeof block.m_data);
  block.m_datasize = static_cast<uint32_t>(input.gcount());
  block.m_seq = 0;
  // A short read sets the end and fail bits together, so the end is tested before failure. Input
  // that exactly fills one block leaves the stream good: the first call gives kMore, the next
  // kLast with 0 bytes.
  if (input.good()) {
    block.m_code = DataStreamData::kMore;
  } else if (input.eof()) {
    block.m_code = DataStreamData::kLast;
  } else {
    // Bytes read before the failure give way to the text, and the early return leaves `next`
    // unmoved. m_datasize still counts those bytes, so the receiving end finds the text's length
    // by its zero byte.
    block.m_code = DataStreamData::kReadError;
    std::memset(block.m_data, 0, sizeof block.m_data);
    std::strcpy(block.m_data, DataStreamData::kReadErrorText);
    return;
  }
  block.m_seq = next++;
}

ReceiveDecision ReceiveMessage(const kx_stream_ns::Streamable* message, std::ostream& output,
                               uint32_t& expected) {
  if (const auto* response = dynamic_cast<const DataStreamSetupResponse*>(message))
    return ReceiveResponse(*response);
  if (const auto* block = dynamic_cast<const DataStreamData*>(message))
    return ReceiveBlock(*block, output, expected);
  // A null pointer fails both casts too, so it ends the stream like a message of another type: no
  // acknowledgement and no event 2.
  ReceiveDecision other;
  other.end = true;
  return other;
}

}  // namespace kx_datastream_ns
