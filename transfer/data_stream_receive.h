// The receiving end of a data stream: asks a peer for a stream, writes the blocks it gets into an
// output stream and acknowledges each one. It runs on the session's receive thread, with an inbox
// of its own and a repeating 2000 ms timer that tests its deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "messages/server/data_stream_messages.h"
#include "transfer/data_stream.h"

namespace kx_datastream_ns {

class DataStreamReceive : public DataStreamEnd {
 public:
  // Creates the inbox and the timer; the first message must come within the time-out and 5 s.
  // A failure raises event 2 and closes; false then. Neither stream nor owner is owned.
  bool Start(kx_stream_ns::QELmSession& session, std::ostream& output, IDataStream& owner);
  // Sets the time-out and the deadline to now plus `seconds`; also from inside OnEvent.
  void SetTimeout(int32_t seconds);
  // Sends the request to the peer's subject with the inbox as reply subject. A failure is logged
  // and closes the end (no event 2); false then.
  bool SendRequest(const std::string& subject, DataStreamSetupRequest& request);

  void onData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox& handle) override;
  void onTimer(kx_stream_ns::QELmSession& session, kx_stream_ns::QELmTimerHandle& handle) override;

 private:
  void Acknowledge(int32_t code, uint32_t seq);
  // The sender is closed too; the last thing a caller does (see CloseEnd).
  void Close();

  kx_stream_ns::QELmSender m_sender;  // the sending end's inbox, once a message named it
  bool m_senderBound = false;
  std::ostream* m_output = nullptr;
  std::atomic<int32_t> m_state{0};  // 2 while the stream runs, 1 once it has ended
  uint32_t m_expected = 0;
};

}  // namespace kx_datastream_ns
