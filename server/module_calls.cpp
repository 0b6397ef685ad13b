#include "server/module_calls.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>

#include "config/cofrax_api.h"
#include "core/log/logger.h"
#include "messages/crypto/key_agreement.h"
#include "messages/server/email_alert.h"
#include "messages/server/login_req.h"
#include "products/product_table.h"
#include "products/product_table_file.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/risk_audit.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"
#include "stream/stream_exceptions.h"

namespace kx_server_ns::module_calls {

namespace tl = kx_deprecated_core_ns;

namespace {

std::atomic<bool> g_recording{false};
std::mutex g_lock;
std::vector<std::string>& Calls() {
  static std::vector<std::string>* calls = new std::vector<std::string>;
  return *calls;
}
std::string& FailingCall() {
  static std::string* call = new std::string;
  return *call;
}

void Record(const std::string& call) {
  if (!g_recording.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_lock);
  Calls().push_back(call);
  if (!FailingCall().empty() && FailingCall() == call)
    throw kx_stream_ns::KXMException("injected failure of " + call);
}

// A call into a module that is not there yet.
void StandIn(const std::string& call) {
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10136830, "Module call (stand-in): %s",
                                 call.c_str());
  Record(call);
}

std::string With(const char* name, const std::string& argument) {
  return std::string(name) + "(" + argument + ")";
}
std::string With(const char* name, int32_t argument) {
  return With(name, std::to_string(argument));
}

}  // namespace

void ShutdownLoginSession() {
  Record("ShutdownLoginSession");
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000962, "Login session shutdown");
}

void DisconnectLoginSession() {
  Record("DisconnectLoginSession");
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000963,
                                 "Login session disconnect (implied)");
}

void CloseForwardedLoginListener() { Record("CloseForwardedLoginListener"); }
int32_t GetCheckLoginsMode() {
  Record("GetCheckLoginsMode");
  return 0;
}
void CreateForwardedLoginListener() { StandIn("CreateForwardedLoginListener"); }
void KXRelayConfigLoadConfiguration() { StandIn("KXRelayConfigLoadConfiguration"); }

void ELHandleLoginRequest(const Request& request, const std::string& replySubject, QELmSession&) {
  // The password is never recorded, only whether one arrived.
  const auto* login = request.PayloadAs<kx_core_ns::LoginReq>();
  std::string what = "none";
  if (login != nullptr) {
    what = std::string(login->memberId, strnlen(login->memberId, sizeof login->memberId)) + "/" +
           std::string(login->traderId, strnlen(login->traderId, sizeof login->traderId)) +
           (login->passwd[0] == '\0' ? " empty password" : " password given");
  }
  StandIn("ELHandleLoginRequest(" + what + " to " + replySubject + ")");
}

bool IsAdministrativeTrader(const char* member, const char* group, const char* trader) {
  StandIn(With("IsAdministrativeTrader",
               std::string(member) + "/" + std::string(group) + "/" + std::string(trader)));
  return false;
}

void ELHandleAccountRequest(const Header& header, const std::string&, QELmSession&) {
  StandIn(With("ELHandleAccountRequest", header.exchange));
}

void ELHandleEmailAlertRequest(const Header& header, const std::string& replySubject, QELmSession&,
                               const QELmSubject&) {
  StandIn(
      With("ELHandleEmailAlertRequest", std::to_string(header.trnCode) + " to " + replySubject));
}

void LoadLockedAccounts() { StandIn("LoadLockedAccounts"); }
void SaveLockedAccounts() { StandIn("SaveLockedAccounts"); }
void ApplyAccountMessage(const Reply& message) {
  StandIn(With("ApplyAccountMessage", message.header.trnCode));
}
void LockAccount(int32_t exchange, const kx_core_ns::LoginReq& login) {
  StandIn(With("LockAccount",
               std::to_string(exchange) + " " +
                   std::string(login.traderId, strnlen(login.traderId, sizeof login.traderId))));
}

