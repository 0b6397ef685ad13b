// The product-table protocol's frame: attaching, listeners, the dispatcher with its admission
// rules, transactions and their time-outs, broadcasts and the throttled refusal log.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "config/exchange_ids.h"
#include "config/shared_helpers.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "products/product_table_file.h"
#include "products/pt_environment.h"
#include "products/pt_frame_state.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"
#include "transfer/queued_transfer_request.h"
#include "transfer/request_timeout_table.h"

namespace kx_core_ns {

using kx_coreutils_ns::CriticalSectionLock;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;
namespace trn = kx_stream_ns;

namespace {

kx_log::Logger& FrameLog() { return kx_log::GetDefaultLogger(); }

// Bound on the sender cache in PTSend. With 64 subjects cached, a send to a 65th empties the map
// and leaves just the new one, while a send to a cached subject leaves the map alone.
constexpr size_t kMaxCachedSenders = 64;

// An unset subject or an empty text never matches, so before the inbox exists no message is taken
// for one of our own.
bool IsSameSubject(const QELmSubject& subject, const std::string& text) {
  return subject.IsSet() && !text.empty() && subject.ToString() == text;
}

}  // namespace

// The state is built on the first call and shared by the whole module. The reference is handed out
// without a lock, so callers hold PTModuleLock() while they use the fields.
PTFrameState& PTFrame() {
  static PTFrameState state;
  return state;
}

const char* PTStateName(int32_t state) {
  switch (state) {
    case PT_INITIAL_STATE:
      return "PT_INITIAL_STATE";
    case PT_LOAD_TABLE_PT:
      return "PT_LOAD_TABLE_PT";
    case PT_UPDATE_TABLE_PT:
      return "PT_UPDATE_TABLE_PT";
    case PT_UPDATE_TABLE_BC:
      return "PT_UPDATE_TABLE_BC";
    case PT_TABLE_SERVER:
      return "PT_TABLE_SERVER";
    default:
      return "";
  }
}

// An unknown code gives an empty string rather than null, because _RejectRequest passes the result
// straight to a %s.
const char* PTErrorName(int32_t code) {
  switch (code) {
    case PT_ERROR_BAD_STATE:
      return "PT_ERROR_BAD_STATE";
    case PT_ERROR_BAD_VERSION:
      return "PT_ERROR_BAD_VERSION";
    case PT_ERROR_GET_TABLE:
      return "PT_ERROR_GET_TABLE";
    case PT_ERROR_INIT:
      return "PT_ERROR_INIT";
    default:
      return "";
  }
}

// ---- shared helpers ----

void PTSend(const std::string& to, Streamable& message, bool withInboxReply) {
  // Takes no lock itself although it changes the sender cache: PTDispatch and PTBroadcast call it
  // with the module lock held. It throws when the module is detached, which is why they catch
  // std::exception as well as the messaging exception.
  PTFrameState& f = PTFrame();
  if (!f.session) throw std::runtime_error("product-table module is not attached");
  // Requesters' inboxes come and go: the cache starts over rather than grow without end.
  if (f.senders.size() >= kMaxCachedSenders && !f.senders.count(to)) f.senders.clear();
  // operator[] leaves an empty pointer for a new subject, which the next line fills. If
  // CreateSender throws, the empty entry stays and the next send to that subject tries again.
  std::unique_ptr<kx_stream_ns::QELmSender>& sender = f.senders[to];
  if (!sender) sender = std::make_unique<kx_stream_ns::QELmSender>(f.session->CreateSender(to));
  // Naming our inbox as the reply subject makes the peer's answer arrive at the PT_MESSAGE_INBOX
  // listener. It also lets PTDispatch recognise the message should it come back to us.
  if (withInboxReply)
    sender->SendWithReply(f.inboxSubject, message);
  else
    sender->Send(message);
}

void PTSend(const QELmSubject& to, Streamable& message, bool withInboxReply) {
  PTSend(to.ToString(), message, withInboxReply);
}

// Copies the whole request header and replaces just the code, so the exchange, request id and
// address of the request go back to the peer unchanged.
Reply PTAnswer(const Header& header, int32_t code) {
  Reply reply;
  reply.header = header;
  reply.header.trnCode = code;
  return reply;
}

std::string PTDotted(int32_t networkOrderAddress) {
  in_addr address{};
  address.s_addr = static_cast<uint32_t>(networkOrderAddress);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

const char* PTExchangeName(int32_t exchange) { return GetExchangeName(exchange); }

void PTLogStdException(uint32_t id, const char* operation, const std::exception& e) {
  FrameLog().Log(kx_log::kSeverityError, id, "%s: %s", operation, e.what());
}

void PTLogMessagingException(uint32_t id, const char* operation, const std::string& text) {
  FrameLog().Log(kx_log::kSeverityError, id, "%s: %s", operation, text.c_str());
}

// ---- transactions ----

int32_t _StartTransaction(int32_t state, ProductTable* table, const Header& header,
                          PTCompletionCallback callback, int32_t timerFlag) {
  // PTDispatch calls this with the module lock already held, so that lock has to be reentrant.
  // _RestartTimer and _EndTransaction rely on the same property.
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  table->transactionState = state;
  table->transactionHeader = header;
  // The stored header is a copy whose request id becomes a fresh local id. This must happen before
  // AddRequestTimeout, which is given that header: _OnRequestTimeout compares the id it receives
  // with transactionId to tell a live time-out from a stale one.
  table->transactionId = kx_coreutils_ns::NextRequestSequence();
  table->transactionHeader.requestId = table->transactionId;
  if (timerFlag == PT_ADD_TIMER && f.session)
    AddRequestTimeout(&*f.session, table->transactionHeader, trn::KX_REQUEST_TIMEOUT,
                      kPTRequestTimeoutMs, _OnRequestTimeout, static_cast<int32_t>(f.owner));
  // There is one completion callback per exchange. Starting without one erases any earlier entry,
  // so a callback from a previous transaction can't receive the messages of this one.
  if (callback)
    f.completions[table->exchange] = callback;
  else
    f.completions.erase(table->exchange);
  return table->transactionId;
}

// Gives the running transaction a full time-out again after each sign of progress. The id stays
// the same, so the old entry has to be cancelled first or it would still end the transaction at
// its original time. Returns 0 when detached.
int _RestartTimer(ProductTable* table) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  if (!f.session) return 0;
  CancelRequestTimeout(&*f.session, table->transactionId);
  AddRequestTimeout(&*f.session, table->transactionHeader, trn::KX_REQUEST_TIMEOUT,
                    kPTRequestTimeoutMs, _OnRequestTimeout, static_cast<int32_t>(f.owner));
  return 1;
}

// Returns 1 only when the transaction was a publish and products are still waiting for the next
// one. For example, with one entry in PT_PUBLISHING and one in PT_PUBLISH, the first becomes
// PT_PUBLISHED, the second stays as it is, and the result is 1. PTDispatch uses that to start
// another publish.
int _EndTransaction(ProductTable* table, int32_t timerFlag) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  table->transactionState = PT_INITIAL_STATE;
  if (timerFlag != PT_NOT_REMOVE_TIMER)
    CancelRequestTimeout(f.session ? &*f.session : nullptr, table->transactionId);
  f.completions.erase(table->exchange);
  // transactionHeader still holds the values given at the start, since ending a transaction resets
  // the state but not the header. LogCompleted and the KX_PRODTBL_ACCEPT case depend on this too.
  if (table->transactionHeader.trnNumber != PT_PUBLISH_PRODUCTS) return 0;
  bool queued = false;
  for (auto& [type, byName] : table->products)
    for (auto& [name, entry] : byName) {
      if (entry.publishState == PT_PUBLISHING) entry.publishState = PT_PUBLISHED;
      if (entry.publishState == PT_PUBLISH) queued = true;
    }
  return queued ? 1 : 0;
}

