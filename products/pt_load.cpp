// The loading side of the product-table protocol: asking for a table by messages or by file
// transfer, accepting load and update requests, applying what arrives and refusing.
#include <cstdio>
#include <string>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "products/product_table_file.h"
#include "products/pt_environment.h"
#include "products/pt_frame_state.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"
#include "transfer/queued_transfer_request.h"

namespace kx_core_ns {

using kx_coreutils_ns::CriticalSectionLock;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;
namespace trn = kx_stream_ns;

namespace {

// Drives a product-table transfer between two sides, as messages or as a file. Asking, accepting a
// load and accepting an update go the same way: check the session, the table and its transaction
// state, send or hand over to the transfer engine, then call _StartTransaction. Message data then
// comes in by chunks through _AcceptProducts, file data through _OnTransferDone, which installs
// the file and ends the transaction. The shared state is the PTFrame() object and the table's
// transactionState, read and changed here under the module lock. Messaging and standard exceptions
// are logged and turned into a 0 result.
kx_log::Logger& LoadLog() { return kx_log::GetDefaultLogger(); }

// The format needs exactly two %s: the first takes the requester's address, which a request
// carries in nElements, the second the exchange name. Accepted requests are logged through it as
// well, not just aborted ones.
void LogAbort(uint32_t id, const char* format, const Header& request) {
  LoadLog().Log(kx_log::kSeverityInfo, id, format, PTDotted(request.nElements).c_str(),
                PTExchangeName(request.exchange));
}

// Sends a Reply copy of the request with the code to the requester, the module inbox as reply
// address; a messaging failure is logged and the transaction goes on.
void Acknowledge(const Header& request, int32_t code, const QELmSubject& to, uint32_t stdId,
                 uint32_t messagingId, const char* operation) {
  Reply answer = PTAnswer(request, code);
  try {
    PTSend(to, answer, true);
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(messagingId, operation, e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(stdId, operation, e);
  }
}

// Hands the result to the registered event callback. The callback and its owner value are copied
// under the lock and called after that lock is released, so this function does not hold the module
// lock while outside code runs. The event is a local, so the pointer passed on is valid only
// during the call.
void ReportToServer(int32_t code, int32_t requestId, int32_t exchange, Streamable* message,
                    int32_t state) {
  PTEventCallback callback = nullptr;
  intptr_t owner = 0;
  {
    CriticalSectionLock lock(PTModuleLock());
    callback = PTFrame().eventCallback;
    owner = PTFrame().owner;
  }
  if (!callback) return;
  PTEvent event;
  event.message = message;
  event.state = state;
  callback(code, requestId, exchange, &event, owner);
}

// Puts the received temporary file in place of the table file after the file reader accepted
// it; on refusal the old file and the old table stay. True when installed.
bool InstallReceivedTable(ProductTable& table) {
  const int32_t exchange = table.exchange;
  const std::string file = PTGetProdTableFileName(exchange, GetPTEnvironment().EnvironmentName());
  const std::string temporary =
      PTGetProdTableTempFileName(exchange, GetPTEnvironment().EnvironmentName());
  // Without a table file name there is nowhere to install to, so the load counts as failed and no
  // file is touched.
  if (file.empty()) return false;
  const std::string kept = file + "_old";
  // A full copy taken before the reader runs, since the reader works on the table of the same
  // exchange and may have changed it by the time it refuses the file.
  const ProductTable before = table;
  // The old file is moved aside first, which frees the name for the received one and keeps a way
  // back. A failed rename is taken as "there was no old file", so hadFile decides below whether to
  // restore or just remove.
  const bool hadFile = std::rename(file.c_str(), kept.c_str()) == 0;
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    // The received file could not take the name, so the old file gets it back; the table in memory
    // has not been touched yet.
    if (hadFile) std::rename(kept.c_str(), file.c_str());
    LoadLog().Log(kx_log::kSeverityError, 10001125, "Could not move received product table %s",
                  temporary.c_str());
    return false;
  }
  // The old file is deleted only after the reader has accepted the new one; until then it is the
  // only copy on disk to return to.
  if (PTReadProdTableFile(exchange, GetPTEnvironment().EnvironmentName())) {
    if (hadFile) std::remove(kept.c_str());
    return true;
  }
  // The reader refused the received file: the previous one goes back, and the table with it.
  if (hadFile)
    std::rename(kept.c_str(), file.c_str());
  else
    std::remove(file.c_str());
  // Only the content goes back: counter, mask, tick tables and products. The transaction state is
  // left as it is, because the caller still has to end the running transaction.
  ProductTable* now = _GetProductTable(exchange, PT_GET_TABLE);
  now->updateCounter = before.updateCounter;
  now->fieldMask = before.fieldMask;
  now->tickTables = before.tickTables;
  now->products = before.products;
  LoadLog().Log(
      kx_log::kSeverityError, 10001111,
      "Received product table for exchange %d failed its checks; the old table stays [%d]",
      exchange, exchange);
  return false;
}

}  // namespace

// Tells the requester that its request was refused; returns 1 only when the reply was sent. The
// message code is KX_PRODTBL_FAILED and the reason travels in requestId, so the requester's own
// request id is not echoed.
int _SendFailedReply(const Header& request, int32_t code, const QELmSubject& replySubject,
                     bool log) {
  // The accepting functions call this with the module lock already held, so the lock must allow
  // the same thread to enter again.
  CriticalSectionLock lock(PTModuleLock());
  // Done before the session check, so a refusal is recorded even when no reply can be sent.
  if (log) _RejectRequest(request, code);
  if (!PTFrame().session || !replySubject.IsSet()) return 0;
  Reply failed = PTAnswer(request, trn::KX_PRODTBL_FAILED);
  failed.header.requestId = code;
  try {
    PTSend(replySubject, failed, true);
    return 1;
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001169, "_RejectRequest", e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(10001168, "_RejectRequest", e);
  }
  return 0;
}

// Asks the server for one chunk. With no last product it sends KX_PRODTBL_REQUEST, which starts
// from the beginning; otherwise it sends KX_PRODTBL_REQNEXT with the last product received, and
// the server goes on behind it. Returns 0 when nothing was sent.
int _LoadNextProdTableChunk(const ProdID* last, const QELmSubject& server, const Header& header) {
  CriticalSectionLock lock(PTModuleLock());
  if (!PTFrame().session || !PTFrame().inbox || !server.IsSet()) return 0;
  try {
    Reply request = PTAnswer(header, last ? trn::KX_PRODTBL_REQNEXT : trn::KX_PRODTBL_REQUEST);
    request.header.iOpaque = kPTProtocolVersion;
    SAR_ProdID after(1);
    if (last) {
      after.GetArray()[0] = *last;
      request.SetPayload(&after, false);
    }
    PTSend(server, request, true);
    // The payload is a local that is destroyed before the request, so it is detached once the
    // message is out.
    request.SetPayload(nullptr, false);
    return 1;
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001166, "_LoadNextProdTableChunk", e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(10001165, "_LoadNextProdTableChunk", e);
  }
  return 0;
}

void _AcceptTickTable(Reply& message) {
  auto* tick = message.PayloadAs<TickTable>();
  if (tick) PTAddTickTable(message.header.exchange, *tick, true);
}

void _AcceptProducts(Reply& message) {
  auto* list = message.PayloadAs<SAR_ProdTblReply>();
  if (!list || !list->m_array) return;
  // The announced count is bounded by what the chunk holds.
  const int32_t held = static_cast<int32_t>(list->GetSize());
  // For example, 50 announced with 30 held gives 30, and 20 announced with 30 held gives 20. A
  // zero or negative number applies nothing.
  const int32_t count = message.header.nElements < held ? message.header.nElements : held;
  for (int32_t i = 0; i < count; ++i) {
    const ProdTblReply& product = list->m_array[i];
    // A row with flag 1 removes the product; with any other value the row is stored as a product.
    if (product.iDeleteFlag == 1) {
      PTDeleteProduct(product.stProd);
      continue;
    }
    ProductRecord record;
    PTReplyToProduct(product, record);
    PTSetProduct(&record, true);
  }
}

// Starts loading a table from the peer, creating an empty one if needed. Returns 0 when the load
// could not be started, for instance because another transaction is running on the table;
// otherwise the result of _StartTransaction.
int32_t PTLoadProdTable(int32_t exchange, const std::string& peerSubject,
                        PTCompletionCallback callback, int32_t sendMode) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  if (!f.session) return 0;
  ProductTable* table = _GetProductTable(exchange, PT_CREATE_TABLE);
  if (table->transactionState != PT_INITIAL_STATE) return 0;
  Reply request;
  Header& h = request.header;
  h.trnCode = trn::KX_PRODTBL_LOADREQ;
  h.exchange = exchange;
  h.requestId = 0;
  // Header fields are reused here: trnNumber carries the send mode, by which the serving side
  // picks products, nElements this machine's address, and connectionId the field mask.
  h.trnNumber = sendMode;
  h.nElements = static_cast<int32_t>(GetPTEnvironment().LocalAddress());
  h.iOpaque = kPTProtocolVersion;
  h.connectionId = table->fieldMask;
  try {
    if (sendMode == PT_FTP_TABLE) {
      h.trnCode = trn::KX_PRODTBL_LOADREQ_FTP_BINARY;
      CKXFTP_Ex* engine = PTEngine(exchange);
      // One engine serves an exchange, so a busy one makes the load fail here instead of mixing
      // two transfers.
      if (!engine || !engine->IsIdle()) return 0;
      const std::string temporary =
          PTGetProdTableTempFileName(exchange, GetPTEnvironment().EnvironmentName());
      if (temporary.empty()) return 0;
      // The file is received under the temporary name, so the current table file stays usable
      // until InstallReceivedTable swaps them. An id of 0 or less means that no transfer began,
      // and the table keeps its initial state.
      const int32_t id =
          engine->RequestTransfer(kFtpReceive, QELmSubject(f.session->GetService(), peerSubject),
                                  request, temporary.c_str(), _OnTransferDone, 0, kFtpBinary);
      if (id <= 0) return 0;
      // The engine times the transfer itself.
      return _StartTransaction(PT_LOAD_TABLE_PT, table, h, callback, PT_NOT_ADD_TIMER);
    }
    // The answers to a message load arrive at the inbox, so without one the request would be
    // pointless. The file branch above does not need it.
    if (!f.inbox) return 0;
    PTSend(peerSubject, request, true);
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001139, "PTLoadProdTable", e.GetMessage());
    return 0;
  } catch (const std::exception& e) {
    PTLogStdException(10001138, "PTLoadProdTable", e);
    return 0;
  }
  // Reached only if the send did not throw, so a failed send leaves the table free for another
  // try.
  return _StartTransaction(PT_LOAD_TABLE_PT, table, h, callback, PT_ADD_TIMER);
}

