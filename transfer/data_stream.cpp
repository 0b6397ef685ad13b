// The shared parts of the stream ends: the clock, reading a block and answering a message.
#include "transfer/data_stream.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace kx_datastream_ns {

using datastream_internal_ns::DataStreamAck;
using datastream_internal_ns::DataStreamData;

namespace {

class SystemDataStreamClock : public DataStreamClock {
 public:
  int64_t NowSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  uint32_t RealMs(uint32_t ms) override { return ms; }
};

SystemDataStreamClock g_systemClock;
std::atomic<DataStreamClock*> g_clock{nullptr};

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
      d.end = true;
      return d;
  }
}

ReceiveDecision ReceiveBlock(const DataStreamData& block, std::ostream& output,
                             uint32_t& expected) {
  switch (block.m_code) {
    case DataStreamData::kMore:
    case DataStreamData::kLast: {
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
      return Fail(std::string(block.m_data, strnlen(block.m_data, sizeof block.m_data)));
    default:
      return Fail("Unknown DATASTREAM code");
  }
}

}  // namespace

DataStreamClock& GetDataStreamClock() {
  DataStreamClock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? *clock : g_systemClock;
}

void SetDataStreamClock(DataStreamClock* clock) { g_clock.store(clock, std::memory_order_release); }

void DataStreamEnd::onClose() {
  // The owner may destroy the end on event 5: nothing of it is used afterwards.
  IDataStream* owner = m_owner;
  const std::string text = m_text;
  NonSelfDeletingQELmCallback::onClose();
  if (owner) owner->OnEvent(kStreamClosed, text.c_str(), "");
}

void DataStreamEnd::Raise(uint32_t event, const std::string& detail) {
  if (m_owner) m_owner->OnEvent(event, m_text.c_str(), detail.c_str());
}

void DataStreamEnd::Open(const kx_stream_ns::QELmSession& session) {
  m_session.emplace(session);
  m_inbox = m_session->CreateInbox(*this);
  CreateTimer(*m_session, GetDataStreamClock().RealMs(kTimerMs), true, true);
}

kx_stream_ns::QELmSubject DataStreamEnd::InboxSubject() const {
  return kx_stream_ns::GetSubscriptionSubject(m_inbox);
}

void DataStreamEnd::RenewDeadline(int32_t seconds) {
  m_deadline = GetDataStreamClock().NowSeconds() + seconds;
}

bool DataStreamEnd::DeadlinePassed() const {
  return GetDataStreamClock().NowSeconds() > m_deadline;
}

void DataStreamEnd::CloseEnd() {
  Raise(kStreamClosing, "");
  CancelTimer();
  // Ends the inbox subscription too; onClose may come at once.
  CloseAndWait(true);
}

void ReadBlock(std::istream& input, DataStreamData& block, uint32_t& next) {
  std::memset(block.m_data, 0, sizeof block.m_data);
  input.read(block.m_data, sizeof block.m_data);
  block.m_datasize = static_cast<uint32_t>(input.gcount());
  block.m_seq = 0;
  if (input.good()) {
    block.m_code = DataStreamData::kMore;
  } else if (input.eof()) {
    block.m_code = DataStreamData::kLast;
  } else {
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
  ReceiveDecision other;
  other.end = true;
  return other;
}

}  // namespace kx_datastream_ns
