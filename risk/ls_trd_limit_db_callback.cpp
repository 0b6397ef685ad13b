// The client end of the limit protocol: its listener's dispatch, the load queue with its
// time-out, the reloads after an update notice and the upload of limits and positions.
#include "risk/ls_trd_limit_db_callback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/escaped_text.h"
#include "core/log/log_message_stream.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "messages/server/login_req.h"
#include "messages/trading/position.h"
#include "risk/all_traders.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/limit_transactions.h"
#include "risk/risk_audit.h"
#include "risk/risk_debug_log.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_key.h"
#include "risk/trader_limit.h"
#include "risk/trader_table.h"
#include "risk/trd_limit_del.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_deprecated_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_stream_ns::QELmSession;
namespace codes = kx_stream_ns;

// Text width of the key and modifier texts the protocol sends.
constexpr uint32_t kRequestTextSize = 256;
// Positions per KX_SODPOS_REPLY.
constexpr size_t kPositionsPerMessage = 4;

// Keeps the client's copy of the trader limits in step with a server, around one shared
// ClientState guarded by the trader table's lock. onData takes that lock and dispatches by message
// type; the handlers change the table and report through the registered callbacks. Single loads
// wait in a queue: TLLoadLimitsFromPeer requests the head, and its END or its time-out moves the
// queue on. A bulk load and an upload each walk the table one trader at a time, driven by the
// server's answers. TLAttachLimitClient has to run before anything can be sent.
struct LoadEntry {
  std::string key;
  int32_t exchange = 0;
  int32_t address = 0;
};

struct ClientState {
  int32_t state = kLimitClientIdle;
  std::string member, group, trader, modifier;
  bool loggedIn = false;
  std::deque<LoadEntry> queue;  // the head is the load in progress
  // Traders queued with the inUse argument set. Together with the next list it decides which
  // unaddressed trains are taken and which update notices cause a reload.
  std::vector<LoadEntry> inUse;
  std::vector<LoadEntry> inUseLoggedIn;        // traders whose limits arrived while logged in
  std::map<uint32_t, std::string> listTrader;  // sending server's address -> trader of its lists
  std::vector<LimitEventCallback> callbacks;
  std::optional<QELmSession> session;
  kx_stream_ns::QELmInbox inbox;
  kx_stream_ns::QELmSender toServer;
  RequestTimeoutCallback* timeout = nullptr;  // owned; closing deletes it
  std::string forwardSubject, requestSubject;
  // Two cursors, so that a walk requesting limits and a walk publishing them can each keep its own
  // place in the trader table.
  uint32_t requestCursor = 0, publishCursor = 0;
};

ClientState& State() {
  static ClientState* state = new ClientState();  // used until the process ends
  return *state;
}

class RealClock : public LimitClientClock {
 public:
  uint32_t RealMs(uint32_t ms) override { return ms; }
};
RealClock g_realClock;
// Null stands for the real clock.
std::atomic<LimitClientClock*> g_clock{nullptr};

LimitClientClock& Clock() {
  // The acquire pairs with the release in SetLimitClientClock, so a thread that sees the new
  // pointer also sees the clock object fully built.
  LimitClientClock* installed = g_clock.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_realClock;
}

LSTrdLimitDBCallback g_listener;

const kx_coreutils_ns::KXExtendedCriticalSection& Lock() { return TLGetTraderTableLock(); }
kx_log::Logger& DbCallbackLog() { return kx_log::GetDefaultLogger(); }

// Takes the address as it lies in s_addr, without swapping bytes: on a little-endian host 16777343
// (0x0100007F) gives 127.0.0.1.
std::string DottedWord(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return "0.0.0.0";
  return text;
}

// Keeps the network byte order of s_addr and changes only the type, so the result can be compared
// directly with an address carried in a header.
int32_t LocalAddress() { return static_cast<int32_t>(TLGetLocalAddress().s_addr); }

// The reference points into the queue and is good only until the head is removed, so callers that
// log the key do so before the pop. An empty queue gives the empty text.
const std::string& HeadKey() {
  static const std::string none;
  return State().queue.empty() ? none : State().queue.front().key;
}

bool InList(const std::vector<LoadEntry>& list, std::string_view key) {
  return std::any_of(list.begin(), list.end(), [&](const LoadEntry& e) { return e.key == key; });
}

// A text of the protocol's 256-character width; the caller's text is never longer than a key
// or a user name.
std::unique_ptr<kx_core_ns::SAR_char> RequestText(std::string_view text) {
  auto chars = std::make_unique<kx_core_ns::SAR_char>(kRequestTextSize);
  // Copies at most 255 characters, so the last of the 256 elements is never written by the copy.
  std::memcpy(chars->GetArray(), text.data(), std::min<size_t>(text.size(), kRequestTextSize - 1));
  return chars;
}