// Accepts a peer's request to load this side's table and makes this side the server. Returns 1
// once the transaction has been started, 0 otherwise.
int PTLoadProdTableAcc(const Header& request, const QELmSubject& replySubject, int32_t /*flags*/) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  try {
    if (!f.session) {
      LogAbort(10001142,
               "Aborting request from %s to load %s Product Table because of invalid session",
               request);
      // With no session this just passes the refusal to _RejectRequest; _SendFailedReply returns
      // before sending.
      _SendFailedReply(request, PT_ERROR_INIT, replySubject, true);
      return 0;
    }
    ProductTable* table = _GetProductTable(request.exchange, PT_GET_TABLE);
    if (!table) {
      LogAbort(10001143,
               "Aborting request from %s to load %s Product Table because of an invalid Product "
               "Table",
               request);
      _SendFailedReply(request, PT_ERROR_INIT, replySubject, true);
      return 0;
    }
    if (request.iOpaque != kPTProtocolVersion) {
      LogAbort(10001144,
               "Aborting request from %s to load %s Product Table because of an invalid version",
               request);
      _SendFailedReply(request, PT_ERROR_BAD_VERSION, replySubject, true);
      return 0;
    }
    if (table->transactionState != PT_INITIAL_STATE) {
      if (table->transactionState != PT_TABLE_SERVER) {
        LoadLog().Log(
            kx_log::kSeverityInfo, 10001145,
            "Aborting request from %s to load %s Product Table. Reason: state=%s, expected "
            "PT_INITIAL_STATE",
            PTDotted(request.nElements).c_str(), PTExchangeName(request.exchange),
            PTStateName(table->transactionState));
        _EndTransaction(table, PT_NOT_REMOVE_TIMER);
        FTPProcessQueue();
        return 0;
      }
      // A new load request while already serving replaces the old transaction, so a requester that
      // starts over is not locked out by its own earlier attempt.
      _EndTransaction(table, PT_REMOVE_TIMER);
    }
    const int32_t code = request.trnCode;
    if (code == trn::KX_PRODTBL_LOADREQ_FTP || code == trn::KX_PRODTBL_LOADREQ_FTP_BINARY) {
      CKXFTP_Ex* engine = PTEngine(request.exchange);
      const std::string file =
          PTGetProdTableFileName(request.exchange, GetPTEnvironment().EnvironmentName());
      if (!engine || file.empty()) return 0;
      const int result =
          engine->AcceptTransfer(kFtpSend, replySubject, request, file.c_str(), _OnTransferDone, 0,
                                 code == trn::KX_PRODTBL_LOADREQ_FTP ? kFtpText : kFtpBinary);
      // Zero means that the engine took the transfer; the table enters the server state only then.
      if (result != 0) return 0;
      _StartTransaction(PT_TABLE_SERVER, table, request, nullptr, PT_NOT_ADD_TIMER);
    } else {
      if (!f.inbox) return 0;
      Acknowledge(request, trn::KX_PRODTBL_LOADACC, replySubject, 10001146, 10001147,
                  "PTLoadProdTableAcc");
      _StartTransaction(PT_TABLE_SERVER, table, request, nullptr, PT_ADD_TIMER);
    }
    LogAbort(10001148, "Handling request from %s to load the %s Product Table", request);
    return 1;
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001147, "PTLoadProdTableAcc", e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(10001146, "PTLoadProdTableAcc", e);
  }
  return 0;
}

