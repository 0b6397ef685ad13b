// The sending end of a data stream.
#include "transfer/data_stream_send.h"

#include <cstring>
#include <stdexcept>

#include "stream/stream_exceptions.h"

namespace kx_datastream_ns {

using datastream_internal_ns::DataStreamAck;
using datastream_internal_ns::DataStreamData;
using kx_stream_ns::KXMException;

// No stream exists yet and so no owner to raise an event to, so an exception from building or
// sending the answer just becomes false, as does a context without a session.
bool DataStreamSend::SendSetupResponse(const DataStreamRequestContext& context, int32_t code,
                                       const char* msg) {
  try {
    if (!context.session) return false;
    DataStreamSetupResponse response;
    response.m_SenderText = context.senderText;
    response.m_code = code;
    if (msg) response.m_Msg = msg;
    auto session = *context.session;
    auto sender = session.CreateSender(context.replyAddress);
    sender.Send(response);
    return true;
  } catch (const KXMException&) {
  } catch (const std::exception&) {
  }
  return false;
}

bool DataStreamSend::Start(std::istream& input, IDataStream& owner,
                           const DataStreamRequestContext& context) {
  m_text = context.receiverText;
  m_input = &input;
  m_owner = &owner;
  m_next = 0;
  const bool started = FailOnException([&] {
    if (!context.session) throw std::runtime_error("no session in the request context");
    // The deadline is set before the session is opened, so an early timer call finds a time still
    // ahead. The first wait is 5 longer than the later ones, which onData renews with m_timeout
    // alone.
    RenewDeadline(m_timeout + 5);
    Open(*context.session);
    m_sender = m_session->CreateSender(context.replyAddress);
    // Zero is none of the named states; it only has to differ from kClosing, or onData and onTimer
    // would ignore the stream. It is set before the first send because an answer can follow at
    // once.
    m_state = 0;
    DataStreamSetupResponse response;
    response.m_SenderText = context.senderText;
    response.m_code = DataStreamSetupResponse::kAccepted;
    m_sender.SendWithReply(InboxSubject(), response);
    Raise(kStreamStarted, "");
    // The first block goes whatever its code: a failed read is reported by the receiver.
    DataStreamData block;
    ReadBlock(*m_input, block, m_next);
    m_sender.SendWithReply(InboxSubject(), block);
  });
  if (!started) Close();
  return started;
}

void DataStreamSend::onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
                            kx_stream_ns::QELmSender*, kx_stream_ns::Streamable* object,
                            const kx_stream_ns::QELmInbox&) {
  // A message that arrives after the end must not raise a second event or close again.
  if (m_state == kClosing) return;
  // An exception thrown while handling the message takes the same way out as an ordinary end,
  // through the single Close below.
  if (!FailOnException([&] { m_state = Handle(object); })) m_state = kClosing;
  if (m_state == kClosing) {
    Close();
    return;
  }
  RenewDeadline(m_timeout);
}

// A null object or one that is not an ACK fails the cast and ends the stream without an event from
// here. Only kNext keeps the stream going.
int32_t DataStreamSend::Handle(kx_stream_ns::Streamable* object) {
  const auto* ack = dynamic_cast<const DataStreamAck*>(object);
  if (!ack) return kClosing;
  switch (ack->m_ackcode) {
    case DataStreamAck::kNext:
      return SendNextBlock();
    case DataStreamAck::kComplete:
      Raise(kStreamComplete, "");
      break;
    case DataStreamAck::kBadSequence:
      Raise(kStreamFailed, "unexpected sequence");
      break;
    case DataStreamAck::kTimedOut:
      Raise(kStreamTimedOut, "timed out waiting for an ACK");
      break;
    case DataStreamAck::kWriteFailed:
      Raise(kStreamFailed, "Receiver experienced an error");
      break;
    default:
      Raise(kStreamFailed, "sent unknown ACK code");
  }
  return kClosing;
}

// The block is sent before its code is looked at, so the receiver also learns of a read error.
// After kLast the stream stays open until the receiver's closing ACK arrives.
int32_t DataStreamSend::SendNextBlock() {
  DataStreamData block;
  ReadBlock(*m_input, block, m_next);
  m_sender.SendWithReply(InboxSubject(), block);
  switch (block.m_code) {
    case DataStreamData::kMore:
      return kSending;
    case DataStreamData::kLast:
      return kLastSent;
    case DataStreamData::kReadError:
      // The error text travels in the data field, which may be filled to its last byte, so the
      // length is bounded by the field.
      Raise(kStreamFailed, std::string(block.m_data, strnlen(block.m_data, sizeof block.m_data)));
      return kClosing;
    default:
      Raise(kStreamFailed, "Unhandled/unknown DATA STREAM code");
      return kClosing;
  }
}

void DataStreamSend::onTimer(kx_stream_ns::QELmSession&, kx_stream_ns::QELmTimerHandle&) {
  if (m_state == kClosing || !DeadlinePassed()) return;
  Raise(kStreamTimedOut, "Timed out waiting for ACK");
  Close();
}

void DataStreamSend::Close() {
  // The state changes first, so that a callback entered from here on returns at its first test.
  m_state = kClosing;
  CloseEnd();
}

}  // namespace kx_datastream_ns