std::string TextOf(const kx_core_ns::BlindCarrierMessage& carrier) {
  // A payload that is absent or of another type makes the cast null and is read as an empty text.
  // strnlen stops at the array's size, so a text without a closing zero is not read past its end.
  const auto* chars = dynamic_cast<const kx_core_ns::SAR_char*>(carrier.PayloadOrNull());
  if (chars == nullptr || !chars->IsAllocated() || chars->m_array == nullptr) return "";
  return std::string(chars->m_array, strnlen(chars->m_array, chars->GetSize()));
}

// Sends on a subject through a temporary sender, with the inbox as reply subject when asked.
void SendOn(const std::string& subject, kx_stream_ns::Streamable& message, bool withReply) {
  // The callers test s.session before they come here, as the optional is dereferenced unchecked.
  // Messaging exceptions pass through to them.
  ClientState& s = State();
  kx_stream_ns::QELmSender sender = s.session->CreateSender(TLExpandSubject(subject));
  if (withReply)
    sender.SendWithReply(s.inbox.GetSubject(), message);
  else
    sender.Send(message);
}

void DropTimeout() {
  RequestTimeoutCallback* timeout = State().timeout;
  State().timeout = nullptr;
  if (timeout != nullptr) timeout->Close();
}

// The administrator identity of the logged-in user, or none.
struct Identity {
  const char* member = nullptr;
  const char* group = nullptr;
  const char* trader = nullptr;
};
// The pointers refer to the strings in the state, so they are good only while the lock is held and
// the identity stays unchanged. Without a login all three are null, which makes
// TLAcceptTraderLimit skip its permission test.
Identity LoginIdentity() {
  const ClientState& s = State();
  if (!s.loggedIn) return {};
  return {s.member.c_str(), s.group.c_str(), s.trader.c_str()};
}

// Whether a trader's BEGIN or END is for this component.
bool TakesTrain(const std::string& key, const TrdLimitHeader& message) {
  // A train is taken in three cases: a bulk load is running, the trader is the head of the load
  // queue, or the message is addressed to no client and the trader is in use here. A train
  // addressed to some client for a trader that is not the head is therefore skipped outside a bulk
  // load, even if that trader is in use.
  return State().state == kLimitClientLoading || (!State().queue.empty() && key == HeadKey()) ||
         (message.GetClientIP().s_addr == 0 && TLIsTraderInUse(key.c_str()));
}

std::string Skipped(const char* what, const std::string& key, const char* label) {
  return std::string(what) + " -> State: " + std::to_string(State().state) +
         " IsLoggedIn: " + (State().loggedIn ? " TRUE " : " FALSE ") + " " + label + ": " +
         kx_log::EscapeControlBytes(key) + " cCurrTrader: " + kx_log::EscapeControlBytes(HeadKey());
}

void OnTraderBegin(const TraderLimit& record) {
  const LCTraderInfo& info = record.stTraderInfo;
  const std::string key = TLMakeTraderKey(info);
  if (!TakesTrain(key, record)) {
    GetRiskLimitsLog().Log(kx_log::kSeverityDebug, 0, "%s",
                           Skipped("TRD_LIMIT_BEGIN", key, "cTrader").c_str());
    return;
  }
  // Opened before the record is applied; OnTraderEnd closes the log when it takes the END of the
  // train.
  TLOpenRiskDebugLog(key.c_str());
  const LCCreditLimit& credit = record.stCreditLimit;
  GetRiskLimitsLog().Log(
      kx_log::kSeverityInfo, 0,
      "Received KX_TRDLIMIT_BEGIN: %s Alias: %s Acct: %s new credit: %d curr: %s P/L: %s Perm: %s "
      "RCheck: %s",
      kx_log::EscapeControlBytes(key).c_str(),
      kx_log::EscapeControlBytes(FieldText(info.szAlias)).c_str(),
      kx_log::EscapeControlBytes(info.szBofAccount).c_str(), credit.iCredit,
      kx_log::EscapeControlBytes(FieldText(credit.szCurrency)).c_str(),
      credit.eIgnorePL == LC_IGNOREPL_YES ? "Yes " : "No ",
      credit.eTradingPermitted == LC_PERMITTED_YES ? "Yes " : "No ",
      credit.eRiskCheck == LC_RISKCHECK_ON ? "On." : "Off.");
  const Identity admin = LoginIdentity();
  TLAcceptTraderLimit(record, admin.member, admin.group, admin.trader);
}

