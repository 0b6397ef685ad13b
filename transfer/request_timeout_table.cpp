/*
 * Keeps pending requests in one fixed array of slots and pairs each with a one-shot timer that
 * points back at its slot. AddRequestTimeout copies the request into the first free slot and
 * starts the timer; after that either CancelRequestTimeout or the timer's own onTimer ends the
 * entry. Both clear the request identifier and the timer pointer, the two fields IsFree reads, so
 * the other fields keep old values until the slot is reused.
 */
#include "transfer/request_timeout_table.h"

#include <cstdio>

#include "core/log/log_message_stream.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"
#include "transfer/transfer_environment.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;

struct RequestTimeoutTable {
  kx_coreutils_ns::KXCriticalSection lock{3000};
  RequestTimeoutSlot slots[kRequestTimeoutSlots];
};

RequestTimeoutTable& Table() {
  static RequestTimeoutTable table;
  return table;
}

bool IsFree(const RequestTimeoutSlot& slot) {
  return slot.header.requestId <= 0 || slot.timer == nullptr;
}

}  // namespace

KXTORequestTimer::KXTORequestTimer(kx_stream_ns::QELmSession& session, int64_t intervalMs,
                                   RequestTimeoutSlot* slot)
    : QELmTimerCallback(session, intervalMs < 0 ? 0 : intervalMs, false, true), m_slot(slot) {}

void KXTORequestTimer::onTimer(kx_stream_ns::QELmSession& /*session*/,
                               kx_stream_ns::QELmTimerHandle& /*handle*/) {
  RequestTimeoutSlot& slot = *m_slot;
  const Header& h = slot.header;
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10001204,
                                 "RequestTimeoutTCB: Timer fired! exch %d reqId %d trnCode %d",
                                 h.exchange, h.requestId, h.trnCode);
  // The slot still counts as taken while the handler runs, so a request the handler registers goes
  // into another slot unless it cancels this one first.
  if (slot.handler) slot.handler(slot.timeoutCode, h.requestId, h.exchange, nullptr, slot.context);
  // The handler may have cancelled or replaced this slot's request; only our own is freed.
  if (slot.timer == this) {
    slot.header.requestId = 0;
    slot.timer = nullptr;
  }
  Close();
}

void AddRequestTimeout(kx_stream_ns::QELmSession* session, const Header& header,
                       int32_t timeoutCode, int32_t intervalMs, RequestTimeoutHandler handler,
                       int32_t context) {
  if (header.requestId < 0) return;
  RequestTimeoutTable& table = Table();
  CriticalSectionLock lock(table.lock);
  for (RequestTimeoutSlot& slot : table.slots) {
    if (!IsFree(slot)) continue;
    slot.header = header;
    slot.handler = handler;
    slot.context = context;
    slot.timeoutCode = timeoutCode;
    slot.timer = nullptr;
    if (!session) return;
    // A negative interval becomes 0 before the cast; -1 cast directly would turn into 4294967295
    // ms, a wait of almost 50 days.
    const uint32_t realMs =
        GetTransferEnvironment().TimerMs(static_cast<uint32_t>(intervalMs < 0 ? 0 : intervalMs));
    try {
      slot.timer = new KXTORequestTimer(*session, realMs, &slot);
    } catch (const kx_stream_ns::KXMException& e) {
      kx_log::LogExceptionText(e.GetMessage());
    }
    return;
  }
  // Reached when no slot is free. The handler then runs before this function returns, and its text
  // lies in a local buffer, so it must copy what it wants to keep.
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10001203, "Request list overflow [%d]",
                                 header.requestId);
  char text[64];
  std::snprintf(text, sizeof text, "Request queue overflow at id %d.", header.requestId);
  if (handler) handler(kx_stream_ns::KX_ERROR, header.requestId, header.exchange, text, context);
}

void CancelRequestTimeout(kx_stream_ns::QELmSession* /*session*/, int32_t requestId) {
  if (requestId < 0) return;
  RequestTimeoutTable& table = Table();
  CriticalSectionLock lock(table.lock);
  for (RequestTimeoutSlot& slot : table.slots) {
    if (slot.header.requestId != requestId || !slot.timer) continue;
    KXTORequestTimer* timer = slot.timer;
    // The slot is emptied through a local copy of the pointer before Close, which deletes the
    // timer, so the table never holds a dangling pointer.
    slot.timer = nullptr;
    slot.header.requestId = 0;
    timer->Close();
    return;
  }
}

}  // namespace kx_core_ns
