// The product-table protocol: product and tick tables move between this server, its peers, the
// local price server and clients inside the messaging event loop. The module attaches to a
// session, listens on its own inbox and on the subjects the server adds, and routes every
// message by transaction code to the store, to the serving side (a table streamed in chunks of
// at most 50 products of one type) or to the loading side (a table asked for, by messages or by
// file transfer, or pushed in by another side). Each table runs at most one transaction, watched
// by a 30 s request time-out that every chunk restarts.
//
// Every message is a Reply whose header carries the exchange, the code, the sender's field mask
// ("connectionId"), the transaction's request id, the protocol version 3 (iOpaque), the
// requester's address ("nElements") and the send mode ("trnNumber"); an update request travels
// as a bare Header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/trading/prod_id.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"
#include "stream/header.h"

namespace kx_core_ns {

// The transaction running on a table.
inline constexpr int32_t PT_INITIAL_STATE = 0;
inline constexpr int32_t PT_LOAD_TABLE_PT = 1;    // this side loads a table
inline constexpr int32_t PT_UPDATE_TABLE_PT = 2;  // another side pushes an update to this side
inline constexpr int32_t PT_UPDATE_TABLE_BC = 3;  // a broadcast update arrives
inline constexpr int32_t PT_TABLE_SERVER = 4;     // this side serves its table

// Send modes, carried in trnNumber.
inline constexpr int32_t PT_SEND_ALL_PRODUCTS = 0;
inline constexpr int32_t PT_SEND_MODIFIED_PRODUCTS = 1;
inline constexpr int32_t PT_SEND_ALL_PRODUCTS_AT_ONCE = 2;
inline constexpr int32_t PT_FTP_TABLE = 3;
inline constexpr int32_t PT_PUBLISH_PRODUCTS = 4;

// Listener kinds.
inline constexpr int32_t PT_MESSAGE_SUBJECT = 1;
inline constexpr int32_t PT_MESSAGE_INBOX = 2;
inline constexpr int32_t PT_MESSAGE_BROADCAST_LISTENER = 3;

inline constexpr int32_t PT_APPLY_MASK = 1;
inline constexpr int32_t PT_DONT_APPLY_MASK = 2;

// What starting and ending a transaction does with its request time-out.
inline constexpr int32_t PT_REMOVE_TIMER = 0;
inline constexpr int32_t PT_NOT_REMOVE_TIMER = 1;
inline constexpr int32_t PT_ADD_TIMER = 2;
inline constexpr int32_t PT_NOT_ADD_TIMER = 3;

// Refusal codes, carried in requestId of KX_PRODTBL_FAILED.
inline constexpr int32_t PT_ERROR_BAD_STATE = -4;
inline constexpr int32_t PT_ERROR_BAD_VERSION = -3;
inline constexpr int32_t PT_ERROR_GET_TABLE = -2;
inline constexpr int32_t PT_ERROR_INIT = -1;

inline constexpr int64_t kPTProtocolVersion = 3;
inline constexpr int32_t kPTRequestTimeoutMs = 30000;
inline constexpr int kPTChunkProducts = 50;
// The bytes of the counter text that ends a product list.
inline constexpr uint32_t kPTCounterTextSize = 256;
inline constexpr uint32_t kPTUpdateTimerMs = 2000;
// Refusals logged before the rest are only counted, and the count at which it starts over.
inline constexpr int32_t kPTLoggedRefusals = 9;
inline constexpr int32_t kPTRefusalCounterReset = 500000;
// The local trading servers' subject and the one queued products are published to.
inline constexpr const char* kPTLocalServersSubject = "_LOCAL.KXQEL.VelmSrvr2Server";
inline constexpr const char* kPTPublishSubject = "_LOCAL.KXQEL.Server2VelmSrvr";

// The names logged for a state and for a refusal code ("" for none).
const char* PTStateName(int32_t state);
const char* PTErrorName(int32_t code);

// What the module hands to the event and completion callbacks: the message (a Reply from a
// listener; the engine's message or null from a transfer or a time-out), its reply subject, the
// table's transaction state at the time of the call and the kind of listener it arrived on
// (0 when it came from no listener).
struct PTEvent {
  kx_stream_ns::Streamable* message = nullptr;
  kx_stream_ns::QELmSubject replySubject;
  int32_t state = PT_INITIAL_STATE;
  int32_t listenerKind = 0;
  Reply* AsReply() const { return dynamic_cast<Reply*>(message); }
};

// Told of every handled message: (code, request id, exchange, event or null, owner value).
using PTEventCallback = int (*)(int32_t code, int32_t requestId, int32_t exchange, PTEvent* event,
                                intptr_t owner);
// Takes a transaction's tick-table and product messages in place of the default handling; for
// KX_PRODTBL_LOADACC a result of 0 asks for the table.
using PTCompletionCallback = int (*)(PTEvent& event);

// A listener of the module; its data callback is the dispatcher. Closing it deletes it.
class PTInbox : public kx_stream_ns::SelfDeletingQELmCallback {
 public:
  explicit PTInbox(int32_t kind) : m_kind(kind) {}
  void onData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox& handle) override;
  int32_t Kind() const { return m_kind; }