void OnTraderEnd(LCTraderLimit& limit) {
  ClientState& s = State();
  const std::string key = limit.szLimitTrader.c_str();
  if (!TakesTrain(key, limit)) {
    GetRiskLimitsLog().Log(kx_log::kSeverityDebug, 0, "%s",
                           Skipped("TRD_LIMIT_END", key, "LimitTrader").c_str());
    return;
  }
  // Worked out before the callbacks and TLOnLimitsLoaded run, since the latter removes the head
  // from the queue.
  const bool isHead = !s.queue.empty() && key == HeadKey();
  // The trader can be missing although its train was taken, for example when TLAcceptTraderLimit
  // dropped the BEGIN for lack of permission. No event is sent then, but the queue or the bulk
  // load below still moves on.
  if (TLFindTrader(key.c_str()) != nullptr) {
    // Remembers a trader that arrived without being the queue's head, so that later update notices
    // reload it. The InList test keeps one entry per key.
    if (s.loggedIn && !isHead && !InList(s.inUseLoggedIn, key))
      s.inUseLoggedIn.push_back({key, limit.exchange, static_cast<int32_t>(limit.GetIP().s_addr)});
    TLSetTraderModified(key.c_str(), 0);
    LCTraderInfo info;
    TLGetTraderInfo(key.c_str(), &info);
    TLNotifyLimitEvent(&info, codes::KX_TRDLIMIT_END, -1);
  }
  // A finished single load first starts the next one in the queue and is then passed on, if a
  // forward subject is set. The received END serves as the request, so the forwarded train takes
  // over its requestId.
  if (isHead) {
    TLOnLimitsLoaded();
    if (!s.forwardSubject.empty() && s.session)
      TLSendTraderLimits(limit, *s.session, s.forwardSubject);
  } else if (s.state == kLimitClientLoading && TLRequestTraderLimits(1) == 0) {
    // During a bulk load each END asks for the next trader, so just one request is under way. With
    // traders A and B, the END of A requests B, and the END of B finds no further trader, sets the
    // client idle and reports the end with the value -1.
    s.state = kLimitClientIdle;
    TLNotifyLimitEvent(nullptr, codes::KX_ALL_TRADERS_END, -1);
  }
  TLCloseRiskDebugLog();
}

void OnTraderLimit(LCTraderLimit& limit) {
  ClientState& s = State();
  const std::string key = limit.szLimitTrader.c_str();
  switch (limit.trnCode) {
    case codes::KX_EXCHTRD_BEGIN:
      // The list messages that follow have no trader key member, so the sender's address leads
      // OnList back to the trader. Keeping one entry per address lets trains from two servers
      // interleave.
      s.listTrader[limit.GetIP().s_addr] = key;
      // The marking has to precede the merges of the REPLY and the END; OnList removes what is
      // marked only after the END has been merged.
      TLMarkExchTradersDeleted(key.c_str());
      break;
    case codes::KX_PRDLIMIT_BEGIN:
      // Stored again because the END of the account list erased the entry.
      s.listTrader[limit.GetIP().s_addr] = key;
      TLMarkProductLimitsDeleted(key.c_str());
      break;
    case codes::KX_TRDLIMIT_END:
      OnTraderEnd(limit);
      break;
    default:
      break;
  }
}

// A list REPLY or END of the train its sender is sending.
template <typename List, typename Update, typename Purge>
void OnList(const List& list, int32_t replyCode, int32_t endCode, const char* notFoundReply,
            const char* notFoundEnd, Update update, Purge purge) {
  if (list.trnCode != replyCode && list.trnCode != endCode) return;
  ClientState& s = State();
  // No entry means that no list BEGIN from this address was seen or that its list has already
  // ended. The elements are then dropped, as there is no trader to apply them to.
  const auto it = s.listTrader.find(list.GetIP().s_addr);
  if (it == s.listTrader.end()) {
    DbCallbackLog().Log(kx_log::kSeverityDebug, 0, "%s",
                        list.trnCode == replyCode ? notFoundReply : notFoundEnd);
    return;
  }
  // Runs for the END too, which carries a list of its own. It must come before the purge, so that
  // elements the END delivers are merged before marked ones are removed.
  update(it->second.c_str());
  if (list.trnCode == endCode) {
    purge(it->second.c_str());
    s.listTrader.erase(it);
  }
}

// Accepts a login answer only while one is awaited and only if member, group and trader all match
// the stored identity. An answer meant for another user changes nothing.
bool IsLoginOfIdentity(const kx_core_ns::Reply& reply) {
  const ClientState& s = State();
  const auto* login = reply.PayloadAs<kx_core_ns::LoginReq>();
  return s.state == kLimitClientAwaitingLogin && login != nullptr &&
         FieldText(login->memberId) == s.member && FieldText(login->groupId) == s.group &&
         FieldText(login->traderId) == s.trader;
}