// A request from the queue passes the same session, table, version and state checks as a fresh
// one, as things may have changed while it waited. The result is dropped.
void PTServeQueuedLoadRequest(const Header& request, const QELmSubject& replySubject) {
  (void)PTLoadProdTableAcc(request, replySubject, 0);
}

// Accepts a peer's offer to push its table here. Unlike a load, this makes the local side the
// receiver, in state PT_UPDATE_TABLE_PT, and the callback is kept with the transaction.
int PTUpdateProdTableAcc(const Header& request, const QELmSubject& replySubject,
                         PTCompletionCallback callback) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  try {
    if (!f.session) {
      _SendFailedReply(request, PT_ERROR_INIT, replySubject, true);
      LogAbort(10001149,
               "Aborting request from %s to update %s Product Table. Reason: Invalid state",
               request);
      return 0;
    }
    ProductTable* table = _GetProductTable(request.exchange, PT_GET_TABLE);
    if (!table) {
      _SendFailedReply(request, PT_ERROR_GET_TABLE, replySubject, true);
      LogAbort(10001150,
               "Aborting request from %s to update %s Product Table. Reason: _GetProductTable "
               "returned NULL",
               request);
      return 0;
    }
    if (request.iOpaque != kPTProtocolVersion) {
      _SendFailedReply(request, PT_ERROR_BAD_VERSION, replySubject, true);
      LogAbort(10001151,
               "Aborting request from %s to update %s Product Table. Reason: Incorrect version",
               request);
      return 0;
    }
    if (table->transactionState != PT_INITIAL_STATE) {
      if (table->transactionState != PT_UPDATE_TABLE_PT) {
        // The refusal is logged while the shared counter, counted here and once more in
        // _RejectRequest, stays within the logged refusals.
        const bool logged = PTCountRefusal();
        // The requester gets its refusal even when logging is suppressed; the flag controls just
        // the local record.
        _SendFailedReply(request, PT_ERROR_BAD_STATE, replySubject, logged);
        if (logged)
          LoadLog().Log(kx_log::kSeverityInfo, 10001152,
                        "Aborting request from %s to update %s Product Table because of an invalid "
                        "state (%s)",
                        PTDotted(request.nElements).c_str(), PTExchangeName(request.exchange),
                        PTStateName(table->transactionState));
        return 0;
      }
      // A repeated update request restarts the update: the old transaction and its timer go before
      // a new pair is set up.
      _EndTransaction(table, PT_REMOVE_TIMER);
    }
    if (!f.inbox) return 0;
    Acknowledge(request, trn::KX_PRODTBL_UPDACC, replySubject, 10001153, 10001154,
                "PTUpdateProdTableAcc");
    _StartTransaction(PT_UPDATE_TABLE_PT, table, request, callback, PT_ADD_TIMER);
    LogAbort(10001155, "Handling request from %s to update the %s Product Table", request);
    return 1;
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001154, "PTUpdateProdTableAcc", e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(10001153, "PTUpdateProdTableAcc", e);
  }
  return 0;
}