 private:
  int32_t m_kind;
};

// The dispatcher: one message that arrived on a listener of the given kind, with the subject it
// should be answered on (unset: none).
void PTDispatch(int32_t listenerKind, kx_stream_ns::Streamable* object,
                const kx_stream_ns::QELmSubject& replySubject);

// 1 attached; 0 when another callback or owner value is stored, or the session is unusable.
int PTAttachToProdTblEventLoop(kx_stream_ns::QELmSession* session, PTEventCallback callback,
                               intptr_t owner);
// Closes every listener and engine, the timer and the advisory handler; tables stay. 1.
int PTDetachFromProdTblEventLoop();
bool PTIsAttached();
// Listens on the subject (kind 1, or 3 with broadcast set); nothing when detached. 1.
int PTAttachSubject(const std::string& subject, int broadcast);
// The module inbox's subject; unset when detached.
kx_stream_ns::QELmSubject PTInboxSubject();
// Sends a Reply on the subject (a subject ending in "." gets the exchange number appended).
// 0 without the module inbox, else 1.
int PTBroadcast(kx_stream_ns::Streamable* message, kx_stream_ns::QELmSession* session,
                const std::string& subject);

// ---- Serving ----
int PTHandleTickTableRequest(const Header& request, kx_stream_ns::QELmSession* session,
                             const kx_stream_ns::QELmSubject& replySubject);
// Without `start`: the tick tables, KX_PRODTBL_BEGIN and the first chunk; with it, the chunk
// after that product or the end of the list.
int PTHandleProdTableRequest(const Header& request, kx_stream_ns::QELmSession* session,
                             const kx_stream_ns::QELmSubject& replySubject, const ProdID* start);
// Starts a push of this table to the subject; the transaction id, or 0.
int32_t _UpdateProdTable(int32_t exchange, const std::string& subject, int32_t sendMode);
// Queues the listed products for publishing and starts a push in mode PT_PUBLISH_PRODUCTS.
int32_t PTPublishProducts(int32_t exchange, const std::string& subject,
                          const std::vector<ProdID>& products);

// ---- Loading ----
// Asks the peer for its table by messages, or by file transfer with PT_FTP_TABLE; the
// transaction id, or 0 when nothing went out.
int32_t PTLoadProdTable(int32_t exchange, const std::string& peerSubject,
                        PTCompletionCallback callback, int32_t sendMode);
// A peer's load request (by messages or file transfer); 1 accepted, 0 refused.
int PTLoadProdTableAcc(const Header& request, const kx_stream_ns::QELmSubject& replySubject,
                       int32_t flags);
// The form of PTLoadProdTableAcc the deferred transfer queue serves.
void PTServeQueuedLoadRequest(const Header& request, const kx_stream_ns::QELmSubject& replySubject);
// Another side's request to push an update into this table; 1 accepted, 0 refused.
int PTUpdateProdTableAcc(const Header& request, const kx_stream_ns::QELmSubject& replySubject,
                         PTCompletionCallback callback);
int _LoadNextProdTableChunk(const ProdID* last, const kx_stream_ns::QELmSubject& server,
                            const Header& header);
int _SendFailedReply(const Header& request, int32_t code,
                     const kx_stream_ns::QELmSubject& replySubject, bool log);
// The file-transfer engine's completion for table transfers.
void _OnTransferDone(int32_t code, int32_t requestId, int32_t exchange,
                     kx_stream_ns::Streamable* message, int32_t userValue);

// ---- Update timer ----
// Told when a queued push started or gave up.
class PTUpdateObserver {
 public:
  virtual ~PTUpdateObserver() = default;
  virtual void OnTransferStarted(int32_t exchange, const std::string& subject,
                                 int32_t transactionId) = 0;
  virtual void OnTransferTimedOut(int32_t exchange, const std::string& subject) = 0;
};
// Queues a push of the table's modified products to the subject, tried every 2 s until it
// starts or the deadline (seconds since 1970) passes. False when detached.
bool PTQueueProdTableUpdate(int32_t exchange, const std::string& subject, int64_t deadline,
                            PTUpdateObserver* observer);

// The shared refusal counter (tests).
int32_t PTRejectionCounter();
void PTSetRejectionCounter(int32_t value);

}  // namespace kx_core_ns
