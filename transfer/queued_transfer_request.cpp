#include "transfer/queued_transfer_request.h"

#include <array>
#include <deque>
#include <utility>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"
#include "stream/trn_code_values.h"
#include "transfer/kxftp_ex.h"
#include "transfer/transfer_environment.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
namespace codes = kx_stream_ns;

struct ServedCode {
  int32_t trnCode;
  QueuedRequestOperation operation;
};

// The process-wide queue with its lock and table of served codes.
struct RequestQueue {
  kx_coreutils_ns::KXCriticalSection lock{3000};
  std::deque<QueuedTransferRequest> entries;
  // Refusals of a full queue: when the last was logged and how many were not since.
  int64_t refusalLoggedAt = 0;
  uint32_t refusalsNotLogged = 0;
  std::array<ServedCode, 5> served{{{codes::KX_PRODTBL_LOADREQ, nullptr},
                                    {codes::KX_PRODTBL_LOADREQ_FTP, nullptr},
                                    {codes::KX_PRODTBL_LOADREQ_FTP_BINARY, nullptr},
                                    {codes::KX_LOAD_EXCHCFG, nullptr},
                                    {codes::KX_UPDATE_EXCHCFG, nullptr}}};
};

RequestQueue& Queue() {
  static RequestQueue queue;
  return queue;
}

QueuedRequestOperation OperationFor(RequestQueue& q, int32_t trnCode) {
  for (const ServedCode& s : q.served)
    if (s.trnCode == trnCode) return s.operation;
  return nullptr;
}

int32_t Now() { return static_cast<int32_t>(GetTransferEnvironment().NowSeconds()); }

// Seconds between two log lines about a full queue.
constexpr int32_t kRefusalLogInterval = 60;

// Makes room in a full queue by dropping the requests that would be dropped as stale when their
// turn came; true when there is room.
bool MakeRoom(RequestQueue& q, int32_t now) {
  if (q.entries.size() < kMaxQueuedRequests) return true;
  std::erase_if(q.entries, [now](const QueuedTransferRequest& e) {
    return now > e.queuedAt + kQueuedRequestMaxAge;
  });
  if (q.entries.size() < kMaxQueuedRequests) {
    q.entries.shrink_to_fit();
    return true;
  }
  return false;
}

void LogRefusal(RequestQueue& q, const Header& header, int32_t now) {
  if (q.refusalLoggedAt != 0 && now < q.refusalLoggedAt + kRefusalLogInterval) {
    ++q.refusalsNotLogged;
    return;
  }
  kx_log::GetDefaultLogger().Log(
      kx_log::kSeverityWarning, 10001005,
      "Transfer request queue full (%zu waiting): request %d refused, %u more refused since the "
      "last notice",
      q.entries.size(), header.trnCode, q.refusalsNotLogged);
  q.refusalLoggedAt = now;
  q.refusalsNotLogged = 0;
}

}  // namespace

bool FTPSetQueuedRequestOperation(int32_t trnCode, QueuedRequestOperation operation) {
  RequestQueue& q = Queue();
  CriticalSectionLock lock(q.lock);
  for (ServedCode& s : q.served) {
    if (s.trnCode != trnCode) continue;
    s.operation = operation;
    return true;
  }
  return false;
}

int FTPQueueRequest(const Header* header, kx_stream_ns::QELmSubject replySubject, int32_t flags) {
  if (!header) return 0;
  RequestQueue& q = Queue();
  CriticalSectionLock lock(q.lock);
  const std::string subject = replySubject.ToString();
  for (const QueuedTransferRequest& e : q.entries) {
    if (e.header.trnCode == header->trnCode && e.replySubject.ToString() == subject) return 0;
  }
  const int32_t now = Now();
  if (!MakeRoom(q, now)) {
    LogRefusal(q, *header, now);
    return 0;
  }
  QueuedTransferRequest entry;
  entry.queuedAt = now;
  entry.header = *header;
  entry.flags = flags;
  entry.replySubject = std::move(replySubject);
  q.entries.push_back(std::move(entry));
  const bool serve = FTPIsIdle() && !q.entries.empty();
  lock.Unlock();
  if (serve) FTPDispatchQueuedRequest();
  return 1;
}

int FTPProcessQueue() {
  RequestQueue& q = Queue();
  CriticalSectionLock lock(q.lock);
  if (q.entries.empty()) return 0;
  const bool serve = FTPIsIdle();
  lock.Unlock();
  if (serve) FTPDispatchQueuedRequest();
  return 1;
}

int FTPDispatchQueuedRequest() {
  RequestQueue& q = Queue();
  CriticalSectionLock lock(q.lock);
  if (q.entries.empty()) return 0;
  const QueuedTransferRequest entry = std::move(q.entries.front());
  q.entries.pop_front();
  if (Now() > entry.queuedAt + kQueuedRequestMaxAge) {
    lock.Unlock();
    FTPProcessQueue();
    return 1;
  }
  const QueuedRequestOperation operation = OperationFor(q, entry.header.trnCode);
  if (!operation) return 0;
  // Served under the lock, which the operation may take again on this thread.
  operation(entry.header, entry.replySubject);
  return 1;
}

}  // namespace kx_core_ns