// Called by the transfer engine for both directions. For example, KX_FTP_END on a loading table
// whose file is refused is reported as KX_FTP_FAILED, but the transaction still ends, because the
// test below looks at the original code.
void _OnTransferDone(int32_t code, int32_t requestId, int32_t exchange, Streamable* message,
                     int32_t /*userValue*/) {
  int32_t reported = code;
  int32_t state = PT_INITIAL_STATE;
  {
    CriticalSectionLock lock(PTModuleLock());
    ProductTable* table = _GetProductTable(exchange, PT_GET_TABLE);
    if (!table) return;
    // Read before _EndTransaction, so the event callback learns in which role the transfer ran.
    state = table->transactionState;
    // Only the side that loads installs a file; the serving side's end is the peer's 18514.
    if (code == trn::KX_FTP_END && state == PT_LOAD_TABLE_PT && !InstallReceivedTable(*table))
      reported = trn::KX_FTP_FAILED;
    if (code == trn::KX_FTP_END || code == trn::KX_REQUEST_TIMEOUT || code == trn::KX_FTP_FAILED ||
        code == trn::KX_FTP_ACCEPT) {
      _EndTransaction(table, PT_NOT_REMOVE_TIMER);
      // Queued work runs after the transaction has ended, because a queued load has to pass the
      // state check in PTLoadProdTableAcc.
      FTPProcessQueue();
    }
  }
  ReportToServer(reported, requestId, exchange, message, state);
}

}  // namespace kx_core_ns
