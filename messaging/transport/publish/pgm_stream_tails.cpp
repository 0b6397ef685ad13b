// Stream edges announced by a process that sends by itself: per sending thread, and at the
// hand-overs that follow another route's messages.
#include "messaging/transport/publish/pgm_stream_tails.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/publish/pgm_publisher.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/publish/pgm_sender.h"
#include "messaging/transport/publish/pgm_sender_collection.h"

namespace kxm::pgm {

namespace {

// How long a hand-over waits for the other routes to empty.
constexpr auto kDrainWait = std::chrono::seconds(1);

std::atomic<bool> g_on{true};

// A stream's edge as its last message left. The sender is held so that the announcement can go
// after the publisher has gone.
struct StreamEdge {
  PGMStreamIdentity identity;
  uint32_t lead = 0, trail = 0;
  kxm::net::Address destination;
  std::shared_ptr<cPGMSender> sender;
};

bool SameStream(const PGMStreamIdentity& a, const PGMStreamIdentity& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void Announce(cPGMSender& sender, const PGMStreamIdentity& identity, uint32_t lead, uint32_t trail,
              const kxm::net::Address& destination) {
  uint8_t packet[spm::kSize];
  // The edge doubles as the announcement's own number: it rises with the stream.
  WritePGMSpm(packet, identity, lead, trail, lead, sender.Interface().HostAddress());
  (void)sender.SendRaw(packet, sizeof packet, destination);
}

void Announce(const StreamEdge& edge) {
  if (edge.sender) Announce(*edge.sender, edge.identity, edge.lead, edge.trail, edge.destination);
}

// The stream this thread sent on last, while no other followed it; and whether it sent on it
// since its edge was last kept.
struct ThreadTail {
  StreamEdge edge;
  bool last = false;
  bool unkept = false;
};
thread_local ThreadTail t_tail;

// What the routes hold for the hand-overs by other routes: the edges kept after bursts, with the
// route that sent them, and the streams forwarded through the daemon since a direct
// hand-over, with their edges (at most one entry per publisher; entries are made before the
// message goes to the daemon, so that whatever follows it in the process finds them).
struct KeptEdge {
  PGMRoute route;
  StreamEdge edge;
};
struct Forwarded {
  cPGMPublisher* publisher;
  uint32_t lead, trail;
};
constexpr uint32_t kForwardsHeld = 1, kOffloadEdges = 2, kCallerEdges = 4;
struct Routes {
  std::atomic<uint32_t> held{0};  // the bits above
  // The offload thread takes this one as its burst ends, so nobody holds it while waiting.
  std::mutex edgesLock;
  std::vector<KeptEdge> edges;
  // Held while a hand-over waits for the daemon to take the forwarded messages, so that the
  // publishers listed stay until it is done.
  std::mutex forwardsLock;
  std::vector<Forwarded> forwarded;

  void Held(uint32_t bits, uint32_t set) {
    uint32_t now = held.load(std::memory_order_relaxed);
    while (!held.compare_exchange_weak(now, (now & ~bits) | set, std::memory_order_acq_rel)) {
    }
  }
  // Under edgesLock.
  void EdgesChanged() {
    uint32_t bits = 0;
    for (const KeptEdge& k : edges)
      bits |= k.route == PGMRoute::kOffload ? kOffloadEdges : kCallerEdges;
    Held(kOffloadEdges | kCallerEdges, bits);
  }
  // Under forwardsLock.
  void ForwardsChanged() { Held(kForwardsHeld, forwarded.empty() ? 0 : kForwardsHeld); }
};
Routes& TheRoutes() {
  static auto* routes = new Routes();  // used by publishers destroyed at exit
  return *routes;
}

bool OffloadIdle() {
  cPGMPublisherManager* manager = cPGMPublisherManager::Instance();
  return manager == nullptr || manager->OffloadIdle();
}

// Waits (until the deadline, or while the daemon is away) for `done`.
template <class Done>
bool WaitFor(Done&& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline || !IsDaemonConnected()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The held bits a hand-over by `route` must see emptied first.
uint32_t HeldBefore(PGMRoute route) {
  switch (route) {
    case PGMRoute::kOffload:
      return kForwardsHeld | kCallerEdges;  // the offload thread orders its own streams
    case PGMRoute::kDaemon:
      return kOffloadEdges | kCallerEdges;  // the daemon keeps the forwarded messages in order
    case PGMRoute::kCaller:
      break;
  }
  return kForwardsHeld | kOffloadEdges | kCallerEdges;
}

}  // namespace

void SetStreamTails(bool on) { g_on.store(on, std::memory_order_release); }

void AnnounceBeforeSend(const PGMStreamIdentity& identity) {
  if (!t_tail.last || SameStream(t_tail.edge.identity, identity)) return;
  t_tail.last = false;
  t_tail.unkept = false;
  Announce(t_tail.edge);
}

void RecordSent(const PGMStreamIdentity& identity, uint32_t lead, uint32_t trail,
                const kxm::net::Address& destination, const std::shared_ptr<cPGMSender>& sender) {
  if (!g_on.load(std::memory_order_relaxed)) {
    t_tail.last = t_tail.unkept = false;
    return;
  }
  StreamEdge& edge = t_tail.edge;
  edge.identity = identity;
  edge.lead = lead;
  edge.trail = trail;
  edge.destination = destination;
  if (edge.sender != sender) edge.sender = sender;
  t_tail.last = true;
  t_tail.unkept = true;
}

void KeepEdge(PGMRoute route) {
  if (!t_tail.unkept || !g_on.load(std::memory_order_relaxed)) return;
  t_tail.unkept = false;
  Routes& routes = TheRoutes();
  std::lock_guard<std::mutex> hold(routes.edgesLock);
  auto same = std::find_if(routes.edges.begin(), routes.edges.end(), [&](const KeptEdge& k) {
    return SameStream(k.edge.identity, t_tail.edge.identity);
  });
  if (same != routes.edges.end()) {
    *same = {route, t_tail.edge};
  } else {
    if (routes.edges.size() >= kKeptEdges) routes.edges.erase(routes.edges.begin());
    routes.edges.push_back({route, t_tail.edge});
  }
  routes.EdgesChanged();
}

void BeforeHandOver(PGMRoute route, const PGMStreamIdentity* stream) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  Routes& routes = TheRoutes();
  const uint32_t before = HeldBefore(route);
  // The offload thread never waits for itself (it holds a batch open while it sends).
  const bool offloadFirst = route != PGMRoute::kOffload && cPacketBatch::Current() == nullptr;
  if ((routes.held.load(std::memory_order_acquire) & before) == 0 &&
      !(offloadFirst && !OffloadIdle()))
    return;
  const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  // The offload thread keeps its last stream's edge as its burst ends: once it is idle, that
  // edge is among the kept ones.
  if (offloadFirst) (void)WaitFor(OffloadIdle, deadline);
  std::vector<KeptEdge> repeat;
  {
    std::lock_guard<std::mutex> hold(routes.edgesLock);
    std::erase_if(routes.edges, [&](KeptEdge& k) {
      if (!(before & (k.route == PGMRoute::kOffload ? kOffloadEdges : kCallerEdges))) return false;
      if (stream == nullptr || !SameStream(k.edge.identity, *stream))
        repeat.push_back(std::move(k));
      return true;
    });
    routes.EdgesChanged();
  }
  for (const KeptEdge& k : repeat) Announce(k.edge);
  if (!(before & kForwardsHeld)) return;
  std::lock_guard<std::mutex> hold(routes.forwardsLock);
  std::vector<Forwarded> forwarded;
  forwarded.swap(routes.forwarded);
  routes.ForwardsChanged();
  for (const Forwarded& f : forwarded) {
    PGMStreamIdentity identity;
    kxm::net::Address group, iface;
    bool known = false;
    if (!WaitFor([&] { return f.publisher->ForwardsTakenOver(identity, group, iface, known); },
                 deadline) ||
        !known || (stream != nullptr && SameStream(identity, *stream)))
      continue;
    if (cPGMSenderManager* senders = cPGMSenderManager::Instance())
      if (const std::shared_ptr<cPGMSender> sender = senders->GetSender(iface))
        Announce(*sender, identity, f.lead, f.trail, group);
  }
}

void RecordForwarded(cPGMPublisher* publisher, uint32_t lead, uint32_t trail) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  Routes& routes = TheRoutes();
  std::lock_guard<std::mutex> hold(routes.forwardsLock);
  auto found = std::find_if(routes.forwarded.begin(), routes.forwarded.end(),
                            [&](const Forwarded& f) { return f.publisher == publisher; });
  if (found == routes.forwarded.end())
    routes.forwarded.push_back({publisher, lead, trail});
  else
    *found = {publisher, lead, trail};
  routes.ForwardsChanged();
}

void ForgetPublisher(cPGMPublisher* publisher) {
  Routes& routes = TheRoutes();
  std::lock_guard<std::mutex> hold(routes.forwardsLock);
  std::erase_if(routes.forwarded, [&](const Forwarded& f) { return f.publisher == publisher; });
  routes.ForwardsChanged();
}

}  // namespace kxm::pgm