void OnReply(const kx_core_ns::Reply& reply) {
  ClientState& s = State();
  const kx_core_ns::Header& header = reply.header;
  switch (header.trnCode) {
    case codes::KX_LOGIN_ACCEPT:
      if (!IsLoginOfIdentity(reply)) return;
      // State and login flag are set before the event, so a callback that asks for them sees the
      // finished login.
      s.state = kLimitClientIdle;
      s.loggedIn = true;
      TLNotifyLimitEvent(s.trader.c_str(), codes::KX_LOGIN_ACCEPT, header.requestId);
      break;
    case codes::KX_LOGIN_REJECT: {
      if (!IsLoginOfIdentity(reply)) return;
      // A copy, because s.trader is cleared before the callbacks receive the name.
      const std::string trader = s.trader;
      s.member.clear();
      s.group.clear();
      s.trader.clear();
      s.modifier.clear();
      s.loggedIn = false;
      s.state = kLimitClientIdle;
      TLNotifyLimitEvent(trader.c_str(), codes::KX_LOGIN_REJECT, header.requestId);
      break;
    }
    case codes::KX_ALL_TRADERS_REPLY:
    case codes::KX_ALL_TRADERS_END: {
      // Trader lists count only during a bulk load, which starts when a caller sets
      // kLimitClientLoading through TLSetLimitClientState.
      if (s.state != kLimitClientLoading) return;
      const Identity admin = LoginIdentity();
      TLApplyAllTradersList(reply, admin.member, admin.group, admin.trader);
      // Each part of the list is applied, but only the END starts requesting limits, from the
      // first trader on. If the table is empty the load is over at once; otherwise the state stays
      // at loading and OnTraderEnd carries on.
      if (header.trnCode == codes::KX_ALL_TRADERS_END && TLRequestTraderLimits(0) == 0) {
        s.state = kLimitClientIdle;
        TLNotifyLimitEvent(nullptr, codes::KX_ALL_TRADERS_END, header.requestId);
      }
      break;
    }
    // Process id and address have to match together: two hosts can run processes with the same id,
    // and two processes on one host share the address.
    case codes::KX_TRDLIMIT_UPDATED:
      // This process's own change comes back to it and needs no reload.
      if (header.nElements == static_cast<int32_t>(::getpid()) &&
          header.trnNumber == LocalAddress())
        return;
      TLHandleLimitsUpdated(reply);
      break;
    default:
      break;
  }
}

void OnHeader(const kx_core_ns::Header& header) {
  ClientState& s = State();
  if (header.trnCode == codes::KX_TRDLIMIT_STATUS) {
    // While publishing, each status answer sends the next trader. When TLPublishNextSodPositions
    // returns 0 there is none left and the validation request goes out; a client already awaiting
    // validation sends it without touching the cursor.
    if (s.state == kLimitClientAwaitingValidation ||
        (s.state == kLimitClientPublishing && TLPublishNextSodPositions(1) == 0))
      TLSendValidationRequest();
  } else if (header.trnCode == codes::KX_TRDLIMIT_VALIDATION) {
    if (s.state != kLimitClientPublishing && s.state != kLimitClientAwaitingValidation) return;
    s.state = kLimitClientIdle;
    // The changed marks are kept until the server has answered the validation, so an upload that
    // breaks off leaves them set.
    TLClearModifiedFlags();
    TLNotifyLimitEvent(nullptr, codes::KX_TRDLIMIT_VALIDATION, header.requestId);
  }
}

void OnDelete(const kx_core_ns::Request& request) {
  if (request.header.trnCode != codes::KX_TRDLIMIT_DELETE) return;
  const auto* deletion = request.PayloadAs<TrdLimitDel>();
  // A request with another payload type is ignored, before any log is opened or event sent.
  if (deletion == nullptr) return;
  TLOpenRiskDebugLog(std::string(FieldText(deletion->szTrader)).c_str());
  TLDeleteTrader(*deletion);
  TLNotifyLimitEvent(nullptr, codes::KX_TRDLIMIT_DELETE, request.header.requestId);
  TLCloseRiskDebugLog();
}

int GetTraderInfo(int next, LCTraderInfo& info) {
  char key[kTraderKeySize] = {};
  // A reference, so the table functions advance the stored cursor itself. With next at 0 the walk
  // starts again at the first trader.
  uint32_t& cursor = State().publishCursor;
  const int found = next != 0 ? TLGetNextTrader(key, cursor) : TLGetFirstTrader(key, cursor);
  return found != 0 ? TLGetTraderInfo(key, &info) : 0;
}

