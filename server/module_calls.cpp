/*
 * Forwards the server's calls to the login, currency, trader-limit, product-table and transfer
 * modules and to some of the server's own handlers, adapting argument types on the way. Apart from
 * TLGetLocalAddress, each forwarding function first passes its name, often with key arguments, to
 * Record. While recording is on, that text joins a shared list, and a text equal to the armed
 * failing call throws before the module is reached. Notices from the product-table module come
 * back through two adapter functions. Switch recording on before arming a failure, because
 * switching clears both.
 */
#include "server/module_calls.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/log/logger.h"
#include "logins/email_alert_settings.h"
#include "logins/kx_relay_config.h"
#include "logins/locked_accounts.h"
#include "logins/login_decision.h"
#include "logins/login_forwarding.h"
#include "logins/login_request_queue.h"
#include "logins/login_session.h"
#include "messages/crypto/key_agreement.h"
#include "messages/server/email_alert.h"
#include "messages/server/login_req.h"
#include "messaging/api/qelm_sender.h"
#include "products/currency_table.h"
#include "products/product_table.h"
#include "products/product_table_file.h"
#include "products/pt_service.h"
#include "risk/all_traders.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/limit_transactions.h"
#include "risk/risk_audit.h"
#include "risk/trader_change.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"
#include "risk/traders_list_file.h"
#include "server/log_upload.h"
#include "server/peer_table.h"
#include "server/product_table_events.h"
#include "server/risk_file_transfer.h"
#include "server/trader_limit_peers.h"
#include "stream/stream_exceptions.h"
#include "transfer/config_exchange.h"
#include "transfer/kxftp_ex.h"
#include "transfer/queued_transfer_request.h"

namespace kx_server_ns::module_calls {

namespace tl = kx_deprecated_core_ns;

namespace {

// Read without the lock on each recorded call, so that with recording off a call costs one atomic
// load and neither builds text nor waits for g_lock.
std::atomic<bool> g_recording{false};
// Guards the call list, the failing call and the forwarded-login listener pointer. It is not
// recursive, so nothing may call Record while holding it.
std::mutex g_lock;
// The vector is never deleted, so a call recorded while static objects are being destroyed still
// finds it. Use the reference only with g_lock held.
std::vector<std::string>& Calls() {
  static std::vector<std::string>* calls = new std::vector<std::string>;
  return *calls;
}
// The listener of forwarded-login verdicts, while one is open.
kx_core_ns::ForwardedLoginListener* g_forwardedLoginListener = nullptr;
// Empty means no failure is armed. Like the call list it is never deleted and needs g_lock.
std::string& FailingCall() {
  static std::string* call = new std::string;
  return *call;
}

// The text is appended before it is compared, so a call that is made to fail still appears in the
// list. The guard releases the lock as the exception leaves, and the module call behind the Record
// is skipped.
void RecordText(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_lock);
  Calls().push_back(call);
  if (!FailingCall().empty() && FailingCall() == call)
    throw kx_stream_ns::KXMException("injected failure of " + call);
}

// A call's text is built only while calls are recorded: `build` gives it.
void Record(const char* call) {
  if (g_recording.load(std::memory_order_acquire)) RecordText(call);
}
// The constraint admits only callables that yield a string, so a plain name goes to the overload
// above. The callable runs before this function returns, which is why callers may capture locals
// by reference.
template <typename Build>
requires std::is_invocable_r_v<std::string, Build>
void Record(Build&& build) {
  if (g_recording.load(std::memory_order_acquire)) RecordText(build());
}

// The product-table module's notices, passed to the server's handlers.
int ProductTableEvent(int32_t code, int32_t requestId, int32_t exchange, kx_core_ns::PTEvent* event,
                      intptr_t) {
  // Without an event the server's handler still gets the notice, with a default-constructed
  // ProductTableEvent beside the code, request id and exchange.
  kx_server_ns::ProductTableEvent notice;
  if (event != nullptr) {
    notice.message = event->message;
    notice.listenerKind = event->listenerKind;
  }
  return kx_server_ns::OnProductTableEvent(code, requestId, exchange, notice);
}
// The acceptance callback handed to PTUpdateProdTableAcc and PTLoadProdTable; its result goes back
// to the product-table module.
int AcceptUpdate(kx_core_ns::PTEvent& event) {
  return kx_server_ns::AcceptProductTableUpdate(event.message, event.replySubject);
}

// Builds the text that tests must match exactly: the name PTGetChecksum with the argument 7 gives
// "PTGetChecksum(7)".
std::string With(const char* name, const std::string& argument) {
  return std::string(name) + "(" + argument + ")";
}
std::string With(const char* name, int32_t argument) {
  return With(name, std::to_string(argument));
}

}  // namespace

