// The receiving end of a data stream.
#include "transfer/data_stream_receive.h"

#include <stdexcept>

#include "core/log/logger.h"
#include "stream/stream_exceptions.h"

namespace kx_datastream_ns {

using datastream_internal_ns::DataStreamAck;
using kx_stream_ns::KXMException;

bool DataStreamReceive::Start(kx_stream_ns::QELmSession& session, std::ostream& output,
                              IDataStream& owner) {
  m_owner = &owner;
  m_output = &output;
  m_expected = 0;
  if (FailOnException([&] {
        // Set before Open, since the timer created there tests the deadline. With the default
        // time-out of 10 s the first message has 15 s.
        RenewDeadline(m_timeout + 5);
        Open(session);
      })) {
    m_state = 2;
    return true;
  }
  Close();
  return false;
}

// onData renews the deadline from m_timeout after raising its event, so a value set inside OnEvent
// lasts past that message.
void DataStreamReceive::SetTimeout(int32_t seconds) {
  m_timeout = seconds;
  RenewDeadline(seconds);
}

bool DataStreamReceive::SendRequest(const std::string& subject, DataStreamSetupRequest& request) {
  try {
    if (!m_session || !m_inbox.Entry()) throw std::runtime_error("Listner does not exist");
    auto sender = m_session->CreateSender(subject);
    sender.SendWithReply(InboxSubject(), request);
    return true;
  } catch (const KXMException& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000843,
                                   "Failed to send request for sharedconfig, reason: %s",
                                   e.GetMessage().c_str());
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000844,
                                   "Failed to send request for sharedconfig, reason: %s", e.what());
  }
  Close();
  return false;
}

void DataStreamReceive::onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
                               kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
                               const kx_stream_ns::QELmInbox&) {
  // Messages that arrive before Start has finished or after Close are dropped.
  if (m_state != 2) return;
  // The first message with a reply subject fixes where acknowledgements go; it is bound before the
  // message is handled, because handling may acknowledge at once.
  if (!m_senderBound && reply && reply->GetSubject().IsSet()) {
    m_sender = *reply;
    m_senderBound = true;
  }
  bool end = true;
  // The text is adopted first so that the event carries it, and the acknowledgement goes out
  // before the event. When sending it throws, the planned event is skipped: a last block then
  // gives event 2 instead of event 1, and the end closes.
  const bool handled = FailOnException([&] {
    const ReceiveDecision d = ReceiveMessage(object, *m_output, m_expected);
    if (d.adoptSenderText) m_text = static_cast<DataStreamSetupResponse*>(object)->m_SenderText;
    if (d.ack) Acknowledge(d.ackCode, d.ackSeq);
    if (d.event >= 0) Raise(static_cast<uint32_t>(d.event), d.detail);
    end = d.end;
  });
  if (!handled || end) {
    Close();
    return;
  }
  RenewDeadline(m_timeout);
}

void DataStreamReceive::onTimer(kx_stream_ns::QELmSession&, kx_stream_ns::QELmTimerHandle&) {
  if (m_state != 2 || !DeadlinePassed()) return;
  if (m_senderBound) {
    // A notice that cannot be sent must not keep the owner from event 4 or the end from closing,
    // so its exceptions stop here.
    try {
      Acknowledge(DataStreamAck::kTimedOut, 0);
    } catch (const KXMException&) {  // the peer then ends by its own deadline
    } catch (const std::exception&) {
    }
  }
  Raise(kStreamTimedOut, "Timeout waiting for data");
  Close();
}

void DataStreamReceive::Acknowledge(int32_t code, uint32_t seq) {
  DataStreamAck ack(code, seq);
  m_sender.SendWithReply(InboxSubject(), ack);
}

void DataStreamReceive::Close() {
  // The state changes first so that callbacks arriving during the close return at once; the sender
  // is closed before CloseEnd because the owner may destroy this object inside that call.
  m_state = 1;
  m_sender.Close();
  CloseEnd();
}

}  // namespace kx_datastream_ns
