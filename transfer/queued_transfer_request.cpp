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
  // A drain runs: a served operation's callbacks that ask for another round only mark it, and
  // the running drain loops, so that requests that fail at once never nest on the stack.
  bool draining = false;
  bool drainAgain = false;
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

// Takes the oldest request and serves it, or drops it (stale: `stale` set; unserved code: 0).
// The operation runs under the queue lock, which it may take again on this thread.
int DispatchOne(RequestQueue& q, bool& stale) {
  CriticalSectionLock lock(q.lock);
  if (q.entries.empty()) return 0;
  const QueuedTransferRequest entry = std::move(q.entries.front());
  q.entries.pop_front();
  if (Now() > entry.queuedAt + kQueuedRequestMaxAge) {
    stale = true;
    return 1;
  }
  const QueuedRequestOperation operation = OperationFor(q, entry.header.trnCode);
  if (!operation) return 0;
  operation(entry.header, entry.replySubject);
  return 1;
}

// Serves requests while the process-wide engine is idle and someone asked for another round:
// the caller, a stale entry, or a served operation whose transfer ended at once. Called from
// inside a drain (by such an operation's callbacks) it only asks the running drain to go on.
void Drain(RequestQueue& q) {
  {
    CriticalSectionLock lock(q.lock);
    if (q.draining) {
      q.drainAgain = true;
      return;
    }
    q.draining = true;
    q.drainAgain = true;
  }
  // Ends the drain however the loop leaves, an operation that throws included.
  struct EndDrain {
    RequestQueue& q;
    ~EndDrain() {
      CriticalSectionLock lock(q.lock);
      q.draining = false;
      q.drainAgain = false;
    }
  } end{q};
  for (;;) {
    {
      CriticalSectionLock lock(q.lock);
      if (!q.drainAgain || q.entries.empty() || !FTPIsIdle()) return;
      q.drainAgain = false;
    }
    bool stale = false;
    DispatchOne(q, stale);
    if (stale) {
      CriticalSectionLock lock(q.lock);
      q.drainAgain = true;
    }
  }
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
    lock.Unlock();
    // Answered, so that a requester's engine is free at once instead of waiting out its time-out.
    FTPRefuseRequest(*header, replySubject, kFtpRefused);
    return 0;
  }
  QueuedTransferRequest entry;
  entry.queuedAt = now;
  entry.header = *header;
  entry.flags = flags;
  entry.replySubject = std::move(replySubject);
  q.entries.push_back(std::move(entry));
  lock.Unlock();
  Drain(q);
  return 1;
}

int FTPProcessQueue() {
  RequestQueue& q = Queue();
  {
    CriticalSectionLock lock(q.lock);
    if (q.entries.empty()) return 0;
  }
  Drain(q);
  return 1;
}

int FTPDispatchQueuedRequest() {
  RequestQueue& q = Queue();
  bool stale = false;
  const int result = DispatchOne(q, stale);
  if (stale) FTPProcessQueue();
  return result;
}

}  // namespace kx_core_ns
