// Trader-limit transactions between peers: answering a peer's requests for the trader list and
// for one trader's limits, and applying a peer's answers trader after trader until this
// server's risk data equals the peer's. Two request time-outs (ServerState) keep transfers from
// overlapping. Receive-loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/streamable.h"

namespace kx_server_ns {

inline constexpr const char* kPeerLimitSubject = "KXQEL.VS.VS.0";
inline constexpr const char* kLocalServersSubject = "_LOCAL.KXQEL.VelmSrvr2Server";
// The text of a trader-limit request: the trader key.
inline constexpr uint32_t kTraderKeyTextSize = 64;

// The single entry for the trader-limit codes and classes received from peers and clients.
// Answers go to the reply subject (empty when the message came without one).
void HandleTraderLimitReply(kx_stream_ns::QELmSession& session, kx_stream_ns::Streamable& message,
                            const kx_stream_ns::QELmSubject& replySubject);
// Sends a request with the code (18371: all traders) to the peer; 0 while not ready, else 1.
int RequestAllTraders(const std::string& peerSubject, uint32_t peerAddress, int32_t trnCode);
// Asks every peer for the first (0) or next (1) trader's limits; 0 when no trader is left.
int RequestNextTraderLimits(int next);

// True while a fetch from a peer or a client's change runs.
bool LimitTransferInProgress();
// True while a client's change runs (from its start to its trader's end or its time-out).
bool ClientChangeInProgress();
// Ends a fetch: cancels its time-out and closes the audit entry the fetch opened.
void EndLimitFetch();
// Closes the fetch's audit entry when its time-out has run out (watchdog).
void CheckLimitFetchEnded();
// Back to the state of process start (tests).
void ResetTraderLimitPeers();

}  // namespace kx_server_ns