// One message of start-of-day positions; the sent positions lose their changed mark.
void SendPositions(int32_t code, std::vector<LCSodPositionDb*>::const_iterator first,
                   std::vector<LCSodPositionDb*>::const_iterator last) {
  const auto count = static_cast<uint32_t>(last - first);
  kx_core_ns::SAR_Position positions(count);
  // With no positions GetArray is not called and the message goes out with an empty payload, which
  // is how an END without a remainder looks.
  kx_core_ns::Position* array = count != 0 ? positions.GetArray() : nullptr;
  for (uint32_t i = 0; i < count; ++i) array[i] = first[i]->stPosition;
  kx_core_ns::Reply reply(&positions);
  reply.header.trnCode = code;
  reply.header.nElements = static_cast<int32_t>(count);
  SendOn(kPositionSubject, reply, true);
  // Cleared only after the send has returned. If SendOn throws, the marks stay and the next
  // publication includes these positions again.
  for (auto it = first; it != last; ++it) (*it)->m_secondWord = 0;
}

void PublishPositions(const std::string& key, TraderDB& entry) {
  try {
    const auto text = RequestText(key);
    kx_core_ns::Reply begin(text.get());
    begin.header.trnCode = codes::KX_SODPOS_BEGIN;
    SendOn(kPositionSubject, begin, true);
    // These pointers lead into pstStartingPositions, so nothing may be added to or erased from
    // that list until the last SendPositions is done. The purge therefore comes afterwards.
    std::vector<LCSodPositionDb*> changed;
    for (LCSodPositionDb& position : entry.pstStartingPositions)
      if (position.m_secondWord != 0) changed.push_back(&position);
    auto next = changed.cbegin();
    // Full groups of four go out as REPLY and the rest, 0 to 3 positions, with the END. Nine
    // changed positions give 4, 4 and an END with 1; eight give 4, 4 and an empty END.
    while (static_cast<size_t>(changed.cend() - next) >= kPositionsPerMessage) {
      SendPositions(codes::KX_SODPOS_REPLY, next, next + kPositionsPerMessage);
      next += kPositionsPerMessage;
    }
    SendPositions(codes::KX_SODPOS_END, next, changed.cend());
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
  }
  // Runs after a failed send as well, since the exception is caught above.
  TLPurgeDeletedSodPositions(key.c_str());
  // The trader is looked up afresh and its remaining positions are put in ascending order of srs;
  // the stable sort leaves equal ones in their earlier order.
  if (TraderDB* after = TLFindTrader(key.c_str()); after != nullptr)
    std::stable_sort(after->pstStartingPositions.begin(), after->pstStartingPositions.end(),
                     [](const LCSodPositionDb& a, const LCSodPositionDb& b) {
                       return a.stPosition.srs < b.stPosition.srs;
                     });
}

void OnRequestTimeout(RequestTimeoutCallback* timer) {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  // The head goes to the back of the queue: A, B, C becomes B, C, A, so one trader without an
  // answer does not hold up the others. A single entry is simply requested again.
  if (!s.queue.empty()) {
    DbCallbackLog().Log(kx_log::kSeverityInfo, 10000898, "%s limits transaction timed out.",
                        kx_log::EscapeControlBytes(HeadKey()).c_str());
    // Retried after the others.
    s.queue.push_back(s.queue.front());
    s.queue.pop_front();
  }
  // Has to happen before TLLoadLimitsFromPeer, which starts a new timer only when the pointer is
  // null.
  if (s.timeout == timer) s.timeout = nullptr;
  timer->Close();
  TLLoadLimitsFromPeer();
}

}  // namespace

void SetLimitClientClock(LimitClientClock* clock) {
  g_clock.store(clock, std::memory_order_release);
}

