// The leading edges of a process's multicast streams, announced in source path messages (SPM)
// where the process sends by itself, so that another host sees the loss of a stream's last
// messages before anything the process sends after them on another stream (a validation sent to
// an inbox after a change). Where the daemon sends a process's messages (forwarding), it announces
// the edges itself.
//
// The invariant: before a message of one stream leaves the process, every other stream whose
// messages left before it has had its last packet, and then that packet's edge, go out first, and
// the edge is sent again right before that message unless it went right before it already.
// Messages leave by one of three routes: the offload thread, the publishing thread itself, or the
// daemon (while a stream is not resolved yet, and for good where direct sending is off).
// - A sending thread (the offload thread, or a publishing thread that sends itself) announces the
//   edge of the stream it sent on last before it sends on another stream, and after a burst (the
//   offload thread when its queue runs empty, a publishing thread after each message) keeps that
//   edge for the routes that may send next. No packet goes out for a burst alone: a stream that
//   others do not follow costs nothing.
// - A hand-over by one route first waits until the other routes are empty (the offload thread has
//   sent everything it was given and kept its edge, the daemon has taken every forwarded message),
//   then announces the edges the other routes kept and the forwarded streams' edges. The check is
//   on what the routes hold, not on which thread used them, so it holds across threads.
// The wait is bounded (1 s, none while the daemon is away); past it the message goes anyway: an
// edge then comes late, which a receiver takes for a loss (failing closed) rather than missing
// one. Edges kept are at most kKeptEdges (the oldest gives way: a later message of its own stream
// shows its losses, but another route's does not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/sys/net_address.h"

namespace kxm::pgm {

class cPGMPublisher;
class cPGMSender;

// How a message leaves the process.
enum class PGMRoute : int { kDaemon = 0, kOffload = 1, kCaller = 2 };

constexpr size_t kKeptEdges = 64;

// Send step, on the thread that writes the packets. Before a message of `identity`: announces
// the edge of the stream this thread sent on last, when that is another one.
void AnnounceBeforeSend(const PGMStreamIdentity& identity);
// After a message: its stream, last sequence number, trailing edge, group and sender.
void RecordSent(const PGMStreamIdentity& identity, uint32_t lead, uint32_t trail,
                const kxm::net::Address& destination, const std::shared_ptr<cPGMSender>& sender);
// The end of a burst on `route`: keeps the edge this thread recorded last for the hand-overs by
// other routes.
void KeepEdge(PGMRoute route);

// Hand-over, on the publishing thread, for a publisher that may send by itself: a message of
// `stream` (null while the stream is not resolved) is about to leave by `route`. Returns at once
// while the other routes hold nothing (for the offload route: one atomic load). An edge kept of
// the message's own stream is not repeated: the message's sequence numbers show what it names.
void BeforeHandOver(PGMRoute route, const PGMStreamIdentity* stream);
// A message of `publisher` is about to go to the daemon; its last packet is numbered `lead`.
void RecordForwarded(cPGMPublisher* publisher, uint32_t lead, uint32_t trail);
// The publisher is going: it is no longer looked at (a forwarded edge it leaves is the daemon's
// to announce, before the next forwarded message of another stream).
void ForgetPublisher(cPGMPublisher* publisher);

// Turns the announcements off (measurements of the publish path without them) or back on.
void SetStreamTails(bool on);

}  // namespace kxm::pgm
