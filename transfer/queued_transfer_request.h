// The queue of requests that start a transfer on the process-wide engine, which carries one
// transfer at a time: kept first in, first out and served, oldest first, whenever the engine is
// idle at a FTPQueueRequest or FTPProcessQueue. A request that waited more than 30 s is dropped
// silently when its turn comes. All calls come from the receive-loop thread; the queue's lock is
// recursive, so a served operation may queue or process again; the queue is drained in a loop,
// so an operation whose transfer fails at once and asks for the next request does not nest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/api/qelm_subject.h"
#include "stream/header.h"

namespace kx_core_ns {

struct QueuedTransferRequest {
  int32_t queuedAt = 0;  // seconds since 1970
  Header header;
  int32_t flags = 0;  // kept with the entry, not otherwise used
  kx_stream_ns::QELmSubject replySubject;
};

// Seconds a request may wait and still be served.
inline constexpr int32_t kQueuedRequestMaxAge = 30;
// The most requests that wait at once. A full queue first drops its stale requests; a request
// that still finds it full is refused (0) and answered KX_FTP_FAILED with kFtpRefused, with a log
// line at most once a minute that counts the refusals not logged.
inline constexpr size_t kMaxQueuedRequests = 1024;

// The operation that serves a queued request: its header and the subject the answer goes to.
using QueuedRequestOperation = void (*)(const Header& header,
                                        const kx_stream_ns::QELmSubject& replySubject);

// 0 when a request with the same code and reply subject waits already or the queue is full
// (nothing changes), 1 when queued (and served at once when it is the oldest and the engine is
// idle).
int FTPQueueRequest(const Header* header, kx_stream_ns::QELmSubject replySubject, int32_t flags);
// 0 for an empty queue, else 1 (whether or not a request was served).
int FTPProcessQueue();
// Takes the oldest request: serves it, or drops it when stale (then tries the next) or when its
// code is not served. 1 when served or dropped as stale, 0 otherwise.
int FTPDispatchQueuedRequest();

// The served codes are KX_PRODTBL_LOADREQ, KX_PRODTBL_LOADREQ_FTP, KX_PRODTBL_LOADREQ_FTP_BINARY
// (the product-table module's accept), KX_LOAD_EXCHCFG and KX_UPDATE_EXCHCFG (the configuration
// exchange). Their owners install the operation here at start-up; false for any other code.
// A served code without an operation is dropped like an unserved one.
bool FTPSetQueuedRequestOperation(int32_t trnCode, QueuedRequestOperation operation);

}  // namespace kx_core_ns
