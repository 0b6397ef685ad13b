// A trader's change stored whole or undone.
#include "risk/trader_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "platform/atomic_file.h"
#include "risk/limit_transactions.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"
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

// A file name as it may stand in a log: names found in the folder may hold control bytes.
std::string Escaped(const std::string& name) { return kx_log::EscapeControlBytes(name); }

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
          unsigned id, const char* what, const std::string& reason) {
  const std::string line = what + Printable(key) + " not stored, the change is undone: " + reason;
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, id, "%s", line.c_str());
  TLWriteAuditNote(line);
  TLCloseRiskAudit();
  TLSetUpdateCounter(globalCounter);
  Restore(key, before);
}

constexpr unsigned kLimitsNotStored = 10000915;

// While a change's two files are renamed into place, the risk file's state before the change is
// kept aside in the same folder: a hard link "<risk file>.<N>.prev" to the previous file, or an
// empty "<risk file>.<N>.none" when there was none; N is the global counter that the change's
// traders list carries. The list's rename is the commit point: once the list is in place the
// aside is removed; when it could not be replaced the aside is put back, here or, after a kill,
// by the next load (TLSettleInterruptedChanges), which tells the two cases apart by the counter
// of the list it finds.
constexpr std::string_view kAsidePrevious = ".prev";
constexpr std::string_view kAsideNone = ".none";
// What an aside of no interrupted change is renamed to: kept for a person to look at, never read.
constexpr std::string_view kStray = ".stray";

struct Aside {
  std::string riskPath;
  std::string path;
  int64_t counter = 0;
  bool madeNow = false;  // false: an aside of an earlier change that could not be put back
};

// What an aside of counter N means beside a traders list of counter C: its change was stored
// (C == N) or not (C == N - 1, the list of the change before); with any other counter, or no
// list that reads, no interrupted change left it, and applying it could undo a stored change.
enum class AsideVerdict { kStored, kNotStored, kStray };

// A kept name that holds anything but a regular file (a folder, a FIFO, a link) was left by no
// change, whatever its counter.
bool NotRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

AsideVerdict VerdictOn(const Aside& aside, std::optional<int32_t> committed) {
  if (!committed || NotRegularFile(aside.path)) return AsideVerdict::kStray;
  if (aside.counter == *committed) return AsideVerdict::kStored;
  if (aside.counter == int64_t{*committed} + 1) return AsideVerdict::kNotStored;
  return AsideVerdict::kStray;
}

// Asides not settled yet, each with its verdict. Invariant: while one is left no change is
// stored, since the counter that change's list would carry could make the aside pass for a
// stored one at the next load; each change and each load tries them again first. A trader whose
// aside holds its stored state is loaded from the aside (TLCommittedRiskFilePath). Bound: the
// asides a load finds in the folder, plus at most one from a change (none is stored meanwhile).
struct Unsettled {
  Aside aside;
  AsideVerdict verdict;
};
std::vector<Unsettled>& UnsettledAsides() {
  static auto* unsettled = new std::vector<Unsettled>;
  return *unsettled;
}

void SyncFolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The risk file as the aside holds it, the aside removed; false (errno set) when that failed.
bool PutBack(const Aside& aside) {
  if (aside.path.ends_with(kAsidePrevious)) {
    if (::rename(aside.path.c_str(), aside.riskPath.c_str()) != 0) return false;
    // A kill before the risk file's rename leaves two links of one file, which rename leaves be.
    return ::unlink(aside.path.c_str()) == 0 || errno == ENOENT;
  }
  if (::unlink(aside.riskPath.c_str()) != 0 && errno != ENOENT) return false;
  return ::unlink(aside.path.c_str()) == 0;
}

// Keeps errno for the caller's reason.
void LogUnsettled(const Aside& aside, const char* what) {
  const int error = errno;
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000918, "%s could not be %s: %s",
                                 Escaped(aside.path).c_str(), what, std::strerror(error));
  errno = error;
}

