// What both ends of a data stream share: the owner interface, the clock of their deadlines and
// the messaging parts of an end (inbox, timer, events, close).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_callback.h"
#include "stream/stream_exceptions.h"
#include "stream/streamable.h"
#include "transfer/data_stream_blocks.h"

namespace kx_datastream_ns {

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
  // Set by the starting thread, read by the timer on the receive thread.
  std::atomic<int64_t> m_deadline{0};
  std::atomic<int32_t> m_timeout{10};  // seconds
};

}  // namespace kx_datastream_ns
