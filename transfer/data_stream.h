// What both ends of a data stream share: the owner interface and its events, the clock of their
// deadlines, how the sending end reads a block and how the receiving end answers a message.
// The answer is a plain function of the message, the output and the expected block number, so
// that it can be exercised without messaging.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_callback.h"
#include "stream/stream_exceptions.h"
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

// The owner of a stream end. Both texts are valid only during the call.
class IDataStream {
 public:
  virtual ~IDataStream() = default;
  virtual void OnEvent(uint32_t event, const char* text, const char* detail) = 0;
};

// The clock of the stream ends: deadlines are whole seconds of it, and their timers run for the
// real length it gives an interval. The server core installs its own; tests move it.
class DataStreamClock {
 public:
  virtual ~DataStreamClock() = default;
  virtual int64_t NowSeconds() = 0;
  virtual uint32_t RealMs(uint32_t ms) = 0;
};
DataStreamClock& GetDataStreamClock();
// Installs a clock (not owned; it must outlive its use); null restores the system clock.
void SetDataStreamClock(DataStreamClock* clock);

// What both ends hold: the owner and the other end's text they report with, the session, the
// inbox, and the deadline their repeating timer tests.
class DataStreamEnd : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  static constexpr uint32_t kTimerMs = 2000;

  DataStreamEnd() = default;
  DataStreamEnd(const DataStreamEnd&) = delete;
  DataStreamEnd& operator=(const DataStreamEnd&) = delete;

  // Raises event 5: the messaging layer closed the end.
  void onClose() override;

 protected:
  void Raise(uint32_t event, const std::string& detail);
  // Runs `step`; an exception it throws raises event 2 with its text and gives false.
  template <typename F>
  bool FailOnException(F&& step) {
    try {
      step();
      return true;
    } catch (const kx_stream_ns::KXMException& e) {
      Raise(kStreamFailed, e.GetMessage());
    } catch (const std::exception& e) {
      Raise(kStreamFailed, e.what());
    }
    return false;
  }
  // Creates the inbox and the repeating timer on the end's copy of `session`.
  void Open(const kx_stream_ns::QELmSession& session);
  kx_stream_ns::QELmSubject InboxSubject() const;
  void RenewDeadline(int32_t seconds);
  bool DeadlinePassed() const;
  // Event 3, then the timer and the inbox are released and onClose follows. The last thing a
  // caller does: the owner may destroy the end on event 5.
  void CloseEnd();

  IDataStream* m_owner = nullptr;
  std::string m_text;  // the other end's text
  std::optional<kx_stream_ns::QELmSession> m_session;
  kx_stream_ns::QELmInbox m_inbox;
  int64_t m_deadline = 0;
  int32_t m_timeout = 10;  // seconds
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