void LSTrdLimitDBCallback::onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
                                  kx_stream_ns::QELmSender*, kx_stream_ns::Streamable* object,
                                  const kx_stream_ns::QELmInbox&) {
  // Held for the whole message, so other threads that take the lock see the table and the client
  // state before or after it, not in between. The handlers call functions that take the same lock
  // again on this thread.
  CriticalSectionLock lock(Lock());
  // dynamic_cast also matches derived classes, so a class has to be tested before any of its
  // bases. A null object or an unlisted type fails all the casts and is ignored.
  if (auto* record = dynamic_cast<TraderLimit*>(object)) {
    if (record->trnCode == codes::KX_TRDLIMIT_BEGIN) OnTraderBegin(*record);
  } else if (auto* accounts = dynamic_cast<LCExchTraderLimitList*>(object)) {
    OnList(
        *accounts, codes::KX_EXCHTRD_REPLY, codes::KX_EXCHTRD_END,
        "VelmServ IP was not found in map for Exch Trader reply",
        "VelmServ IP was not found in map for Exch Trader end",
        [&](const char* key) { TLUpdateExchTraders(key, accounts->exchTraderVec); },
        TLPurgeDeletedExchTraders);
  } else if (auto* limits = dynamic_cast<LCProductLimitList*>(object)) {
    OnList(
        *limits, codes::KX_PRDLIMIT_REPLY, codes::KX_PRDLIMIT_END,
        "VelmServ IP was not found in map for Product Limit reply",
        "VelmServ IP was not found in map for Product Limit end",
        [&](const char* key) { TLUpdateProductLimits(key, limits->prodLimitList); },
        TLPurgeDeletedProductLimits);
  } else if (auto* limit = dynamic_cast<LCTraderLimit*>(object)) {
    OnTraderLimit(*limit);
  } else if (auto* request = dynamic_cast<kx_core_ns::Request*>(object)) {
    OnDelete(*request);
  } else if (auto* reply = dynamic_cast<kx_core_ns::Reply*>(object)) {
    OnReply(*reply);
  } else if (auto* header = dynamic_cast<kx_core_ns::Header*>(object)) {
    OnHeader(*header);
  }
}

LSTrdLimitDBCallback& TLGetLimitListener() { return g_listener; }

void RequestTimeoutCallback::onTimer(kx_stream_ns::QELmSession&, kx_stream_ns::QELmTimerHandle&) {
  OnRequestTimeout(this);  // closes, and so deletes, this timer
}

void TLAttachLimitClient(kx_stream_ns::QELmSession& session) {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  // The session is stored first because the inbox and the standing sender are made from the stored
  // copy.
  s.session.emplace(session);
  s.inbox = s.session->CreateInbox(g_listener);
  s.toServer = s.session->CreateSender(kClientToServerSubject);
}

void TLDetachLimitClient() {
  RequestTimeoutCallback* timeout = nullptr;
  {
    CriticalSectionLock lock(Lock());
    timeout = State().timeout;
    State().timeout = nullptr;
  }
  // Outside the lock: the cancel waits for a running expiry, which takes the lock.
  if (timeout != nullptr) timeout->Close();
  // Also outside the lock, because an onData call still running needs the lock to finish.
  g_listener.CloseAndWait(true);
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  s.toServer.Close();
  // Resets everything, including login identity, subjects, queue and registered callbacks, so all
  // of them have to be set again after a new attach.
  s = ClientState();
}

void TLSetLimitClientState(int32_t state) {
  CriticalSectionLock lock(Lock());
  State().state = state;
}

int32_t TLGetLimitClientState() {
  CriticalSectionLock lock(Lock());
  return State().state;
}

void TLSetLimitLoginIdentity(const char* member, const char* group, const char* trader,
                             const char* user) {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  s.member = member != nullptr ? member : "";
  s.group = group != nullptr ? group : "";
  s.trader = trader != nullptr ? trader : "";
  s.modifier = user != nullptr ? user : "";
  // A new identity counts as logged in only after its KX_LOGIN_ACCEPT. The state is not changed
  // here: the caller also has to set kLimitClientAwaitingLogin, or the answer is ignored.
  s.loggedIn = false;
}

bool TLIsLimitClientLoggedIn() {
  CriticalSectionLock lock(Lock());
  return State().loggedIn;
}

void TLSetLimitForwardSubject(const std::string& subject) {
  CriticalSectionLock lock(Lock());
  State().forwardSubject = subject;
}

void TLSetLimitRequestSubject(const std::string& subject) {
  CriticalSectionLock lock(Lock());
  State().requestSubject = subject;
}

void TLRegisterLimitEventCallback(LimitEventCallback callback) {
  CriticalSectionLock lock(Lock());
  if (callback != nullptr) State().callbacks.push_back(callback);
}

// What data points to depends on the code: the LCTraderInfo for a trader's KX_TRDLIMIT_END, the
// trader's name for the login answers, and null for the other events sent here. It is good only
// during the call. The callbacks run under the lock, and one that registers another callback would
// invalidate this loop.
void TLNotifyLimitEvent(const void* data, int32_t code, int32_t value) {
  CriticalSectionLock lock(Lock());
  for (LimitEventCallback callback : State().callbacks) callback(data, code, value, -1);
}

bool TLIsTraderInUse(const char* key) {
  if (key == nullptr) return false;
  CriticalSectionLock lock(Lock());
  return InList(State().inUse, key) || InList(State().inUseLoggedIn, key);
}