void ReadEmailAlertFile() { StandIn("ReadEmailAlertFile"); }
int32_t GetEmailAlertUpdateCount() {
  Record("GetEmailAlertUpdateCount");
  return 0;
}
void ClearEmailAlertAddresses() { StandIn("ClearEmailAlertAddresses"); }
void SetEmailAlertAddresses(const kx_core_ns::EmailAlert&) { StandIn("SetEmailAlertAddresses"); }
void SetEmailAlertUpdateCount(int32_t count) { StandIn(With("SetEmailAlertUpdateCount", count)); }
void WriteEmailAlertFile() { StandIn("WriteEmailAlertFile"); }

void ECInit(QELmSession&) { StandIn("ECInit"); }
void FTPShutdown() { Record("FTPShutdown"); }
void FTPQueueRequest(const Header& header, const QELmSubject&) {
  StandIn(With("FTPQueueRequest", header.trnCode));
}

int32_t ECGetUpdateCounter() {
  Record("ECGetUpdateCounter");
  BriskoNS::CofraxApi api;
  int32_t revision = 0;
  if (!api.GetInt("Cofrax.Meta.RevisionCount", revision, BriskoNS::kSourceBest)) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000840, "ECGetUpdateCounter failed.");
    return -1;
  }
  return revision;
}

void CCurrencyTableLoad() { StandIn("CCurrencyTableLoad"); }
int32_t CurrencyTableUpdateCount() {
  Record("CurrencyTableUpdateCount");
  return 1;
}
bool CurrencyTableHoldsCurrencies() {
  Record("CurrencyTableHoldsCurrencies");
  return false;
}
CurrencyTableInfo ReceivedCurrencyTable(const Streamable&) {
  Record("ReceivedCurrencyTable");
  return {};
}
void CCurrencyTableAssignAndSave(const Streamable&) { StandIn("CCurrencyTableAssignAndSave"); }
void SendCurrencyTable(QELmSession&, const QELmSubject& subject) {
  StandIn(With("SendCurrencyTable", subject.ToString()));
}

int32_t TLGetUpdateCounter() {
  Record("TLGetUpdateCounter");
  return tl::TLGetUpdateCounter();
}
int TLSetUpdateCounter(int32_t value) {
  Record(With("TLSetUpdateCounter", value));
  return tl::TLSetUpdateCounter(value);
}
int32_t TLGetTraderUpdateCounter(const std::string& key) {
  Record(With("TLGetTraderUpdateCounter", key));
  return tl::TLGetTraderUpdateCounter(key.c_str());
}
int TLSetTraderUpdateCounter(const std::string& key, int32_t value) {
  Record(With("TLSetTraderUpdateCounter", key + " " + std::to_string(value)));
  return tl::TLSetTraderUpdateCounter(key.c_str(), value);
}
void TLCacheLocalAddress() {
  Record("TLCacheLocalAddress");
  tl::TLCacheLocalAddress();
}
uint32_t TLGetLocalAddress() { return tl::TLGetLocalAddress().s_addr; }

