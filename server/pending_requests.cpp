/*
 * Keeps the send time of each request in one mutex-guarded map and judges its age only at lookup.
 * No timer removes entries: an unanswered one stays until it is taken or everything is cleared.
 */
#include "server/pending_requests.h"

#include <map>
#include <mutex>
#include <utility>

#include "server/server_clock.h"

namespace kx_server_ns {

namespace {

std::mutex g_pendingLock;
// (kind, peer) -> server-clock seconds at which the request was sent.
std::map<std::pair<PendingRequest, uint32_t>, int64_t>& Pending() {
  // Not freed, so the map stays usable while static objects are destroyed at exit.
  static auto* pending = new std::map<std::pair<PendingRequest, uint32_t>, int64_t>;
  return *pending;
}

}  // namespace

void NotePendingRequest(PendingRequest kind, uint32_t peer) {
  std::lock_guard<std::mutex> lock(g_pendingLock);
  // Noting the same pair again overwrites the time and restarts its 30 s.
  Pending()[{kind, peer}] = GetServerClock().NowSeconds();
}

bool TakePendingRequest(PendingRequest kind, uint32_t peer) {
  std::lock_guard<std::mutex> lock(g_pendingLock);
  const auto it = Pending().find({kind, peer});
  if (it == Pending().end()) return false;
  const bool fresh = GetServerClock().NowSeconds() - it->second <= kPendingRequestSeconds;
  // Erased even when stale: a request sent at 100 is fresh through 130; at 131 it goes and the
  // result is false.
  Pending().erase(it);
  return fresh;
}

bool IsRequestPending(PendingRequest kind, uint32_t peer) {
  std::lock_guard<std::mutex> lock(g_pendingLock);
  const auto it = Pending().find({kind, peer});
  return it != Pending().end() &&
         GetServerClock().NowSeconds() - it->second <= kPendingRequestSeconds;
}

void ClearPendingRequests() {
  std::lock_guard<std::mutex> lock(g_pendingLock);
  Pending().clear();
}

}  // namespace kx_server_ns
