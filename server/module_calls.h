// What the server core calls in the modules around it, in one place: the login service, the file
// transfer, the configuration exchange, the currency table, the trader risk data, the product
// tables, and the server parts that peers and limit transfers use. Each call goes straight to its
// module. Tests can record every call in order and make a named one throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/streamable.h"

namespace kx_core_ns {
class EmailAlert;
class LoginReq;
}  // namespace kx_core_ns
namespace kx_deprecated_core_ns {
class LCTraderLimit;
class TraderLimit;
class LCExchTraderLimitList;
class LCProductLimitList;
}  // namespace kx_deprecated_core_ns

namespace kx_server_ns::module_calls {

using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_core_ns::Request;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;

// Login service: ends or drops the login session ("Login session shutdown", "Login session
// disconnect (implied)").
void ShutdownLoginSession();
void DisconnectLoginSession();
// At the stop, once the receive loop has returned: waits up to `bound` for the login threads
// under way, then shuts down a session one of them made after the shutdown. True when no login
// thread is left running.
bool EndLoginThreads(std::chrono::milliseconds bound);
// Closes the forwarded-login listener (and its timer) when there is one.
void CloseForwardedLoginListener();
// The login check mode ("Check-Logins"); the listener of forwarded-login verdicts on
// "_LOCAL.KXQEL.Velmora2Client"; the relay configuration "kx_relay.cfg".
int32_t GetCheckLoginsMode();
void CreateForwardedLoginListener(QELmSession& session);
void KXRelayConfigLoadConfiguration();
// Hands a login request to the login service's workers.
void ELHandleLoginRequest(Request& request, const std::string& replySubject, QELmSession& session);
bool IsAdministrativeTrader(const char* member, const char* group, const char* trader);
void ELHandleAccountRequest(const Header& header, const std::string& replySubject,
                            QELmSession& session);
void ELHandleEmailAlertRequest(const Header& header, const std::string& replySubject,
                               QELmSession& session, const QELmSubject& ownReplySubject);

// Locked accounts.
void LoadLockedAccounts();
void SaveLockedAccounts();
// A peer's lock-out is saved on the login service's own thread, a burst in a few writes.
void ScheduleLockedAccountsSave();
void FlushLockedAccountsSave();
void ApplyAccountMessage(const Reply& message);
// False when the lock-out was refused (an unusable identity, or the table is full).
bool LockAccount(int32_t exchange, const kx_core_ns::LoginReq& login);

// E-mail alert settings (the count of a fresh server is 0).
void ReadEmailAlertFile();
int32_t GetEmailAlertUpdateCount();
void ClearEmailAlertAddresses();
void SetEmailAlertAddresses(const kx_core_ns::EmailAlert& message);
void SetEmailAlertUpdateCount(int32_t count);
void WriteEmailAlertFile();

// File transfer and configuration exchange.
void ECInit(QELmSession& session);
void FTPShutdown();
void FTPQueueRequest(const Header& header, const QELmSubject& replySubject);
// The configuration revision "Cofrax.Meta.RevisionCount"; -1 when it cannot be read (logged
// "ECGetUpdateCounter failed.").
int32_t ECGetUpdateCounter();

// The process's currency table. A received table is valid when it names its sender's address.
struct CurrencyTableInfo {
  bool valid = false;
  std::string address;  // dotted
  int32_t updateCount = 0;
};
void CCurrencyTableLoad();
int32_t CurrencyTableUpdateCount();
bool CurrencyTableHoldsCurrencies();
CurrencyTableInfo ReceivedCurrencyTable(const Streamable& table);
// Assigns the received table to the process's and saves it.
void CCurrencyTableAssignAndSave(const Streamable& table);
// Sends the process's table on the subject.
void SendCurrencyTable(QELmSession& session, const QELmSubject& subject);
// Destroys the process's table once the receive loop has returned.
void ReleaseCurrencyTable();

// Trader risk data: counters, audit, list marks, validation, loading, accepting and writing
// limits.
int32_t TLGetUpdateCounter();
void TLCacheLocalAddress();
uint32_t TLGetLocalAddress();  // network byte order
int TLOpenRiskAudit(uint32_t address, const std::string& user, int32_t mode);
int TLCloseRiskAudit();
int TLMarkExchTradersDeleted(const std::string& key);
int TLMarkProductLimitsDeleted(const std::string& key);
int TLPurgeDeletedExchTraders(const std::string& key);
int TLPurgeDeletedProductLimits(const std::string& key);
int TLValidateModifiedTraders(std::vector<std::string>& keys);
int TLClearModifiedFlags();
void TLLoadTraderDatabase();
void TLSendTraderLimits(const kx_deprecated_core_ns::LCTraderLimit& limit, QELmSession& session,
                        const std::string& replySubject);
void TLSendAllTraders(QELmSession& session, const std::string& replySubject, int32_t requestId,
                      const Streamable* payload);
int TLAcceptTraderLimit(const kx_deprecated_core_ns::TraderLimit& limit);
void TLUpdateExchTraders(const kx_deprecated_core_ns::LCExchTraderLimitList& list,
                         const std::string& key);
void TLUpdateProductLimits(const kx_deprecated_core_ns::LCProductLimitList& list,
                           const std::string& key);
// A client's change of one trader: the trader kept as it was before, then stored whole (both
// counters raised, risk file and traders list written) or undone with `reason` set; what is still
// kept when the change ends is undone, and the keys returned.
void TLKeepTraderBeforeChange(const std::string& key);
bool TLSaveTraderChange(const std::string& key, std::string& reason);
std::vector<std::string> TLUndoKeptTraders(const std::string& reason);
// A deletion with the raised counter and the traders list stored, or undone with `reason` set.
bool TLDeleteTraderStored(const std::string& key, std::string& reason);
void TLBackupTradersFile();

// Product tables: counters, clearing, file reading, the event-loop attachment and the
// price-server transactions.
int32_t PTGetUpdateCounter(int32_t exchange);
int32_t PTGetChecksum(int32_t exchange);
void PTDetachFromProdTblEventLoop();
void PTClearTables();
void PTAttachToProdTblEventLoop(QELmSession& session);
void PTAttachSubject(const std::string& subject);
void PTReadProdTableFile(int32_t exchange);
// A local price server offers its table; with `accept` the accepted table marks the exchange's
// price-server flag.
void PTUpdateProdTableAcc(const Header& header, const QELmSubject& replySubject, bool accept);
// Asks the local price server for the exchange's table; true when a request started.
bool PTLoadProdTable(int32_t exchange);

// The key agreement: re-creates the key-exchange session from the parameter file; 1 on success.
int DHInit();

// Server parts for peers, limit transfers, log uploads and risk files.
void HandlePeerStatus(const Reply& reply, const QELmSubject& replySubject);
void HandleTraderLimitReply(QELmSession& session, Streamable& message,
                            const QELmSubject& replySubject);
void UploadLogFile(const Request& request, const std::string& replySubject, QELmSession& session);
void MoveOrphanedRiskFiles();
// Starts a risk-file sender for a set-up request of transfer type 1; any other request is ignored.
void SendRiskFiles(const Streamable& setup, const QELmSubject& replySubject);

// Recording for tests: while on, each call above appends its name (with its main argument, as
// "PTGetChecksum(3)"). A call whose recorded text equals the failing one throws KXMException.
void RecordModuleCalls(bool on);
std::vector<std::string> RecordedModuleCalls();
void FailModuleCall(const std::string& call);

}  // namespace kx_server_ns::module_calls