int TLOpenRiskAudit(uint32_t address, const std::string& user, int32_t mode) {
  in_addr a{};
  a.s_addr = address;
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  Record(With("TLOpenRiskAudit", std::string(dotted) + " " + user));
  return tl::TLOpenRiskAudit(a, user.c_str(), mode);
}
int TLCloseRiskAudit() {
  Record("TLCloseRiskAudit");
  return tl::TLCloseRiskAudit();
}
int TLMarkExchTradersDeleted(const std::string& key) {
  Record(With("TLMarkExchTradersDeleted", key));
  return tl::TLMarkExchTradersDeleted(key.c_str());
}
int TLMarkProductLimitsDeleted(const std::string& key) {
  Record(With("TLMarkProductLimitsDeleted", key));
  return tl::TLMarkProductLimitsDeleted(key.c_str());
}
int TLPurgeDeletedExchTraders(const std::string& key) {
  Record(With("TLPurgeDeletedExchTraders", key));
  return tl::TLPurgeDeletedExchTraders(key.c_str());
}
int TLPurgeDeletedProductLimits(const std::string& key) {
  Record(With("TLPurgeDeletedProductLimits", key));
  return tl::TLPurgeDeletedProductLimits(key.c_str());
}
int TLValidateModifiedTraders(std::vector<std::string>& keys) {
  Record("TLValidateModifiedTraders");
  return tl::TLValidateModifiedTraders(keys);
}
int TLClearModifiedFlags() {
  Record("TLClearModifiedFlags");
  return tl::TLClearModifiedFlags();
}
void TLLoadTraderDatabase() { StandIn("TLLoadTraderDatabase"); }
void TLSendTraderLimits(const tl::LCTraderLimit& limit, QELmSession&,
                        const std::string& replySubject) {
  StandIn(With("TLSendTraderLimits", limit.szLimitTrader + " to " + replySubject));
}
void TLSendAllTraders(QELmSession&, const std::string& replySubject, int32_t, const Streamable*) {
  StandIn(With("TLSendAllTraders", replySubject));
}
int TLAcceptTraderLimit(const tl::TraderLimit& limit) {
  StandIn(With("TLAcceptTraderLimit", limit.trnCode));
  return 1;
}
void TLUpdateExchTraders(const tl::LCExchTraderLimitList&, const std::string& key) {
  StandIn(With("TLUpdateExchTraders", key));
}
void TLUpdateProductLimits(const tl::LCProductLimitList&, const std::string& key) {
  StandIn(With("TLUpdateProductLimits", key));
}
void TLWriteTraderLimitFile(const std::string& key) {
  StandIn(With("TLWriteTraderLimitFile", key));
}
void TLWriteTradersFile() { StandIn("TLWriteTradersFile"); }
void TLBackupTradersFile() { StandIn("TLBackupTradersFile"); }
void TLDeleteTrader(const std::string& key) { StandIn(With("TLDeleteTrader", key)); }

int32_t PTGetUpdateCounter(int32_t exchange) {
  Record(With("PTGetUpdateCounter", exchange));
  return kx_core_ns::PTGetUpdateCounter(exchange);
}
int32_t PTGetChecksum(int32_t exchange) {
  Record(With("PTGetChecksum", exchange));
  return kx_core_ns::PTGetChecksum(exchange);
}
void PTDetachFromProdTblEventLoop() { StandIn("PTDetachFromProdTblEventLoop"); }
void PTClearTables() {
  Record("PTClearTables");
  (void)kx_core_ns::PTClearTables();
}
void PTAttachToProdTblEventLoop(QELmSession&) { StandIn("PTAttachToProdTblEventLoop"); }
void PTAttachSubject(const std::string& subject) { StandIn(With("PTAttachSubject", subject)); }
void PTReadProdTableFile(int32_t exchange) {
  Record(With("PTReadProdTableFile", exchange));
  (void)kx_core_ns::PTReadProdTableFile(exchange, nullptr);
}
void PTUpdateProdTableAcc(const Header& header, const QELmSubject&, bool accept) {
  StandIn(
      With("PTUpdateProdTableAcc", std::to_string(header.exchange) + (accept ? " accept" : "")));
}
bool PTLoadProdTable(int32_t exchange) {
  StandIn(With("PTLoadProdTable", exchange));
  return false;
}

int DHInit() {
  Record("DHInit");
  return kx_core_ns::DHInit(false);
}

void HandlePeerStatus(const Reply& reply, const QELmSubject&) {
  StandIn(With("HandlePeerStatus", reply.header.exchange));
}
void HandleTraderLimitReply(QELmSession&, Streamable& message, const QELmSubject&) {
  StandIn(With("HandleTraderLimitReply", std::to_string(message.GetClassCode())));
}
void UploadLogFile(const Request&, const std::string& replySubject, QELmSession&) {
  StandIn(With("UploadLogFile", replySubject));
}
void MoveOrphanedRiskFiles() { StandIn("MoveOrphanedRiskFiles"); }
void SendRiskFiles(const Streamable&, const QELmSubject&) { StandIn("SendRiskFiles"); }

void RecordModuleCalls(bool on) {
  std::lock_guard<std::mutex> lock(g_lock);
  Calls().clear();
  FailingCall().clear();
  g_recording.store(on, std::memory_order_release);
}

std::vector<std::string> RecordedModuleCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Calls();
}

void FailModuleCall(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_lock);
  FailingCall() = call;
}

}  // namespace kx_server_ns::module_calls