void ShutdownLoginSession() {
  Record("ShutdownLoginSession");
  kx_core_ns::ShutdownLoginSession();
}

// Waits for the login threads with the given bound, then shuts down the session if there is one,
// whatever the wait returned. The result is the wait's own. The shutdown goes straight to the
// login module, so the list shows EndLoginThreads alone.
bool EndLoginThreads(std::chrono::milliseconds bound) {
  Record("EndLoginThreads");
  const bool ended = kx_core_ns::WaitForLoginThreads(bound);
  if (kx_core_ns::HasLoginSession()) kx_core_ns::ShutdownLoginSession();
  return ended;
}

void DisconnectLoginSession() {
  Record("DisconnectLoginSession");
  kx_core_ns::DisconnectLoginSession();
}

void CloseForwardedLoginListener() {
  // Must stay ahead of the guard below: RecordText locks the same mutex, and taking it twice on
  // one thread would hang.
  Record("CloseForwardedLoginListener");
  std::lock_guard<std::mutex> lock(g_lock);
  // Clearing the pointer after Close makes a second call do nothing.
  if (g_forwardedLoginListener != nullptr) {
    g_forwardedLoginListener->Close();
    g_forwardedLoginListener = nullptr;
  }
}
int32_t GetCheckLoginsMode() {
  Record("GetCheckLoginsMode");
  return kx_core_ns::GetCheckLoginsMode().m_value;
}
void CreateForwardedLoginListener(QELmSession& session) {
  Record("CreateForwardedLoginListener");
  // Built before the lock is taken, so the constructor runs unlocked, and if it throws the stored
  // pointer is unchanged.
  auto* listener = new kx_core_ns::ForwardedLoginListener(session);
  std::lock_guard<std::mutex> lock(g_lock);
  g_forwardedLoginListener = listener;
}
void KXRelayConfigLoadConfiguration() {
  Record("KXRelayConfigLoadConfiguration");
  kx_core_ns::KXRelayConfig::LoadConfiguration();
}

void ELHandleLoginRequest(Request& request, const std::string& replySubject, QELmSession& session) {
  Record([&] {
    // The password is never recorded, only whether one arrived.
    const auto* login = request.PayloadAs<kx_core_ns::LoginReq>();
    std::string what = "none";
    if (login != nullptr) {
      // strnlen stops at the field's size, so an identifier that fills its array without a
      // terminator is not read past its end. Member ABC and trader T1 with a password read "ABC/T1
      // password given"; a request without a login payload reads "none".
      what = std::string(login->memberId, strnlen(login->memberId, sizeof login->memberId)) + "/" +
             std::string(login->traderId, strnlen(login->traderId, sizeof login->traderId)) +
             (login->passwd[0] == '\0' ? " empty password" : " password given");
    }
    return "ELHandleLoginRequest(" + what + " to " + replySubject + ")";
  });
  // The login service takes its own copy into a slot.
  kx_core_ns::ELHandleLoginRequest(session, &request, replySubject.c_str());
}

// None of the three texts may be null, since a std::string is built from each while calls are
// recorded.
bool IsAdministrativeTrader(const char* member, const char* group, const char* trader) {
  Record([&] {
    return With("IsAdministrativeTrader",
                std::string(member) + "/" + std::string(group) + "/" + std::string(trader));
  });
  return kx_core_ns::IsAdministrativeTrader(member, group, trader);
}

void ELHandleAccountRequest(const Header& header, const std::string& replySubject,
                            QELmSession& session) {
  Record([&] { return With("ELHandleAccountRequest", header.exchange); });
  kx_core_ns::ELHandleAccountRequest(session, &header, replySubject.c_str());
}