// Ends the transaction under the lock, then calls the event callback and moves the transfer queue
// on with the lock released, so neither runs inside this function's hold on it.
void _OnRequestTimeout(int32_t code, int32_t requestId, int32_t exchange, const char* /*text*/,
                       int32_t owner) {
  PTEventCallback callback = nullptr;
  PTEvent event;
  {
    CriticalSectionLock lock(PTModuleLock());
    ProductTable* table = _GetProductTable(exchange, PT_GET_TABLE);
    // A time-out of a transaction that has ended since is stale.
    if (!table || table->transactionId != requestId || table->transactionState == PT_INITIAL_STATE)
      return;
    // The timer has already fired, so there is no entry left to cancel.
    _EndTransaction(table, PT_NOT_REMOVE_TIMER);
    callback = PTFrame().eventCallback;
    event.state = table->transactionState;
  }
  if (callback) callback(code, requestId, exchange, &event, owner);
  FTPProcessQueue();
}

// Counts a refusal and tells whether to log it: true for the first kPTLoggedRefusals, then false
// until the count passes kPTRefusalCounterReset. At that point one summary line is written, the
// count returns to 0, and the next refusals are logged again. The caller holds the module lock.
bool PTCountRefusal() {
  PTFrameState& f = PTFrame();
  ++f.rejections;
  if (f.rejections > kPTRefusalCounterReset) {
    FrameLog().Log(
        kx_log::kSeverityInfo, 10001170, "%s [%d]",
        "Skipped logging 500,000 errors. Please update all velmora clients to 7.9.8.10 or "
        "7.17.20.20 or above to prevent this from happening.",
        0);
    f.rejections = 0;
    return false;
  }
  return f.rejections <= kPTLoggedRefusals;
}