int TLQueueLimitLoad(const char* key, int32_t exchange, int32_t address, bool inUse) {
  const std::string_view text = key != nullptr ? std::string_view(key) : std::string_view();
  // A refused key never enters the queue, so the head is always a text that fits the request.
  if (text.empty() || text.size() > kLimitClientKeyLength) {
    DbCallbackLog().Log(kx_log::kSeverityInfo, 10000861,
                        "Limit load refused, invalid trader key: |%s|",
                        std::string(text.substr(0, 64)).c_str());
    return 0;
  }
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  // Read before the push. A queue that already has entries has a load in progress, whose END or
  // time-out will reach the new entry; only the first entry has to start a load itself.
  const bool running = !s.queue.empty();
  s.queue.push_back({std::string(text), exchange, address});
  if (inUse && !InList(s.inUse, text)) s.inUse.push_back(s.queue.back());
  if (!running) TLLoadLimitsFromPeer();
  return 1;
}

int TLLoadLimitsFromPeer() {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  if (s.queue.empty() || !s.session) return 0;
  const LoadEntry& head = s.queue.front();
  // Declared before the request, which gets only the raw pointer, so the text is destroyed after
  // it.
  const auto text = RequestText(head.key);
  kx_core_ns::Request request(text.get());
  request.header.trnCode = codes::KX_TRDLIMIT_REQUEST;
  request.header.exchange = head.exchange;
  // The requestId field carries the server address of the queue entry, which for a reload is the
  // connectionId of the update notice.
  request.header.requestId = head.address;
  DbCallbackLog().Log(kx_log::kSeverityInfo, 10000895, "Loading %s limits from Velmserver.",
                      kx_log::EscapeControlBytes(head.key).c_str());
  DbCallbackLog().Log(
      kx_log::kSeverityInfo, 10000896,
      "KX_TRDLIMIT_REQUEST sent on CLIENT_TO_VELMORA_SUBJ, for exch: %s, iSvraddr = %s",
      kx_core_ns::GetExchangeName(head.exchange),
      DottedWord(static_cast<uint32_t>(head.address)).c_str());
  try {
    s.toServer.SendWithReply(s.inbox.GetSubject(), request);
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
  }
  // The timer is started even when the send above failed, so the expiry retries the load. A timer
  // that is already running is kept.
  if (s.timeout == nullptr) {
    try {
      s.timeout = new RequestTimeoutCallback(*s.session, Clock().RealMs(kLimitLoadTimeoutMs));
    } catch (const kx_stream_ns::KXMException& e) {
      kx_log::LogExceptionText(e.GetMessage());
    }
  }
  return 1;
}

int TLOnLimitsLoaded() {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  if (s.queue.empty()) return 0;
  // Logged before the pop, since HeadKey names the finished trader only until then.
  DbCallbackLog().Log(kx_log::kSeverityInfo, 10000897, "%s limits successfully loaded.",
                      kx_log::EscapeControlBytes(HeadKey()).c_str());
  s.queue.pop_front();
  // Dropped before the next request, so that the next trader gets a timer with the full time and
  // not the remainder of this one.
  DropTimeout();
  if (!s.queue.empty()) TLLoadLimitsFromPeer();
  return 1;
}

int TLRequestTraderLimits(int next) {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  char key[kTraderKeySize] = {};
  const int found =
      next != 0 ? TLGetNextTrader(key, s.requestCursor) : TLGetFirstTrader(key, s.requestCursor);
  // 0 means only that the walk has no further trader. A missing session or subject and a failed
  // send still give 1, because the callers take 0 as the end of the bulk load.
  if (found == 0) return 0;
  if (!s.session || s.requestSubject.empty()) return 1;
  try {
    const auto text = RequestText(key);
    kx_core_ns::Request request(text.get());
    request.header.trnCode = codes::KX_TRDLIMIT_REQUEST;
    SendOn(s.requestSubject, request, true);
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
  }
  return 1;
}

int TLHandleLimitsUpdated(const kx_core_ns::Reply& update) {
  const std::string text = TextOf(update);
  // The set removes repeated keys: "AB;;CD;AB" gives AB and CD, with the empty item skipped. The
  // last item needs no closing semicolon.
  std::set<std::string, std::less<>> keys;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view item = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    // A key longer than a queue entry holds names no trader; cutting it could name another.
    if (item.size() > kLimitClientKeyLength) {
      DbCallbackLog().Log(kx_log::kSeverityInfo, 10000861,
                          "Limits updated item discarded, trader key too long: |%s|",
                          std::string(item.substr(0, 64)).c_str());
      continue;
    }
    keys.emplace(item);
  }
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  // Only traders in use here are reloaded, so a notice about others costs nothing.
  for (const std::vector<LoadEntry>* list : {&s.inUse, &s.inUseLoggedIn}) {
    for (const LoadEntry& entry : *list) {
      const auto it = keys.find(entry.key);
      if (it == keys.end()) continue;
      // The false keeps TLQueueLimitLoad from adding to inUse, the list this loop may be walking;
      // a growing vector would invalidate the loop.
      TLQueueLimitLoad(entry.key.c_str(), update.header.exchange, update.header.connectionId,
                       false);
      // A trader that is in both lists is thereby queued only once.
      keys.erase(it);
    }
  }
  return 1;
}