// The recorded text holds the transaction code and the client's reply subject; ownReplySubject is
// passed on but not shown.
void ELHandleEmailAlertRequest(const Header& header, const std::string& replySubject,
                               QELmSession& session, const QELmSubject& ownReplySubject) {
  Record([&] {
    return With("ELHandleEmailAlertRequest",
                std::to_string(header.trnCode) + " to " + replySubject);
  });
  kx_core_ns::ELHandleEmailAlertRequest(session, &header, replySubject.c_str(), ownReplySubject);
}

void LoadLockedAccounts() {
  Record("LoadLockedAccounts");
  kx_core_ns::LoadLockedAccounts();
}
void SaveLockedAccounts() {
  Record("SaveLockedAccounts");
  kx_core_ns::SaveLockedAccounts();
}
void ScheduleLockedAccountsSave() {
  Record("ScheduleLockedAccountsSave");
  kx_core_ns::ScheduleLockedAccountsSave();
}
void FlushLockedAccountsSave() {
  Record("FlushLockedAccountsSave");
  kx_core_ns::FlushLockedAccountsSave();
}
// The transaction code is in the text so that different account messages can be told apart in the
// list.
void ApplyAccountMessage(const Reply& message) {
  Record([&] { return With("ApplyAccountMessage", message.header.trnCode); });
  kx_core_ns::ApplyAccountMessage(&message);
}
bool LockAccount(int32_t exchange, const kx_core_ns::LoginReq& login) {
  // The login fields may lack a terminator, so each is copied with a bound into a string whose
  // c_str() the login module can take. They are copied even when nothing is recorded, because the
  // call below needs them.
  const std::string member(login.memberId, strnlen(login.memberId, sizeof login.memberId));
  const std::string group(login.groupId, strnlen(login.groupId, sizeof login.groupId));
  const std::string trader(login.traderId, strnlen(login.traderId, sizeof login.traderId));
  // The text shows exchange and trader only: exchange 5 and trader T1 give "LockAccount(5 T1)".
  Record([&] { return With("LockAccount", std::to_string(exchange) + " " + trader); });
  return kx_core_ns::LockAccount(exchange, member.c_str(), group.c_str(), trader.c_str(),
                                 login.cltAddress.s_addr);
}

void ReadEmailAlertFile() {
  Record("ReadEmailAlertFile");
  kx_core_ns::ReadEmailAlertFile();
}
int32_t GetEmailAlertUpdateCount() {
  Record("GetEmailAlertUpdateCount");
  return kx_core_ns::GetEmailAlertUpdateCount();
}
void ClearEmailAlertAddresses() {
  Record("ClearEmailAlertAddresses");
  kx_core_ns::ClearEmailAlertAddresses();
}
void SetEmailAlertAddresses(const kx_core_ns::EmailAlert& message) {
  Record("SetEmailAlertAddresses");
  kx_core_ns::SetEmailAlertAddresses(&message);
}
void SetEmailAlertUpdateCount(int32_t count) {
  Record([&] { return With("SetEmailAlertUpdateCount", count); });
  kx_core_ns::SetEmailAlertUpdateCount(count);
}
void WriteEmailAlertFile() {
  Record("WriteEmailAlertFile");
  kx_core_ns::WriteEmailAlertFile();
}

void ECInit(QELmSession& session) {
  Record("ECInit");
  // One session fills both session parameters.
  kx_core_ns::ECInit(&session, &session);
}
void FTPShutdown() {
  Record("FTPShutdown");
  kx_core_ns::FTPShutdown();
}
void FTPQueueRequest(const Header& header, const QELmSubject& replySubject) {
  Record([&] { return With("FTPQueueRequest", header.trnCode); });
  kx_core_ns::FTPQueueRequest(&header, replySubject, 0);
}

int32_t ECGetUpdateCounter() {
  Record("ECGetUpdateCounter");
  return kx_core_ns::ECGetUpdateCounter();
}