// The refusal is counted before the code is looked at, so codes that produce no line still use up
// part of the logging allowance.
void _RejectRequest(const Header& header, int32_t code) {
  CriticalSectionLock lock(PTModuleLock());
  if (!PTCountRefusal()) return;
  // nElements carries the requester's IPv4 address in these messages, not a number of elements.
  const std::string requester = PTDotted(header.nElements);
  const char* exchange = PTExchangeName(header.exchange);
  char line[512] = {};
  switch (header.trnCode) {
    case trn::KX_PRODTBL_UPDREQ:
      std::snprintf(line, sizeof line,
                    "Request from %s to update the %s Product Table rejected. %s",
                    requester.c_str(), exchange, PTErrorName(code));
      break;
    case trn::KX_PRODTBL_LOADREQ:
    case trn::KX_PRODTBL_LOADREQ_FTP:
    case trn::KX_PRODTBL_LOADREQ_FTP_BINARY:
      std::snprintf(line, sizeof line, "Request from %s to load the %s Product Table rejected. %s",
                    requester.c_str(), exchange, PTErrorName(code));
      break;
    case trn::KX_PRODTBL_FAILED:
      std::snprintf(line, sizeof line, "Product Table Transaction aborted by other side. %s",
                    PTErrorName(code));
      break;
    default:
      return;
  }
  // Cuts the logged text to at most 128 characters. The buffer is zeroed and larger than that, so
  // a shorter line is unaffected.
  line[128] = '\0';
  FrameLog().Log(kx_log::kSeverityInfo, 10001170, "%s [%d]", line, code);
}

int32_t PTRejectionCounter() {
  CriticalSectionLock lock(PTModuleLock());
  return PTFrame().rejections;
}

void PTSetRejectionCounter(int32_t value) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrame().rejections = value;
}

// Returns the transfer engine of the exchange, creating it on first use, or null when detached or
// when Init returns nonzero. The map owns the engine, so the pointer is good until
// PTDetachFromProdTblEventLoop clears the map. Call it with the module lock held.
CKXFTP_Ex* PTEngine(int32_t exchange) {
  PTFrameState& f = PTFrame();
  if (!f.session) return nullptr;
  std::unique_ptr<CKXFTP_Ex>& engine = f.engines[exchange];
  if (engine) return engine.get();
  // An engine whose start failed is not kept: the next transfer of the exchange tries again.
  auto started = std::make_unique<CKXFTP_Ex>();
  if (started->Init(*f.session) != 0) {
    // The lookup above has already inserted an empty pointer for this exchange. It is removed
    // because the detach loop calls Shutdown on each entry without a null check.
    f.engines.erase(exchange);
    return nullptr;
  }
  engine = std::move(started);
  return engine.get();
}

// ---- attach and detach ----

