// The client end of the limit protocol: a listener and functions with which a process that is a
// client of the risk server keeps a local copy of trader limits. It loads single traders' limits
// from the local risk server one after another (a load queue whose head is the load in progress,
// each request watched by a 30 s time-out), applies the trains that answer, reloads the traders
// in use when the server reports them updated, and uploads changed limits and start-of-day
// positions trader by trader. The risk server itself never attaches it to a session, so none of
// it runs there; a client process attaches it, sets its state and registers its callbacks.
//
// All component state is kept under the trader-table lock, which onData holds for each message.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "risk/lc_trader_info.h"
#include "stream/carriers.h"

namespace kx_deprecated_core_ns {

// The component's state word; only the returns to idle happen inside the component.
enum LimitClientState : int32_t {
  kLimitClientIdle = 0,
  kLimitClientLoading = 1,     // a load of limits from the server is running
  kLimitClientPublishing = 2,  // changed limits and positions are uploaded trader by trader
  kLimitClientAwaitingValidation = 3,
  kLimitClientAwaitingLogin = 4,
};

// Longest trader key a load-queue entry holds.
inline constexpr size_t kLimitClientKeyLength = 27;
// Time-out of one trader's load.
inline constexpr uint32_t kLimitLoadTimeoutMs = 30000;

inline constexpr const char* kClientToServerSubject = "_LOCAL.KXQEL.Client2Velmora";
inline constexpr const char* kClientAdminSubject = "KXQEL.VQ.VS.";
inline constexpr const char* kPositionSubject = "KXQEL.PS.";

// An event callback: (data, transaction code, value, -1). Data by code: the loaded trader's
// LCTraderInfo for 18380; the login's trader identifier (a text) for 300 and 301; else null.
using LimitEventCallback = void (*)(const void* data, int32_t code, int32_t value, int32_t extra);

// The clock of the load time-out: the real milliseconds a timer of `ms` takes. Tests shorten it.
class LimitClientClock {
 public:
  virtual ~LimitClientClock() = default;
  virtual uint32_t RealMs(uint32_t ms) = 0;
};
// Installs a clock (not owned; it must outlive its use); null restores real time.
void SetLimitClientClock(LimitClientClock* clock);

class LSTrdLimitDBCallback : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  // Dispatches one message by class and transaction code, under the trader-table lock.
  void onData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox& handle) override;
  void onClose() override { NonSelfDeletingQELmCallback::onClose(); }
};

// The one listener of the process, constructed by a static initialiser.
LSTrdLimitDBCallback& TLGetLimitListener();

// One-shot load time-out on the component's session; at most one exists. Its expiry retries the
// timed-out trader later and loads the next.
class RequestTimeoutCallback : public kx_stream_ns::QELmTimerCallback {
 public:
  RequestTimeoutCallback(kx_stream_ns::QELmSession& session, int64_t intervalMs)
      : QELmTimerCallback(session, intervalMs, false, true) {}
  void onTimer(kx_stream_ns::QELmSession& session, kx_stream_ns::QELmTimerHandle& handle) override;
};

// ---- what a client process sets; nothing in the risk server calls these ----

// Attaches the component to a session: the listener's inbox (the reply subject of its requests)
// and its sender on kClientToServerSubject. Throws the messaging exception.
void TLAttachLimitClient(kx_stream_ns::QELmSession& session);
// Cancels the time-out, closes the inbox and the sender and returns every part of the component
// to its start state (idle, empty queue and lists, no identity, no callbacks or subjects).
void TLDetachLimitClient();
void TLSetLimitClientState(int32_t state);
int32_t TLGetLimitClientState();
// The identity a login waits for (state 4); the user name becomes the modifier text.
void TLSetLimitLoginIdentity(const char* member, const char* group, const char* trader,
                             const char* user);
bool TLIsLimitClientLoggedIn();
// Where a loaded trader's limits are sent on (none when empty).
void TLSetLimitForwardSubject(const std::string& subject);
// Where TLRequestTraderLimits sends (none when empty).
void TLSetLimitRequestSubject(const std::string& subject);
void TLRegisterLimitEventCallback(LimitEventCallback callback);

// ---- the component's operations ----

// Calls every registered callback with (data, code, value, -1).
void TLNotifyLimitEvent(const void* data, int32_t code, int32_t value);
// True for a key in either list of traders in use.
bool TLIsTraderInUse(const char* key);
// Adds (key, exchange, server address) to the load queue and, with `inUse`, to the first list of
// traders in use; starts the load when none runs. 0 for a key longer than kLimitClientKeyLength
// (logged, never cut).
int TLQueueLimitLoad(const char* key, int32_t exchange, int32_t address, bool inUse = true);
// Requests the queue head's limits from the server and starts the time-out; 0 when the queue is
// empty or the component has no session.
int TLLoadLimitsFromPeer();
// Ends the head's load and starts the next.
int TLOnLimitsLoaded();
// Requests the first (next 0) or next trader of the table on the request subject; 0 when no
// trader is left.
int TLRequestTraderLimits(int next);
// Queues a load for every trader in use that the KX_TRDLIMIT_UPDATED text lists.
int TLHandleLimitsUpdated(const kx_core_ns::Reply& update);
// KX_TRDLIMIT_START with the modifier text on the administration subject.
int TLSendLimitStart();
// Uploads the first (next 0) or next trader; 0 when no trader is left.
int TLPublishNextSodPositions(int next);
// Uploads one trader's limits and, when the user changed them, its start-of-day positions.
int TLPublishSodPositions(const LCTraderInfo& trader);
// Ends an upload: KX_TRDLIMIT_VALIDATION to the server and KX_ALL_SODPOS_END; 0 without session.
int TLSendValidationRequest();
// Removes the trader's start-of-day positions marked deleted (audited); 0 for an unknown trader.
int TLPurgeDeletedSodPositions(const char* key);

}  // namespace kx_deprecated_core_ns