// Acts on the aside's verdict, with a line saying what was done; false (errno set, logged) when
// the folder refused it.
bool Settle(const Aside& aside, AsideVerdict verdict, std::optional<int32_t> committed) {
  auto& log = kx_log::GetDefaultLogger();
  switch (verdict) {
    case AsideVerdict::kStored:
      if (::unlink(aside.path.c_str()) != 0 && errno != ENOENT) {
        LogUnsettled(aside, "removed");
        return false;
      }
      log.Log(kx_log::kSeverityInfo, 10000919,
              "%s kept: its change was stored before the server stopped",
              Escaped(aside.riskPath).c_str());
      return true;
    case AsideVerdict::kNotStored:
      if (!PutBack(aside)) {
        LogUnsettled(aside, "put back");
        return false;
      }
      log.Log(kx_log::kSeverityInfo, 10000920,
              "%s put back: its change was not stored before the server stopped",
              Escaped(aside.riskPath).c_str());
      return true;
    case AsideVerdict::kStray: {
      const std::string target = aside.path + std::string(kStray);
      if (::rename(aside.path.c_str(), target.c_str()) != 0) {
        LogUnsettled(aside, "set aside");
        return false;
      }
      log.Log(kx_log::kSeverityError, 10000921,
              "%s set aside as %s, not applied: no interrupted change carries its counter beside "
              "the traders list's %s",
              Escaped(aside.path).c_str(), Escaped(target).c_str(),
              committed ? std::to_string(*committed).c_str() : "(none)");
      return true;
    }
  }
  return false;
}