int PTAttachToProdTblEventLoop(QELmSession* session, PTEventCallback callback, intptr_t owner) {
  // Attaching again with the same callback and owner succeeds without opening anything new, while
  // a different callback or a different nonzero owner is refused. An owner of 0 stands for none.
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  if (f.eventCallback && f.eventCallback != callback) return 0;
  f.eventCallback = callback;
  if (f.owner != 0 && f.owner != owner) return 0;
  f.owner = owner;
  if (f.session) return 1;
  if (!session || !session->IsInitialized()) {
    FrameLog().Log(kx_log::kSeverityError, 10001132,
                   "PTAttachToProdTblEventLoop: Session is not initialized");
    return 0;
  }
  try {
    // The frame works on its own session object, built from the caller's. The timer, advisory
    // handler, inbox and senders are all created from this one, so it has to come first.
    f.session.emplace(*session);
    f.timer = new PTUpdateProdTableTimer(*f.session);
    f.advisory = std::make_unique<PTUpdateAdvisoryHandler>(*f.session);
    f.inbox = new PTInbox(PT_MESSAGE_INBOX);
    kx_stream_ns::QELmInbox handle = f.session->CreateInbox(*f.inbox);
    f.inboxSubject = kx_stream_ns::GetSubscriptionSubject(handle);
    // The text form is kept so that PTDispatch can compare each reply subject with it.
    f.inboxText = f.inboxSubject.ToString();
  } catch (const trn::KXMException& e) {
    FrameLog().Log(kx_log::kSeverityError, 10001132, "PTAttachToProdTblEventLoop: %s",
                   e.GetMessage().c_str());
    // Whatever was created before the exception is undone by the normal detach, which checks the
    // inbox and timer for null and so copes with a half-finished attach.
    PTDetachFromProdTblEventLoop();
    return 0;
  }
  return 1;
}

int PTDetachFromProdTblEventLoop() {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  if (!f.session) {
    // Attaching records the callback and owner before a session is opened, so they are cleared
    // here even if there was none. Otherwise a later attach by another owner would be refused.
    f.eventCallback = nullptr;
    f.owner = 0;
    return 1;
  }
  // Listeners, the inbox and the timer are raw pointers that are closed here and not deleted. All
  // that was made from the session goes before session.reset() below.
  for (PTInbox* listener : f.listeners) listener->Close();
  f.listeners.clear();
  if (f.inbox) f.inbox->Close();
  f.inbox = nullptr;
  f.inboxSubject = QELmSubject();
  f.inboxText.clear();
  for (auto& [exchange, engine] : f.engines) engine->Shutdown();
  f.engines.clear();
  f.advisory.reset();
  if (f.timer) {
    // Clearing the active flag first stops an onTimer pass from setting its interval again once
    // the timer is being closed.
    f.timer->SetActive(false);
    f.timer->Close();
  }
  f.timer = nullptr;
  f.senders.clear();
  f.session.reset();
  f.eventCallback = nullptr;
  f.owner = 0;
  return 1;
}

bool PTIsAttached() {
  CriticalSectionLock lock(PTModuleLock());
  return PTFrame().session.has_value();
}

QELmSubject PTInboxSubject() {
  CriticalSectionLock lock(PTModuleLock());
  return PTFrame().inboxSubject;
}

int PTAttachSubject(const std::string& subject, int broadcast) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  if (!f.session) return 1;
  auto* listener = new PTInbox(broadcast ? PT_MESSAGE_BROADCAST_LISTENER : PT_MESSAGE_SUBJECT);
  try {
    (void)f.session->CreateListener(subject, *listener);
  } catch (const trn::KXMException& e) {
    FrameLog().Log(kx_log::kSeverityError, 10001132, "PTAttachSubject: %s", e.GetMessage().c_str());
    listener->Close();
    return 1;
  }
  // Kept so that detaching can close it. A listener whose subscription failed is closed at once
  // and never enters the list.
  f.listeners.push_back(listener);
  return 1;
}