void CCurrencyTableLoad() {
  Record("CCurrencyTableLoad");
  kx_core_ns::GetCurrencyTable().Load();
}
int32_t CurrencyTableUpdateCount() {
  Record("CurrencyTableUpdateCount");
  return kx_core_ns::GetCurrencyTable().m_iUpdCnt;
}
bool CurrencyTableHoldsCurrencies() {
  Record("CurrencyTableHoldsCurrencies");
  return !kx_core_ns::GetCurrencyTable().m_mapRows.empty();
}
// Describes a received table without applying it; CCurrencyTableAssignAndSave does that. A message
// of another class gives a default-constructed result.
CurrencyTableInfo ReceivedCurrencyTable(const Streamable& table) {
  Record("ReceivedCurrencyTable");
  const auto* received = dynamic_cast<const kx_core_ns::CCurrencyTable*>(&table);
  if (received == nullptr) return {};
  CurrencyTableInfo info;
  // A sender address of zero marks the table as not valid, yet the address text and update count
  // are still filled in.
  info.valid = received->m_iSenderAddress != 0;
  in_addr address{};
  address.s_addr = received->m_iSenderAddress;
  // Zero-filled so that the text is empty, not undefined, if the conversion fails.
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  info.address = dotted;
  info.updateCount = received->m_iUpdCnt;
  return info;
}
void CCurrencyTableAssignAndSave(const Streamable& table) {
  Record("CCurrencyTableAssignAndSave");
  // A message of another class is ignored here, though the call has already been recorded.
  const auto* received = dynamic_cast<const kx_core_ns::CCurrencyTable*>(&table);
  if (received != nullptr) kx_core_ns::GetCurrencyTable().ApplyReceived(*received);
}
void SendCurrencyTable(QELmSession& session, const QELmSubject& subject) {
  Record([&] { return With("SendCurrencyTable", subject.ToString()); });
  // The sender is local to this call, so each send creates its own for the subject.
  kx_stream_ns::QELmSender sender = session.CreateSender(subject.ToString());
  sender.Send(kx_core_ns::GetCurrencyTable());
}
void ReleaseCurrencyTable() {
  Record("ReleaseCurrencyTable");
  kx_core_ns::ReleaseCurrencyTable();
}

int32_t TLGetUpdateCounter() {
  Record("TLGetUpdateCounter");
  return tl::TLGetUpdateCounter();
}
void TLCacheLocalAddress() {
  Record("TLCacheLocalAddress");
  tl::TLCacheLocalAddress();
}
// Not recorded, so it never shows in the list and cannot be made to fail. The value is in network
// byte order, as s_addr holds it.
uint32_t TLGetLocalAddress() { return tl::TLGetLocalAddress().s_addr; }