int TLSendLimitStart() {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  if (!s.session) return 0;
  try {
    const auto text = RequestText(s.modifier);
    // The text is the user name from TLSetLimitLoginIdentity, and the requestId below tells the
    // receiver this host's address.
    kx_core_ns::Reply start(text.get());
    start.header.trnCode = codes::KX_TRDLIMIT_START;
    start.header.requestId = LocalAddress();
    SendOn(kClientAdminSubject, start, false);
    return 1;
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
  }
  return 0;
}

int TLPublishNextSodPositions(int next) {
  CriticalSectionLock lock(Lock());
  LCTraderInfo info;
  // With no trader to publish, the function returns before the start messages, so an empty table
  // announces no upload.
  if (GetTraderInfo(next, info) == 0) return 0;
  // The start notice and the opening of the positions are sent once per upload, ahead of the first
  // trader. A failure to send them is logged and the trader is still published.
  if (next == 0 && State().session) {
    TLSendLimitStart();
    try {
      kx_core_ns::Reply begin;
      begin.header.trnCode = codes::KX_ALL_SODPOS_BEGIN;
      begin.header.requestId = LocalAddress();
      SendOn(kPositionSubject, begin, false);
    } catch (const kx_stream_ns::KXMException& e) {
      kx_log::LogExceptionText(e.GetMessage());
    }
  }
  TLPublishSodPositions(info);
  return 1;
}

int TLPublishSodPositions(const LCTraderInfo& trader) {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  if (!s.session) return 0;
  const std::string key = TLMakeTraderKey(trader);
  // Addressed to the local server, which answers the train's END with KX_TRDLIMIT_STATUS.
  LCTraderLimit request;
  request.szLimitTrader = key;
  request.SetClientIP(TLGetLocalAddress());
  // The limits are sent for each trader, changed or not; only the positions below depend on the
  // change mark.
  TLSendTraderLimits(request, *s.session, kClientToServerSubject);
  TraderDB* entry = TLFindTrader(key.c_str());
  if (entry != nullptr && entry->iIsModified == 2) {
    PublishPositions(key, *entry);
  } else {
    GetRiskLimitsLog().Log(kx_log::kSeverityDebug, 0,
                           "SODs for %s are not published. No user changes detected.", key.c_str());
  }
  return 1;
}

int TLSendValidationRequest() {
  CriticalSectionLock lock(Lock());
  ClientState& s = State();
  if (!s.session) return 0;
  // Built at the first call and reused for the life of the process, so it keeps the local address
  // of that moment.
  static kx_core_ns::Reply* const allPositionsEnd = [] {
    auto* reply = new kx_core_ns::Reply();
    reply->header.trnCode = codes::KX_ALL_SODPOS_END;
    reply->header.requestId = LocalAddress();
    return reply;
  }();
  try {
    kx_core_ns::Header validation;
    validation.trnCode = codes::KX_TRDLIMIT_VALIDATION;
    // The process id lets OnReply recognise an update notice that stems from this client's own
    // change.
    validation.nElements = static_cast<int32_t>(::getpid());
    s.toServer.Send(validation);
    SendOn(kPositionSubject, *allPositionsEnd, false);
    return 1;
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
  }
  return 0;
}

int TLPurgeDeletedSodPositions(const char* key) {
  CriticalSectionLock lock(Lock());
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  auto& positions = entry->pstStartingPositions;
  // erase invalidates the iterator, so the search starts again from the beginning after each
  // removal and ends when no position with the mark 1 is found.
  for (auto it = positions.begin(); it != positions.end(); it = positions.begin()) {
    it = std::find_if(it, positions.end(),
                      [](const LCSodPositionDb& p) { return p.bDeleteFlag == 1; });
    if (it == positions.end()) break;
    // Written before the erase, because the audit entry is made from the element itself.
    if (TLIsRiskAuditOpen()) TLWriteAuditEntry(nullptr, &*it, kAuditDeletedSodPosition, key);
    positions.erase(it);
  }
  return 1;
}

}  // namespace kx_deprecated_core_ns
