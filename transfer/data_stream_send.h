// The sending end of a data stream: answers a received set-up request and sends the blocks of an
// input stream, one at a time, each after the acknowledgement of the one before. It runs on the
// session's receive thread, with an inbox of its own and a repeating 2000 ms timer that tests
// its deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <string>

#include "messages/server/data_stream_messages.h"
#include "transfer/data_stream.h"

namespace kx_datastream_ns {

class DataStreamSend : public DataStreamEnd {
 public:
  // Answers the request without starting a stream (a refusal: code 1 or 2 with the reason);
  // false when it could not be sent. Logs nothing.
  static bool SendSetupResponse(const DataStreamRequestContext& context, int32_t code,
                                const char* msg = nullptr);

  // Accepts the request (code 0), raises event 0 and sends the first block. A failure raises
  // event 2 and closes; false then. Neither stream nor owner is owned.
  bool Start(std::istream& input, IDataStream& owner, const DataStreamRequestContext& context);

  void onData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox& handle) override;
  void onTimer(kx_stream_ns::QELmSession& session, kx_stream_ns::QELmTimerHandle& handle) override;

 private:
  static constexpr int32_t kClosing = 1, kSending = 2, kLastSent = 3;

  // The state that follows one message.
  int32_t Handle(kx_stream_ns::Streamable* object);
  // Reads and sends the next block; the state that follows it.
  int32_t SendNextBlock();
  // The last thing a caller does (see CloseEnd).
  void Close();

  std::istream* m_input = nullptr;
  kx_stream_ns::QELmSender m_sender;  // the requester's inbox
  std::atomic<int32_t> m_state{0};
  uint32_t m_next = 0;
};

}  // namespace kx_datastream_ns
