/*
 * Runs the server's status cycle in two halves joined by a timer. WatchDogTick, or a client's
 * request, leads to PublishStatus, which puts this server's own packets into the status table,
 * asks the local servers for theirs and arms the timer. BroadcastStatus is the second half: it
 * publishes the table, sweeps it and marks the timer expired. The halves share the server state,
 * where statusCallerKind tells the broadcast who started the cycle.
 */
#include "server/status_publisher.h"
#include "server/peer_table.h"

#include <arpa/inet.h>

#include <exception>

#include "core/host/kx_version.h"
#include "core/log/logger.h"
#include "core/sys/environment.h"
#include "messaging/api/qelm_sender.h"
#include "server/handler_support.h"
#include "server/module_calls.h"
#include "server/risk_file_unpack.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/service_entry.h"
#include "server/status_table.h"
#include "stream/carriers.h"
#include "stream/stream_exceptions.h"

namespace kx_server_ns {

using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_core_ns::SAR_StatusPKT;
using kx_core_ns::StatusPKT;

namespace {

// Gives an empty subject until the start-up completion has set ownInbox.
kx_stream_ns::QELmSubject StatusInbox() {
  const ServerState& state = GetServerState();
  return state.ownInbox ? *state.ownInbox : kx_stream_ns::QELmSubject();
}

// Wraps the packet as a one-element reply, so that it passes the same checks and refreshes its
// entry in the same way as a packet received from another server.
void AddOwnPacket(int32_t exchange, bool serving) {
  SAR_StatusPKT list(1);
  list.GetArray()[0] = BuildOwnStatusPacket(exchange, serving);
  Reply reply;
  reply.header.trnCode = KX_SRV_STAT_REPLY;
  reply.header.nElements = 1;
  reply.header.exchange = exchange;
  reply.SetPayload(&list, false);
  GetStatusTable().HandleStatusPackets(1, reply);
}

}  // namespace

StatusPKT BuildOwnStatusPacket(int32_t exchange, bool serving) {
  StatusPKT packet;
  packet.serverCode = kRiskServerCode;
  packet.pid = static_cast<uint32_t>(kx_coreutils_ns::GetProcessIdCached());
  // The address looked up once at start.
  packet.srvAddr.s_addr = module_calls::TLGetLocalAddress();
  packet.statusFlags = kStatusFlagRiskFileStream;
  // While serving, priority and load carry the product table's update counter and checksum for the
  // exchange. While starting, the exchange argument is ignored and fixed values are sent.
  if (serving) {
    packet.status = kStatusServing;
    packet.exchange = exchange;
    packet.updateCounter = static_cast<uint32_t>(module_calls::TLGetUpdateCounter());
    packet.priority = static_cast<uint32_t>(module_calls::PTGetUpdateCounter(exchange));
    packet.load = static_cast<uint32_t>(module_calls::PTGetChecksum(exchange));
    packet.seq = static_cast<uint32_t>(module_calls::CurrencyTableUpdateCount());
  } else {
    packet.status = kStatusStarting;
    packet.exchange = 0;
    packet.updateCounter = 1;
    packet.seq = 1;
    packet.cltAddr.s_addr = 1;
  }
  return packet;
}

Header BuildStatusHeader() {
  const ServerState& state = GetServerState();
  Header header;
  header.trnCode = KX_SRV_STAT_REPLY;
  (void)header.SetAttachment(kVersionAttachmentKey,
                             "VelmServVRMF=" + kx_core_ns::GetServerVersion().GetVersionString());
  // With an update counter of 7 this gives 7 while serving and 0 otherwise; disableCofraxSend then
  // replaces either with 1.
  header.trnNumber = state.statusCode == kStatusServing ? module_calls::ECGetUpdateCounter() : 0;
  // Never offer this server's configuration file as the newer one.
  if (state.disableCofraxSend) header.trnNumber = 1;
  return header;
}

void WatchDogTick() {
  ServerState& state = GetServerState();
  Logged(10136711, 10136712, [&] {
    // The return keeps a stopping server from completing its start-up or publishing once its
    // session has been stopped.
    if (state.stop.load(std::memory_order_acquire)) {
      module_calls::ShutdownLoginSession();
      if (state.session) state.session->Stop();
      return;
    }
    // Called for its effect, not its result: it may complete the start-up, so it comes before the
    // completionStep test, which can then pass in the same tick.
    CheckStartDelay();
    // Until the server is ready again nothing else runs: peers are not timed out meanwhile.
    if (!state.ready) return;
    // No status is published before start-up has completed.
    if (state.completionStep == kCompletionDone) PublishStatus(0);
    CheckPeerTimeouts();
    // A client's change that timed out ended without a word.
    ApplyKeptRiskFiles();
  });
}

void PublishStatus(int kind) {
  ServerState& state = GetServerState();
  if (!state.ready || !state.session || state.statusBroadcast == nullptr) return;
  BCStatus& broadcast = *state.statusBroadcast;
  // A cycle is already under way. The watchdog leaves it alone; a client's request restarts the
  // wait and sweeps the table first, so that ended processes and already collected process records
  // stay out of the coming broadcast.
  if (broadcast.IsRunning()) {
    if (kind == 0) return;
    broadcast.Restart();
    GetStatusTable().SweepAllExchanges();
  }
  state.statusCallerKind = kind;
  if (state.statusCode == kStatusServing) {
    for (int32_t exchange : state.servedExchanges) AddOwnPacket(exchange, true);
  } else {
    AddOwnPacket(0, false);
  }
  Header request;
  request.trnCode = KX_SRV_STAT_REQUEST;
  // The empty reply subject makes PublishToSubject name the server's own inbox, where the answers
  // are to arrive.
  PublishToSubject(request, *state.session, "_LOCAL.KXQEL.SrvSts", kx_stream_ns::QELmSubject());
  // Armed after the request has been sent, so the local servers have the whole interval to answer.
  broadcast.Arm();
}

void BroadcastStatus(BCStatus& timer) {
  ServerState& state = GetServerState();
  Header header = BuildStatusHeader();
  if (!state.ready || !state.session) return;
  kx_stream_ns::QELmSession& session = *state.session;
  // Publishing precedes the sweep because it lowers the generate counts by which the sweep
  // decides. The notice below has its own Logged block, so a failure here does not hold it back.
  Logged(10136706, 10136707, [&] {
    GetStatusTable().PublishProcessStatus(session, "KXQEL.SrvSts.", StatusInbox(), header, true);
    GetStatusTable().SweepAllExchanges();
  });
  Logged(10136708, 10136709, [&] {
    kx_stream_ns::QELmSender sender = session.CreateSender("_LOCAL.KXQEL.SS.FB.");
    sender.Send(header);
  });
  // Sent after the sweep, which empties the process records, so that records stored from the
  // answers are not wiped by it.
  if (state.statusCallerKind == 1) {
    header.trnCode = KX_PROC_NAME_REQUEST;
    PublishToSubject(header, session, "_LOCAL.KXQEL.VelmSrvr2Server", kx_stream_ns::QELmSubject());
  }
  timer.MarkExpired();
}

void PublishToSubject(kx_stream_ns::Streamable& message, kx_stream_ns::QELmSession& session,
                      const std::string& subject, const kx_stream_ns::QELmSubject& replySubject) {
  Logged(10136720, 10136721, [&] {
    kx_stream_ns::QELmSender sender = session.CreateSender(subject);
    sender.SendWithReply(replySubject.IsSet() ? replySubject : StatusInbox(), message);
  });
}

}  // namespace kx_server_ns
