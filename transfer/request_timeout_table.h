// The process-wide table of pending requests, each watched by a one-shot time-out: a module
// registers a request (by the requestId of its Header) with a handler; unless cancelled in time,
// the slot's timer reports the request to the handler with the module's time-out code. 64 slots,
// fixed; a request that finds none is reported at once with KX_ERROR.
#pragma once

#include <cstdint>

#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "stream/header.h"

namespace kx_core_ns {

// (code, request id, exchange, text or null, context).
using RequestTimeoutHandler = void (*)(int32_t code, int32_t requestId, int32_t exchange,
                                       const char* text, int32_t context);

class KXTORequestTimer;

// Free when its request identifier (header.requestId) is 0 or negative, or it has no timer.
struct RequestTimeoutSlot {
  RequestTimeoutHandler handler = nullptr;
  int32_t context = 0;
  Header header;
  int32_t timeoutCode = 0;
  KXTORequestTimer* timer = nullptr;  // owned while it runs
};

inline constexpr int kRequestTimeoutSlots = 64;

// The timer of one slot; closing it deletes it.
class KXTORequestTimer : public kx_stream_ns::QELmTimerCallback {
 public:
  KXTORequestTimer(kx_stream_ns::QELmSession& session, int64_t intervalMs,
                   RequestTimeoutSlot* slot);
  // Reports the request to the slot's handler, frees the slot and closes this timer.
  void onTimer(kx_stream_ns::QELmSession& session, kx_stream_ns::QELmTimerHandle& handle) override;

 private:
  RequestTimeoutSlot* m_slot;
};

// Registers the request of `header` (copied) and starts its timer of intervalMs (on the
// transfer environment's clock). A negative request identifier is ignored.
void AddRequestTimeout(kx_stream_ns::QELmSession* session, const Header& header,
                       int32_t timeoutCode, int32_t intervalMs, RequestTimeoutHandler handler,
                       int32_t context);
// Stops the time-out of that request and frees its slot; nothing when none is pending. The
// session is not used.
void CancelRequestTimeout(kx_stream_ns::QELmSession* session, int32_t requestId);

}  // namespace kx_core_ns