// A subject ending in a dot is a prefix that gets the exchange number appended; other subjects are
// used as they stand. Only KX_PRODTBL_WRITE names our inbox for the reply, because the receiver's
// WRITE case answers with KX_PRODTBL_UPDATED to that subject.
int PTBroadcast(Streamable* message, QELmSession* /*session*/, const std::string& subject) {
  CriticalSectionLock lock(PTModuleLock());
  if (!PTFrame().inbox) return 0;
  auto* reply = dynamic_cast<Reply*>(message);
  if (!reply) return 1;
  std::string to = subject;
  if (!to.empty() && to.back() == '.')
    to += kx_coreutils_ns::GetNumberString(reply->header.exchange);
  try {
    PTSend(to, *reply, reply->header.trnCode == trn::KX_PRODTBL_WRITE);
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001157, "PTBroadcast", e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(10001156, "PTBroadcast", e);
  }
  return 1;
}

// ---- the dispatcher ----

void PTInbox::onData(QELmSession& /*session*/, const QELmSubject& /*subject*/,
                     kx_stream_ns::QELmSender* reply, Streamable* object,
                     const kx_stream_ns::QELmInbox& /*handle*/) {
  // A message without a reply sender is passed on with an unset subject, which the dispatcher
  // tests with IsSet() before it answers.
  PTDispatch(m_kind, object, reply ? reply->GetSubject() : QELmSubject());
}

namespace {

// Whether a listener of the kind takes the code while the table is in the state.
bool Admitted(int32_t kind, int32_t state, int32_t code) {
  // The inbox goes by state alone: it takes messages only during a point-to-point transaction. The
  // two listeners take everything during a broadcast update, and otherwise just the few codes that
  // make sense without a transaction.
  switch (kind) {
    case PT_MESSAGE_INBOX:
      return state == PT_LOAD_TABLE_PT || state == PT_UPDATE_TABLE_PT || state == PT_TABLE_SERVER;
    case PT_MESSAGE_SUBJECT:
      return state == PT_UPDATE_TABLE_BC || code == trn::KX_PRODTBL_UPDREQ ||
             code == trn::KX_PRODTBL_LOADREQ || code == trn::KX_PRODTBL_UPDATED;
    case PT_MESSAGE_BROADCAST_LISTENER:
      return state == PT_UPDATE_TABLE_BC || code == trn::KX_PRODTBL_REPLY ||
             code == trn::KX_TICKTBL_REPLY;
    default:
      return false;
  }
}

void LogCompleted(const ProductTable& table) {
  FrameLog().Log(kx_log::kSeverityInfo, 10001160, "%s Product Table transaction with %s completed",
                 PTExchangeName(table.exchange),
                 PTDotted(table.transactionHeader.nElements).c_str());
}

// The last product of a chunk, bounded by what the chunk holds.
const ProdTblReply* LastProduct(const Reply& message) {
  auto* list = message.PayloadAs<SAR_ProdTblReply>();
  if (!list || !list->m_array) return nullptr;
  // The announced count comes from the sender, so the smaller of it and the real list size is
  // used. Announced 50 with 20 held gives index 19; a zero or negative count gives null.
  const int32_t announced = message.header.nElements;
  const int32_t held = static_cast<int32_t>(list->GetSize());
  const int32_t count = announced < held ? announced : held;
  return count > 0 ? &list->m_array[count - 1] : nullptr;
}

}  // namespace

