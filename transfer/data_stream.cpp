// The shared parts of the stream ends: the clock and the messaging parts of an end.
#include "transfer/data_stream.h"

#include <atomic>
#include <ctime>

namespace kx_datastream_ns {

namespace {

class SystemDataStreamClock : public DataStreamClock {
 public:
  int64_t NowSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  uint32_t RealMs(uint32_t ms) override { return ms; }
};

SystemDataStreamClock g_systemClock;
std::atomic<DataStreamClock*> g_clock{nullptr};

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

}  // namespace kx_datastream_ns
