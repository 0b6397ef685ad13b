// The login requests taken off the receive thread: a fixed table of 100 slots (slot 0 unused)
// that parks a copy of each request with its reply inbox, and one detached "_LoginThread" per
// request that decides it through the login session and frees its slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"

namespace kx_core_ns {

inline constexpr unsigned kLoginRequestSlots = 100;

// Parks the request and starts its login thread; always 1. Invalid arguments are logged and
// dropped, and so (logged by AddRequest) is a request that finds every slot taken.
int ELHandleLoginRequest(kx_stream_ns::QELmSession session, Request* request,
                         const char* replyInbox);
// The slot number 1..99 holding a copy of the request, or 0 when all are taken.
unsigned AddRequest(const Request& request, kx_stream_ns::QELmSubject replySubject);
// Copies the slot's request and inbox; 0 for a slot number of 100 or more.
int GetRequest(unsigned slot, Request& request, std::string& replyInbox);
// Frees the slot (its request and password are dropped); numbers above 99 are ignored.
int ReleaseRequest(unsigned slot);
// Frees every slot.
void InitRequestSlots();
// The routine of one login thread.
uint32_t _LoginThread(void* slot);
// The number of slots taken (tests).
unsigned RequestsInProgress();
// Waits up to `bound` for the login threads under way to end, then answers at once the refusals
// they left to the timer; true when none is left. The stop calls it once the receive loop has
// returned (no thread starts after that), so that no login thread uses the login session, the
// account check or the tables while the process ends.
bool WaitForLoginThreads(std::chrono::milliseconds bound);

}  // namespace kx_core_ns