void PTDispatch(int32_t kind, Streamable* object, const QELmSubject& replySubject) {
  PTFrameState& f = PTFrame();
  auto* message = dynamic_cast<Reply*>(object);
  if (!message) return;
  Header& h = message->header;
  if (h.trnCode == trn::KX_EXCHANGE_STATUS) return;
  const int32_t code = h.trnCode;
  const int32_t exchange = h.exchange;

  CriticalSectionLock lock(PTModuleLock());
  if (IsSameSubject(replySubject, f.inboxText)) return;  // an own broadcast coming back
  // The callback is copied out because _EndTransaction erases the map entry, while the test at the
  // end of this function still needs to know whether there was one.
  const auto found = f.completions.find(exchange);
  const PTCompletionCallback completion = found == f.completions.end() ? nullptr : found->second;
  // Only these codes may create a table for an exchange not seen before. Other messages for an
  // unknown exchange are dropped.
  const bool create = code == trn::KX_TICKTBL_BEGIN || code == trn::KX_PRODTBL_BEGIN ||
                      code == trn::KX_PRODTBL_UPDATED;
  ProductTable* table = _GetProductTable(exchange, create ? PT_CREATE_TABLE : PT_GET_TABLE);
  if (!table) return;

  // An idle, file-backed table joins a broadcast update when a begin message of the same protocol
  // version arrives. This has to precede the admission test: a subject listener refuses a begin in
  // PT_INITIAL_STATE but accepts it once the state is PT_UPDATE_TABLE_BC.
  if (kind == PT_MESSAGE_SUBJECT && table->transactionState == PT_INITIAL_STATE &&
      h.iOpaque == kPTProtocolVersion && table->fileBacked &&
      (code == trn::KX_TICKTBL_BEGIN || code == trn::KX_PRODTBL_BEGIN))
    _StartTransaction(PT_UPDATE_TABLE_BC, table, h, nullptr, PT_ADD_TIMER);

  if (!Admitted(kind, table->transactionState, code)) return;
  // The event callback learns the transaction the message belonged to, even when the message
  // ended it.
  const int32_t admittedState = table->transactionState;

  if (code == trn::KX_TICKTBL_BEGIN || code == trn::KX_PRODTBL_BEGIN) {
    // A table mask that has PT_MAX_BIT is never replaced by one that lacks it; in the other cases
    // the sender's mask is adopted. The header then gets the resulting mask, so the handlers below
    // see the table's value.
    if ((h.connectionId & PT_MAX_BIT) || !(table->fieldMask & PT_MAX_BIT))
      table->fieldMask = h.connectionId;
  }
  h.connectionId = table->fieldMask;

  PTEvent event;
  event.message = message;
  event.replySubject = replySubject;
  event.listenerKind = kind;
  // Hands the message to the completion callback without the lock; false when there is none.
  auto handOver = [&]() -> int {
    // The lock is released for the call, so the transaction may change or end meanwhile. Cases
    // that act on the state afterwards read it from the table again instead of using
    // admittedState.
    event.state = table->transactionState;
    lock.Unlock();
    const int result = completion(event);
    lock.Lock();
    return result;
  };
  // A request id of -1 marks a message that neither asks for a next chunk nor extends the
  // time-out.
  const bool takesNext = h.requestId != -1;
  const int32_t mode = h.trnNumber;
  bool publish = false;

  switch (code) {
    case trn::KX_TICKTBL_REPLY:
      if (completion)
        handOver();
      else
        _AcceptTickTable(*message);
      if (takesNext) _RestartTimer(table);
      break;
    case trn::KX_TICKTBL_BEGIN:
      if (completion)
        handOver();
      else
        PTMarkTickTables(exchange);
      break;
    case trn::KX_TICKTBL_END:
      if (completion)
        handOver();
      else
        PTRemoveMarkedTickTables(exchange);
      break;
    case trn::KX_PRODTBL_REQUEST:
      PTHandleProdTableRequest(h, &*f.session, replySubject, nullptr);
      _RestartTimer(table);
      break;
    // Continues a table from the product the peer names. With an empty list nothing is sent,
    // though the time-out is still extended.
    case trn::KX_PRODTBL_REQNEXT: {
      auto* list = message->PayloadAs<SAR_ProdID>();
      const ProdID* start =
          list && list->GetSize() > 0 && list->m_array ? &list->m_array[0] : nullptr;
      if (start) PTHandleProdTableRequest(h, &*f.session, replySubject, start);
      _RestartTimer(table);
      break;
    }
    // A full transfer marks the existing products here and removes those still marked at
    // KX_PRODTBL_END. A transfer of modified products skips both steps, since products it doesn't
    // mention must stay.
    case trn::KX_PRODTBL_BEGIN:
      if (completion)
        handOver();
      else if (mode != PT_SEND_MODIFIED_PRODUCTS)
        PTMarkProducts(exchange, 1);
      break;
    case trn::KX_PRODTBL_REPLY:
      if (completion)
        handOver();
      else
        _AcceptProducts(*message);
      if (takesNext) {
        if (table->transactionState == PT_LOAD_TABLE_PT ||
            table->transactionState == PT_UPDATE_TABLE_PT) {
          const ProdTblReply* last = LastProduct(*message);
          // The last product received is the starting point of the next chunk. During a broadcast
          // update the chunks arrive unasked, so only the time-out is extended.
          if (last) _LoadNextProdTableChunk(&last->stProd, replySubject, h);
        }
        _RestartTimer(table);
      }
      break;
    case trn::KX_PRODTBL_END:
      if (completion)
        handOver();
      else if (mode != PT_SEND_MODIFIED_PRODUCTS)
        PTRemoveMarkedProducts(exchange);
      if (table->transactionState == PT_LOAD_TABLE_PT ||
          table->transactionState == PT_UPDATE_TABLE_PT) {
        // Only a point-to-point transfer is confirmed. A failed send is logged and swallowed so
        // that the transaction is still ended below.
        Reply accept = PTAnswer(h, trn::KX_PRODTBL_ACCEPT);
        accept.header.iOpaque = kPTProtocolVersion;
        try {
          if (replySubject.IsSet()) PTSend(replySubject, accept, true);
        } catch (const trn::KXMException& e) {
          PTLogMessagingException(10001159, "PTInbox: KX_PRODTBL_END", e.GetMessage());
        } catch (const std::exception& e) {
          PTLogStdException(10001158, "PTInbox: KX_PRODTBL_END", e);
        }
        FrameLog().Log(kx_log::kSeverityInfo, 10001160,
                       "%s Product Table transaction with %s completed", PTExchangeName(exchange),
                       PTDotted(h.nElements).c_str());
      }
      _EndTransaction(table, PT_REMOVE_TIMER);
      FTPProcessQueue();
      break;
    case trn::KX_PRODTBL_ACCEPT:
      LogCompleted(*table);
      // The event callback gets our own transaction id instead of the one in the peer's message.
      // The publish itself waits until the lock is released.
      h.requestId = table->transactionId;
      publish = _EndTransaction(table, PT_REMOVE_TIMER) == 1;
      FTPProcessQueue();
      break;
    case trn::KX_PRODTBL_UPDACC:
      PTHandleProdTableRequest(h, &*f.session, replySubject, nullptr);
      break;
    case trn::KX_PRODTBL_LOADACC:
      // The load starts from the beginning of the table, unless a completion callback refuses it
      // by returning nonzero.
      if (!completion || handOver() == 0) _LoadNextProdTableChunk(nullptr, replySubject, h);
      break;
    case trn::KX_PRODTBL_UPDATED:
      if (completion) handOver();
      if (table->transactionState != PT_INITIAL_STATE) _EndTransaction(table, PT_REMOVE_TIMER);
      if (table->fileBacked) PTReadProdTableFile(exchange, GetPTEnvironment().EnvironmentName());
      break;
    case trn::KX_PRODTBL_FAILED:
      // In this message requestId carries the error code, so it is logged before being replaced by
      // the transaction id. PT_ERROR_GET_TABLE is left in place for the event callback to see.
      _RejectRequest(h, h.requestId);
      if (h.requestId != PT_ERROR_GET_TABLE) h.requestId = table->transactionId;
      _EndTransaction(table, PT_REMOVE_TIMER);
      FTPProcessQueue();
      break;
    case trn::KX_PRODTBL_WRITE: {
      PTSetUpdateCounter(exchange, PTGetUpdateCounter(exchange) + 1);
      PTWriteProdTableFile(exchange, GetPTEnvironment().EnvironmentName());
      // The received message is reused as the answer. As h refers to its header, the event
      // callback below also gets KX_PRODTBL_UPDATED and not KX_PRODTBL_WRITE.
      h.trnCode = trn::KX_PRODTBL_UPDATED;
      try {
        if (replySubject.IsSet()) PTSend(replySubject, *message, true);
      } catch (const trn::KXMException& e) {
        PTLogMessagingException(10001157, "PTBroadcast", e.GetMessage());
      } catch (const std::exception& e) {
        PTLogStdException(10001156, "PTBroadcast", e);
      }
      _EndTransaction(table, PT_REMOVE_TIMER);
      break;
    }
    default:
      break;
  }

  // handOver overwrites event.state, so the state at admission is put back. Callback and owner are
  // copied before unlocking because a detach could clear them afterwards.
  event.state = admittedState;
  const PTEventCallback callback = f.eventCallback;
  const intptr_t owner = f.owner;
  lock.Unlock();
  if (!completion && callback) callback(h.trnCode, h.requestId, exchange, &event, owner);
  if (publish) {
    // Products queued during the publish that was just accepted go out now, after the callback has
    // been told about the finished one.
    PTPublishProducts(exchange, kPTPublishSubject, {});
    FrameLog().Log(kx_log::kSeverityInfo, 10001162, "Publishing queued products [%d]", exchange);
  }
}

