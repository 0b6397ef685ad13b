// A trader's change stored whole or undone.
#include "risk/trader_change.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "platform/atomic_file.h"
#include "risk/limit_transactions.h"
#include "risk/risk_audit.h"
#include "risk/trader_db.h"
#include "risk/trader_key.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/trader_table_state.h"
#include "risk/traders_list_file.h"

namespace kx_deprecated_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;

// Per key named by the change in progress: the entry before it, or none for a trader that was
// unknown.
std::map<std::string, std::optional<TraderDB>>& Kept() {
  static auto* kept = new std::map<std::string, std::optional<TraderDB>>;
  return *kept;
}

// The key as it may stand in a log or the audit file: it came from a client.
std::string Printable(const std::string& key) {
  return kx_log::EscapeControlBytes(std::string_view(key).substr(0, kTraderKeySize));
}

// Puts the entry back as `before` held it, with its accounts and exchange traders indexed again;
// removes the trader when it was unknown. The audit period is closed, so nothing is audited.
void Restore(const std::string& key, const std::optional<TraderDB>& before) {
  CriticalSectionLock lock(TLGetTraderTableLock());
  auto& table = detail::Table();
  int32_t slot = detail::FindSlot(key);
  if (!before) {
    if (slot >= 0) TLRemoveTraderAt(&table.entries[static_cast<size_t>(slot)], slot);
    return;
  }
  if (slot < 0) {
    if (TLAddTrader(&before->stTrader) == 0) return;
    slot = detail::FindSlot(key);
    if (slot < 0) return;
  }
  TraderDB& entry = table.entries[static_cast<size_t>(slot)];
  for (const LCExchTraderDb& account : entry.pstExchTraders)
    detail::UnindexExchTrader(account.stExchTrader, key);
  entry = *before;
  for (const LCExchTraderDb& account : entry.pstExchTraders)
    detail::IndexExchTrader(account.stExchTrader, key, slot);
  TLIndexTraderAccounts(entry.stTrader.szBofAccount, slot);
}

// Writes the whole new contents to the replacement's temporary file, so that only the renames
// are left when both files are prepared.
bool Prepared(kx_platform_ns::AtomicFileReplacement& file) {
  file.Stream().flush();
  return file.Stream().good();
}

// Says why a change was not stored (log and audit), closes the audit period so that the restore
// writes no entries, and puts the counter and the trader back.
void Undo(const std::string& key, const std::optional<TraderDB>& before, int32_t globalCounter,
          const char* what, const std::string& reason) {
  const std::string line = what + Printable(key) + " not stored, the change is undone: " + reason;
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000915, "%s", line.c_str());
  TLWriteAuditNote(line);
  TLCloseRiskAudit();
  TLSetUpdateCounter(globalCounter);
  Restore(key, before);
}

}  // namespace

void TLKeepTraderBeforeChange(const std::string& key) {
  if (key.empty() || Kept().count(key) != 0) return;
  CriticalSectionLock lock(TLGetTraderTableLock());
  const TraderDB* entry = TLFindTrader(key.c_str());
  Kept().emplace(key, entry != nullptr ? std::optional<TraderDB>(*entry) : std::nullopt);
}

void TLForgetKeptTraders() { Kept().clear(); }

int TLSaveTraderChange(const std::string& key, std::string& reason) {
  TLKeepTraderBeforeChange(key);
  const std::optional<TraderDB> before = Kept()[key];
  Kept().erase(key);
  const int32_t traderCounter = TLGetTraderUpdateCounter(key.c_str());
  const int32_t globalCounter = TLGetUpdateCounter();
  reason.clear();
  {
    const TraderDB* entry = TLFindTrader(key.c_str());
    if (entry == nullptr) {
      reason = "unknown trader";
    } else {
      TLSetTraderUpdateCounter(key.c_str(), traderCounter + 1);
      TLSetUpdateCounter(globalCounter + 1);
      errno = 0;
      const std::string riskPath = TLTraderFilePath(key.c_str(), "rsk");
      const std::string listPath = TLTradersFilePath();
      if (riskPath.empty() || listPath.empty()) {
        reason = "no data directory";
      } else {
        kx_platform_ns::AtomicFileReplacement risk(riskPath);
        kx_platform_ns::AtomicFileReplacement list(listPath);
        if (risk.IsOpen() && list.IsOpen()) {
          const bool encoded = TLEncodeTraderLimitFile(*entry, risk.Stream());
          TLEncodeTradersFile(list.Stream());
          if (encoded && Prepared(risk) && Prepared(list) && risk.Commit()) {
            if (list.Commit()) return 1;
            // Only the list's rename failed: its risk file is new, the list and counter old.
            reason = std::string("traders list not replaced: ") + std::strerror(errno);
          }
        }
        if (reason.empty())
          reason = errno != 0 ? std::strerror(errno) : "the files could not be written";
      }
    }
  }
  Undo(key, before, globalCounter, "Limits of ", reason);
  return 0;
}

int TLDeleteTraderStored(const std::string& key, std::string& reason) {
  std::optional<TraderDB> before;
  {
    CriticalSectionLock lock(TLGetTraderTableLock());
    if (const TraderDB* entry = TLFindTrader(key.c_str())) before = *entry;
  }
  const int32_t globalCounter = TLGetUpdateCounter();
  reason.clear();
  TLDeleteTrader(key.c_str());
  TLSetUpdateCounter(globalCounter + 1);
  const std::string listPath = TLTradersFilePath();
  errno = 0;
  if (listPath.empty()) {
    reason = "no data directory";
  } else {
    kx_platform_ns::AtomicFileReplacement list(listPath);
    if (list.IsOpen()) {
      TLEncodeTradersFile(list.Stream());
      if (list.Commit()) return 1;
    }
    reason = errno != 0 ? std::strerror(errno) : "the traders list could not be written";
  }
  Undo(key, before, globalCounter, "Deletion of ", reason);
  return 0;
}

}  // namespace kx_deprecated_core_ns