// The address must be in network byte order, as TLGetLocalAddress returns it, since it is stored
// in s_addr unchanged. The dotted form is made only for the recorded text, which leaves out the
// mode.
int TLOpenRiskAudit(uint32_t address, const std::string& user, int32_t mode) {
  in_addr a{};
  a.s_addr = address;
  Record([&] {
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    return With("TLOpenRiskAudit", std::string(dotted) + " " + user);
  });
  return tl::TLOpenRiskAudit(a, user.c_str(), mode);
}
int TLCloseRiskAudit() {
  Record("TLCloseRiskAudit");
  return tl::TLCloseRiskAudit();
}
int TLMarkExchTradersDeleted(const std::string& key) {
  Record([&] { return With("TLMarkExchTradersDeleted", key); });
  return tl::TLMarkExchTradersDeleted(key.c_str());
}
int TLMarkProductLimitsDeleted(const std::string& key) {
  Record([&] { return With("TLMarkProductLimitsDeleted", key); });
  return tl::TLMarkProductLimitsDeleted(key.c_str());
}
int TLPurgeDeletedExchTraders(const std::string& key) {
  Record([&] { return With("TLPurgeDeletedExchTraders", key); });
  return tl::TLPurgeDeletedExchTraders(key.c_str());
}
int TLPurgeDeletedProductLimits(const std::string& key) {
  Record([&] { return With("TLPurgeDeletedProductLimits", key); });
  return tl::TLPurgeDeletedProductLimits(key.c_str());
}
// The caller's own vector goes to the module, so changes the module makes to it are seen by the
// caller.
int TLValidateModifiedTraders(std::vector<std::string>& keys) {
  Record("TLValidateModifiedTraders");
  return tl::TLValidateModifiedTraders(keys);
}
int TLClearModifiedFlags() {
  Record("TLClearModifiedFlags");
  return tl::TLClearModifiedFlags();
}
void TLLoadTraderDatabase() {
  Record("TLLoadTraderDatabase");
  tl::TLLoadTraderDatabase(nullptr, 1);
}
void TLSendTraderLimits(const tl::LCTraderLimit& limit, QELmSession& session,
                        const std::string& replySubject) {
  Record([&] { return With("TLSendTraderLimits", limit.szLimitTrader + " to " + replySubject); });
  tl::TLSendTraderLimits(limit, session, replySubject);
}
void TLSendAllTraders(QELmSession& session, const std::string& replySubject, int32_t requestId,
                      const Streamable* payload) {
  Record([&] { return With("TLSendAllTraders", replySubject); });
  // The cast gives null for a null payload or one that is not a LoginReq, and the call goes ahead
  // with that null.
  tl::TLSendAllTraders(session, replySubject, requestId,
                       dynamic_cast<const kx_core_ns::LoginReq*>(payload));
}
int TLAcceptTraderLimit(const tl::TraderLimit& limit) {
  Record([&] { return With("TLAcceptTraderLimit", limit.trnCode); });
  return tl::TLAcceptTraderLimit(limit);
}
void TLUpdateExchTraders(const tl::LCExchTraderLimitList& list, const std::string& key) {
  Record([&] { return With("TLUpdateExchTraders", key); });
  // Only the list's vector is passed on, under the caller's key; other fields of the list object
  // are not looked at.
  tl::TLUpdateExchTraders(key.c_str(), list.exchTraderVec);
}
void TLUpdateProductLimits(const tl::LCProductLimitList& list, const std::string& key) {
  Record([&] { return With("TLUpdateProductLimits", key); });
  tl::TLUpdateProductLimits(key.c_str(), list.prodLimitList);
}
void TLKeepTraderBeforeChange(const std::string& key) {
  Record([&] { return With("TLKeepTraderBeforeChange", key); });
  tl::TLKeepTraderBeforeChange(key);
}
bool TLSaveTraderChange(const std::string& key, std::string& reason) {
  Record([&] { return With("TLSaveTraderChange", key); });
  // Only a module result of exactly 1 becomes true, so another non-zero value counts as false. The
  // caller's reason string is passed through by reference.
  return tl::TLSaveTraderChange(key, reason) == 1;
}
bool TLDeleteTraderStored(const std::string& key, std::string& reason) {
  Record([&] { return With("TLDeleteTraderStored", key); });
  // Read as in TLSaveTraderChange: 1 is true and anything else false.
  return tl::TLDeleteTraderStored(key, reason) == 1;
}
std::vector<std::string> TLUndoKeptTraders(const std::string& reason) {
  Record("TLUndoKeptTraders");
  return tl::TLUndoKeptTraders(reason);
}
void TLBackupTradersFile() {
  Record("TLBackupTradersFile");
  tl::TLBackupTradersFile();
}

int32_t PTGetUpdateCounter(int32_t exchange) {
  Record([&] { return With("PTGetUpdateCounter", exchange); });
  return kx_core_ns::PTGetUpdateCounter(exchange);
}
int32_t PTGetChecksum(int32_t exchange) {
  Record([&] { return With("PTGetChecksum", exchange); });
  return kx_core_ns::PTGetChecksum(exchange);
}
void PTDetachFromProdTblEventLoop() {
  Record("PTDetachFromProdTblEventLoop");
  kx_core_ns::PTDetachFromProdTblEventLoop();
}
void PTClearTables() {
  Record("PTClearTables");
  (void)kx_core_ns::PTClearTables();
}
void PTAttachToProdTblEventLoop(QELmSession& session) {
  Record("PTAttachToProdTblEventLoop");
  // Hands over ProductTableEvent as the callback, which is how product-table notices reach the
  // server's OnProductTableEvent.
  kx_core_ns::PTAttachToProdTblEventLoop(&session, &ProductTableEvent, 0);
}
void PTAttachSubject(const std::string& subject) {
  Record([&] { return With("PTAttachSubject", subject); });
  kx_core_ns::PTAttachSubject(subject, 0);
}
// The module's result is dropped, so the caller cannot tell from this call whether the file was
// read.
void PTReadProdTableFile(int32_t exchange) {
  Record([&] { return With("PTReadProdTableFile", exchange); });
  (void)kx_core_ns::PTReadProdTableFile(exchange, nullptr);
}
// The flag chooses whether the module gets AcceptUpdate or a null callback. For exchange 4 the
// text is "PTUpdateProdTableAcc(4 accept)" with it and "PTUpdateProdTableAcc(4)" without.
void PTUpdateProdTableAcc(const Header& header, const QELmSubject& replySubject, bool accept) {
  Record([&] {
    return With("PTUpdateProdTableAcc",
                std::to_string(header.exchange) + (accept ? " accept" : ""));
  });
  kx_core_ns::PTUpdateProdTableAcc(header, replySubject, accept ? &AcceptUpdate : nullptr);
}
bool PTLoadProdTable(int32_t exchange) {
  Record([&] { return With("PTLoadProdTable", exchange); });
  // AcceptUpdate is passed unconditionally here, and any non-zero result reads as true.
  return kx_core_ns::PTLoadProdTable(exchange, "_LOCAL.KXQEL.VelmSrvr2Server", &AcceptUpdate, 0) !=
         0;
}