// ---- update timer and advisories ----

PTUpdateProdTableTimer::PTUpdateProdTableTimer(QELmSession& session)
    : QELmTimerCallback(session, GetPTEnvironment().TimerMs(kPTUpdateTimerMs), false, true) {}

void PTUpdateProdTableTimer::Add(Pending entry) {
  CriticalSectionLock lock(m_lock);
  m_pending.push_back(std::move(entry));
}

// Tries each queued update once per pass. m_lock is free during the attempts, so Add can queue
// more entries and observers run without it.
void PTUpdateProdTableTimer::onTimer(QELmSession& /*session*/,
                                     kx_stream_ns::QELmTimerHandle& /*handle*/) {
  std::vector<Pending> pending;
  {
    CriticalSectionLock lock(m_lock);
    pending.swap(m_pending);
  }
  std::vector<Pending> kept;
  for (Pending& p : pending) {
    const int32_t id = _UpdateProdTable(p.exchange, p.subject, PT_SEND_MODIFIED_PRODUCTS);
    if (id > 0) {
      FrameLog().Log(kx_log::kSeverityInfo, 10002437, "%s product table transfer started, id=%d.",
                     PTExchangeName(p.exchange), id);
      // An id above 0 means the transfer started. The deadline is looked at only after a failed
      // attempt, so even an expired entry gets one try. With a deadline of 1000, an entry is kept
      // at second 1000 and dropped at 1001.
      if (p.observer) p.observer->OnTransferStarted(p.exchange, p.subject, id);
    } else if (GetPTEnvironment().NowSeconds() > p.deadline) {
      FrameLog().Log(kx_log::kSeverityInfo, 10002439, "%s product table transfer timed out.",
                     PTExchangeName(p.exchange));
      if (p.observer) p.observer->OnTransferTimedOut(p.exchange, p.subject);
    } else {
      kept.push_back(std::move(p));
    }
  }
  {
    CriticalSectionLock lock(m_lock);
    // Entries added during the pass go behind the ones kept, which preserves the order of queuing.
    kept.insert(kept.end(), std::make_move_iterator(m_pending.begin()),
                std::make_move_iterator(m_pending.end()));
    m_pending.swap(kept);
  }
  if (!m_active) return;
  try {
    SetInterval(GetPTEnvironment().TimerMs(kPTUpdateTimerMs), false);
  } catch (const trn::KXMException& e) {
    FrameLog().Log(kx_log::kSeverityError, 10002440,
                   "KXM error received while in PTUpdateProdTableTimer: %s",
                   e.GetMessage().c_str());
  }
}

// Returns false when there is no timer to hold the entry. The observer is kept as a plain pointer,
// so it must live until it has been told of the start or the time-out.
bool PTQueueProdTableUpdate(int32_t exchange, const std::string& subject, int64_t deadline,
                            PTUpdateObserver* observer) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  if (!f.timer) return false;
  f.timer->Add({exchange, subject, deadline, observer});
  return true;
}

void PTUpdateAdvisoryHandler::OnAdvisory(QELmSession& /*session*/, int32_t /*code*/,
                                         std::string /*text*/) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  // The advisory's code isn't examined: any advisory is a prompt to check the timer, and nothing
  // happens while it still has its library timer.
  if (!f.session || (f.timer && f.timer->HasTimer())) return;
  try {
    if (f.timer) f.timer->Close();
    f.timer = new PTUpdateProdTableTimer(*f.session);
  } catch (const trn::KXMException& e) {
    // With no timer, PTQueueProdTableUpdate returns false, and the next advisory tries to create
    // one again.
    f.timer = nullptr;
    FrameLog().Log(kx_log::kSeverityError, 10002440,
                   "KXM error received while in PTUpdateProdTableTimer: %s",
                   e.GetMessage().c_str());
  }
}

}  // namespace kx_core_ns
