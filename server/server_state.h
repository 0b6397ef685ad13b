// The process-wide state of the server core: the messaging session, the stop and ready flags,
// the start deadline, the switches read at start, the core's timers and what start-up
// completion fills in (status code, served exchanges, own inbox). Everything but the stop flag
// is touched only on the receive-loop thread ("MainThread").
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"

namespace kx_server_ns {

class Timeout;
class BCStatus;
class WatchDog;

// Server status codes of the status packet.
inline constexpr int32_t kStatusStarting = 18;
inline constexpr int32_t kStatusServing = 19;
// The risk server's code among the services.
inline constexpr uint32_t kRiskServerCode = 7;

struct ServerState {
  // The one session; every listener, timer and sender of the core is created on it.
  std::unique_ptr<kx_stream_ns::QELmSession> session;
  // Set by RequestStop (service control thread) and by a daemon turning to proxy mode.
  std::atomic<bool> stop{false};
  // While the daemon is away the watchdog does not run, so a stop request ends the receive loop
  // itself: `loopSession` is the session whose loop runs, under `loopLock`.
  std::atomic<bool> daemonAway{false};
  std::mutex loopLock;
  kx_stream_ns::QELmSession* loopSession = nullptr;
  // Seconds since 1970 on the server clock before which start-up does not complete.
  int64_t startDeadline = 0;
  bool ready = false;
  bool disableCofraxReceive = false;
  bool disableCofraxSend = false;
  int32_t daemonConfigPort = 10200;

  Timeout* trdLimitReqTimeout = nullptr;
  Timeout* trdLimitVmrTimeout = nullptr;
  BCStatus* statusBroadcast = nullptr;
  WatchDog* watchDog = nullptr;

  // Filled by start-up completion: 19 once serving, the served exchanges, the own inbox.
  int32_t statusCode = kStatusStarting;
  std::vector<int32_t> servedExchanges;
  std::optional<kx_stream_ns::QELmSubject> ownInbox;
  // 0 from the watchdog, 1 from a client's process-status request.
  int statusCallerKind = 0;
  // The next step of start-up completion; kCompletionDone once every step has run.
  int completionStep = 0;

  // The administration client whose change is in progress (or the peer copied from): its
  // address (network byte order).
  uint32_t limitTransferPartner = 0;
  // Per exchange: 1 once the local price server's product table was accepted.
  std::map<int32_t, int32_t> priceServerTableFlags;
  // Server-clock seconds of the last call-stack dump asked for by a client (0: none yet).
  int64_t lastRequestedDump = 0;
};

inline constexpr int kCompletionDone = -1;

ServerState& GetServerState();
// Back to the state of process start (tests).
void ResetServerState();

}  // namespace kx_server_ns