int DHInit() {
  Record("DHInit");
  return kx_core_ns::DHInit(false);
}

void HandlePeerStatus(const Reply& reply, const QELmSubject& replySubject) {
  Record([&] { return With("HandlePeerStatus", reply.header.exchange); });
  // The namespace must be spelled out: an unqualified name would find this wrapper and call it
  // without end. The same holds for the other wrappers that share a name and parameters with their
  // target.
  kx_server_ns::HandlePeerStatus(reply, replySubject);
}
void HandleTraderLimitReply(QELmSession& session, Streamable& message,
                            const QELmSubject& replySubject) {
  // The class code tells the message kinds apart: a message of class 13 is recorded as
  // "HandleTraderLimitReply(13)".
  Record([&] { return With("HandleTraderLimitReply", std::to_string(message.GetClassCode())); });
  kx_server_ns::HandleTraderLimitReply(session, message, replySubject);
}
void UploadLogFile(const Request& request, const std::string& replySubject, QELmSession& session) {
  Record([&] { return With("UploadLogFile", replySubject); });
  // The result is 0 whatever happened, so dropping it loses nothing; problems show in the log.
  kx_server_ns::UploadLogFile(request, replySubject.c_str(), session);
}
void MoveOrphanedRiskFiles() {
  Record("MoveOrphanedRiskFiles");
  kx_server_ns::MoveOrphanedRiskFiles();
}
void SendRiskFiles(const Streamable& setup, const QELmSubject& replySubject) {
  // The cast gives null for a message of another class, which the test below turns away together
  // with other transfer types.
  const auto* request = dynamic_cast<const kx_datastream_ns::DataStreamSetupRequest*>(&setup);
  // Only a request for the risk files starts a sender; other transfer types are not served here.
  if (request == nullptr ||
      request->GetXferType() != kx_datastream_ns::DataStreamSetupRequest::kRiskFiles)
    return;
  // Recorded after the checks, so a request that is turned away leaves no entry, and before the
  // sender is created, so an injected failure leaves no sender behind.
  Record("SendRiskFiles");
  // The sender deletes itself after its stream's last event, or at once when it cannot start.
  (new kx_server_ns::SendRiskFiles)->Send(*request, replySubject);
}

// Switching either way empties the list and disarms the failing call. Read RecordedModuleCalls
// before switching off, and call FailModuleCall after switching on.
void RecordModuleCalls(bool on) {
  std::lock_guard<std::mutex> lock(g_lock);
  Calls().clear();
  FailingCall().clear();
  g_recording.store(on, std::memory_order_release);
}

std::vector<std::string> RecordedModuleCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  // The copy is made while the lock is held, so calls recorded later do not change what the caller
  // got.
  return Calls();
}

// Takes effect only while recording is on and needs the whole text, arguments included, such as
// "PTLoadProdTable(3)". It stays armed after a match, so each equal call throws until another text
// replaces it; an empty one disarms it.
void FailModuleCall(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_lock);
  FailingCall() = call;
}

}  // namespace kx_server_ns::module_calls