// Sets the risk file's present state aside for the change that commits counter N. An aside of
// that name left by an earlier change that could not be put back is kept: it holds the state the
// committed list goes with; anything but a regular file there is set aside as a stray first.
// Empty path (errno set) when nothing could be set aside.
Aside SetAside(const std::string& riskPath, int32_t counter) {
  const std::string base = riskPath + "." + std::to_string(counter);
  for (const std::string_view kind : {kAsidePrevious, kAsideNone}) {
    const Aside existing{riskPath, base + std::string(kind), counter, false};
    struct stat st {};
    if (::lstat(existing.path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) return existing;
    // The list in place carries the counter before the change's.
    if (!Settle(existing, AsideVerdict::kStray, counter - 1)) return {};
  }
  Aside aside{riskPath, base + std::string(kAsidePrevious), counter, true};
  if (::link(riskPath.c_str(), aside.path.c_str()) != 0) {
    if (errno != ENOENT) return {};
    aside.path = base + std::string(kAsideNone);
    const int fd = ::open(aside.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    ::close(fd);
  }
  SyncFolderOf(riskPath);
  return aside;
}

// The counter in the second line of the traders list; 0 when there is no list (no change was
// ever stored); none when the list does not read.
std::optional<int32_t> CommittedCounter() {
  const std::string path = TLTradersFilePath();
  std::string text;
  if (path.empty()) return std::nullopt;
  const int read = TLReadDataFile(path, text);
  if (read == 0 && errno == ENOENT) return 0;
  if (read != 1) return std::nullopt;
  std::istringstream in(text);
  int32_t version = 0, counter = 0;
  if (!(in >> version >> counter) || version != kTradersFileVersion) return std::nullopt;
  return counter;
}

// Settles the asides left unsettled against the list in place; false with `reason` set while
// one is still left.
bool SettleEarlierFailures(std::string& reason) {
  auto& unsettled = UnsettledAsides();
  if (unsettled.empty()) return true;
  const std::optional<int32_t> committed = CommittedCounter();
  for (auto it = unsettled.begin(); it != unsettled.end();) {
    const AsideVerdict verdict = VerdictOn(it->aside, committed);
    if (!Settle(it->aside, verdict, committed)) {
      reason =
          "an earlier change could not be undone on disk: " + std::string(std::strerror(errno));
      return false;
    }
    it = unsettled.erase(it);
  }
  return true;
}

// The change's list could not be replaced: its risk file goes back to the aside's state.
void PutBackOrKeep(const Aside& aside) {
  if (PutBack(aside)) return;
  LogUnsettled(aside, "put back");
  UnsettledAsides().push_back({aside, AsideVerdict::kNotStored});
}

// The hook of the program the process tests run; none in the server.
TLBeforeListCommitHook& BeforeListCommitHook() {
  static TLBeforeListCommitHook hook = nullptr;
  return hook;
}

// Both prepared files renamed into place, the list last; false (errno set) leaves the files
// as they were before the change.
bool CommitBoth(const std::string& key, kx_platform_ns::AtomicFileReplacement& risk,
                kx_platform_ns::AtomicFileReplacement& list, const std::string& riskPath,
                int32_t counter, std::string& reason) {
  const Aside aside = SetAside(riskPath, counter);
  if (aside.path.empty()) return false;
  if (!risk.Commit()) {
    const int error = errno;
    if (aside.madeNow) ::unlink(aside.path.c_str());
    errno = error;
    return false;
  }
  if (BeforeListCommitHook() != nullptr) BeforeListCommitHook()(key);
  if (list.Commit()) {
    ::unlink(aside.path.c_str());
    return true;
  }
  reason = std::string("traders list not replaced: ") + std::strerror(errno);
  PutBackOrKeep(aside);
  return false;
}

}  // namespace

void TLKeepTraderBeforeChange(const std::string& key) {
  if (key.empty() || Kept().count(key) != 0) return;
  CriticalSectionLock lock(TLGetTraderTableLock());
  const TraderDB* entry = TLFindTrader(key.c_str());
  Kept().emplace(key, entry != nullptr ? std::optional<TraderDB>(*entry) : std::nullopt);
}

void TLForgetKeptTraders() { Kept().clear(); }

std::vector<std::string> TLUndoKeptTraders(const std::string& reason) {
  std::vector<std::string> keys;
  const int32_t counter = TLGetUpdateCounter();
  for (const auto& [key, before] : Kept()) {
    Undo(key, before, counter, kLimitsNotStored, "Limits of ", reason);
    keys.push_back(key);
  }
  Kept().clear();
  return keys;
}

void TLSettleInterruptedChanges() {
  // What an earlier failure could not settle is found by this scan too.
  UnsettledAsides().clear();
  const std::string dir = GetRiskEnvironment().GetDatfileDir();
  if (dir.empty()) return;
  std::vector<Aside> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kAsidePrevious) && !name.ends_with(kAsideNone)) continue;
    // "<key>.rsk.<N>" before the kind.
    const std::string stem = name.substr(0, name.size() - kAsidePrevious.size());
    const size_t dot = stem.rfind('.');
    if (dot == std::string::npos || !std::string_view(stem).substr(0, dot).ends_with(".rsk"))
      continue;
    char* endOfNumber = nullptr;
    const std::string number = stem.substr(dot + 1);
    const long long counter = std::strtoll(number.c_str(), &endOfNumber, 10);
    if (number.empty() || *endOfNumber != '\0') continue;
    found.push_back(Aside{dir + stem.substr(0, dot), dir + name, counter, false});
  }
  if (found.empty()) return;
  const std::optional<int32_t> committed = CommittedCounter();
  for (const Aside& aside : found) {
    const AsideVerdict verdict = VerdictOn(aside, committed);
    if (!Settle(aside, verdict, committed)) UnsettledAsides().push_back({aside, verdict});
  }
}

std::string TLCommittedRiskFilePath(const char* key) {
  const std::string riskPath = TLTraderFilePath(key, "rsk");
  for (const Unsettled& u : UnsettledAsides())
    if (u.verdict == AsideVerdict::kNotStored && u.aside.riskPath == riskPath) return u.aside.path;
  return riskPath;
}

void TLSetBeforeListCommitHook(TLBeforeListCommitHook hook) { BeforeListCommitHook() = hook; }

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
    } else if (SettleEarlierFailures(reason)) {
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
          if (encoded && Prepared(risk) && Prepared(list) &&
              CommitBoth(key, risk, list, riskPath, globalCounter + 1, reason))
            return 1;
        }
        if (reason.empty())
          reason = errno != 0 ? std::strerror(errno) : "the files could not be written";
      }
    }
  }
  Undo(key, before, globalCounter, kLimitsNotStored, "Limits of ", reason);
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
  if (SettleEarlierFailures(reason)) {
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
  }
  Undo(key, before, globalCounter, 10000916, "Deletion of ", reason);
  return 0;
}

}  // namespace kx_deprecated_core_ns
