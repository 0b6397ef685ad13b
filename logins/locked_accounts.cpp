// The locked-account table, its file and its exchange with peers.
#include "logins/locked_accounts.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/exchange_ids.h"
#include "core/host/account_check.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/address_text.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"
#include "logins/regular_text_file.h"
#include "messages/server/account.h"
#include "platform/atomic_file.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_log::GetDefaultLogger;

template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  const size_t length = text != nullptr ? ::strnlen(text, N - 1) : 0;
  if (length > 0) std::memcpy(field, text, length);
  std::memset(field + length, 0, N - length);
}

template <size_t N>
bool SameField(const char (&field)[N], const char* text) {
  // Texts compare as far as the field holds them, as they were stored.
  return std::strncmp(field, text != nullptr ? text : "", N - 1) == 0;
}

// Whether a field can stand in a line of the file: a blank or a control character would split
// or end the line, a ';' end the field. A field that fills its whole width leaves no room for
// the terminating zero: its stored part would name another account than the whole field, which
// is what the account check is asked about.
template <size_t N>
bool FitsAccountsFile(const char* text) {
  if (text == nullptr) return true;
  for (size_t i = 0; i < N && text[i] != '\0'; ++i) {
    if (i == N - 1) return false;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F || c == ';') return false;
  }
  return true;
}

bool AccountFitsFile(const char* member, const char* group, const char* trader) {
  return FitsAccountsFile<sizeof LockedAccount::member>(member) &&
         FitsAccountsFile<sizeof LockedAccount::group>(group) &&
         FitsAccountsFile<sizeof LockedAccount::trader>(trader);
}

// Refusals, under LoginServiceLock. A peer or a client can cause any number of them: the first
// ten are logged, then one in a thousand, each with the count so far. The identity itself is
// not logged, as it may hold control characters.
uint64_t g_refusedAccounts = 0;

void RefuseAccount(int32_t exchange, const std::string& reason) {
  const uint64_t refused = ++g_refusedAccounts;
  if (refused > 10 && refused % 1000 != 0) return;
  GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000979,
                         "Refused a locked account of exchange %d: %s (%llu refused)", exchange,
                         reason.c_str(), static_cast<unsigned long long>(refused));
}

// The stored form of a field: at most its capacity less the terminating zero.
template <size_t N>
std::string_view Stored(const char* text) {
  return text != nullptr ? std::string_view(text, ::strnlen(text, N - 1)) : std::string_view();
}

size_t SpaceSlot(AccountSpace space) { return space == AccountSpace::kKnown ? 0 : 1; }

// The file's lines as fields: the locked-out accounts in file order, and the names of their
// exchanges.
struct LockedLine {
  int32_t exchange = 0;
  char member[12] = {};
  char group[4] = {};
  char trader[12] = {};
  uint32_t address = 0;
  bool operator==(const LockedLine&) const = default;
};
struct LockedLines {
  std::vector<LockedLine> lines;
  std::vector<std::pair<int32_t, std::string>> names;
  bool operator==(const LockedLines&) const = default;
};

LockedLines LockedLinesOf(const LockedAccountTable& table) {
  LockedLines out;
  for (const auto& [exchange, accounts] : table) {
    const size_t before = out.lines.size();
    for (const LockedAccount& account : accounts) {
      // Only lock-outs of accounts known here: the file's lines are read back as known.
      if (account.count < kLockOutCount || account.space != AccountSpace::kKnown) continue;
      LockedLine& line = out.lines.emplace_back();
      line.exchange = exchange;
      std::memcpy(line.member, account.member, sizeof line.member);
      std::memcpy(line.group, account.group, sizeof line.group);
      std::memcpy(line.trader, account.trader, sizeof line.trader);
      line.address = account.address;
    }
    if (out.lines.size() != before) out.names.emplace_back(exchange, GetExchangeName(exchange));
  }
  return out;
}

// What the file last written holds, so that a save that would write the same lines again (a
// repeated or refused lock-out) leaves it as it is. Compared with the file's identity, size and
// time too, so that a file changed or removed since is written again.
struct WrittenAccountsFile {
  std::string path;
  LockedLines lines;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};
WrittenAccountsFile g_writtenAccounts;

bool SameFileAsWritten(const std::string& path, const LockedLines& lines) {
  const WrittenAccountsFile& w = g_writtenAccounts;
  struct stat st {};
  return !w.path.empty() && w.path == path && w.lines == lines && ::stat(path.c_str(), &st) == 0 &&
         st.st_dev == w.device && st.st_ino == w.inode && st.st_size == w.size &&
         st.st_mtim.tv_sec == w.modified.tv_sec && st.st_mtim.tv_nsec == w.modified.tv_nsec;
}

void RememberWrittenFile(const std::string& path, LockedLines lines) {
  WrittenAccountsFile& w = g_writtenAccounts;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    w = WrittenAccountsFile();
    return;
  }
  w.path = path;
  w.lines = std::move(lines);
  w.device = st.st_dev;
  w.inode = st.st_ino;
  w.size = st.st_size;
  w.modified = st.st_mtim;
}

// A field of at most `limit` characters, cut at its first ';'.
std::string IdentifierToken(const std::string& token, size_t limit) {
  std::string value = token.substr(0, limit);
  return value.substr(0, value.find(';'));
}

std::vector<std::string> SplitAtBlanks(const std::string& line) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const size_t end = line.find(' ', start);
    tokens.push_back(
        line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  return tokens;
}

// Takes one line of the file; false when the line cannot be used (blank lines are not counted).
bool ParseLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::vector<std::string> tokens = SplitAtBlanks(line);
  if (tokens.empty()) return true;
  // A line written for an exchange without a name has an empty second field (two blanks).
  const size_t firstBlank = line.find(' ');
  if (tokens.size() == 6 && firstBlank != std::string::npos && firstBlank + 1 < line.size() &&
      line[firstBlank + 1] == ' ') {
    tokens.insert(tokens.begin() + 1, std::string());
  }
  if (tokens.size() != 7) return false;
  const int32_t exchange = std::atoi(tokens[0].c_str());
  const std::string member = IdentifierToken(tokens[2], 11);
  const std::string group = IdentifierToken(tokens[3], 3);
  const std::string trader = IdentifierToken(tokens[4], 11);
  const auto address = static_cast<uint32_t>(std::strtol(tokens[5].c_str(), nullptr, 10));
  // The file holds only lock-outs of accounts known here: they stay known.
  LockedAccount* entry = nullptr;
  if (!FindLockedAccount(exchange, member.c_str(), group.c_str(), trader.c_str(), address, true,
                         entry, AccountSpace::kKnown)) {
    return false;
  }
  entry->count = kLockOutCount;
  return true;
}

AccountKnownCheck g_accountKnownCheck = nullptr;

// A peer's lock-out of an account; the caller holds LoginServiceLock. An account known here is
// locked in the known space; another goes to the space `checked` names when the account check
// was asked already, else waits in the pending space for it. The check is asked at once (with
// the lock held: once per lock-out, only while the pending space is full) when that space has no
// room, and the lock-out goes where its answer puts it, as a login's failure would.
bool LockFromPeer(int32_t exchange, const char* member, const char* group, const char* trader,
                  uint32_t address, AccountSpace checked = AccountSpace::kPending) {
  if (!IsValidAccountIdentity(member, group, trader)) {
    RefuseAccount(exchange, "unusable identity");
    return false;
  }
  LockedAccountTable& table = GetLockedAccountTable();
  LockedAccount* entry = table.Find(exchange, member, group, trader, address);
  if (entry == nullptr) {
    AccountSpace space =
        table.HasKnownEntry(member, group, trader) ? AccountSpace::kKnown : checked;
    if (space == AccountSpace::kPending &&
        table.Entries(AccountSpace::kPending) >= kMaxPendingAccounts) {
      space = IsAccountKnown(member, group, trader) ? AccountSpace::kKnown : AccountSpace::kUnknown;
    }
    if (!FindLockedAccount(exchange, member, group, trader, address, true, entry, space)) {
      return false;
    }
    if (space == AccountSpace::kPending) ScheduleLockedAccountsSave();
  }
  entry->count = kLockOutCount;
  return true;
}

// Writes the file on a thread of its own, kLockedAccountsSaveDelayMs after the previous write at
// the earliest, so that a burst of peer lock-outs costs a few writes and none of them holds up
// the receive loop.
class DeferredSave {
 public:
  void Schedule() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pending = true;
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    m_wake.notify_all();
  }
  // A write that failed (a full disk, a folder not writable) is tried again
  // kLockedAccountsRetryMs later, and so on until one succeeds or another write is asked for, so
  // that a lock-out is on disk once there is room for it.
  void RetryLater() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_retryAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockedAccountsRetryMs);
    m_retry = true;
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    m_wake.notify_all();
  }
  // Returns once no write is under way and none is pending or to be tried again.
  void Flush() {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_wake.wait(lock, [this] { return !m_writing; });
      if (!m_pending && !m_retry) return;
      m_pending = m_retry = false;
    }
    SaveLockedAccounts();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      if (m_retry) {
        m_wake.wait_until(lock, m_retryAt, [this] { return m_pending; });
        m_retry = false;
        m_pending = true;
      } else {
        m_wake.wait(lock, [this] { return m_pending || m_retry; });
        if (!m_pending) continue;
      }
      // Later changes of the burst join this write.
      m_wake.wait_until(lock, m_lastWrite + std::chrono::milliseconds(kLockedAccountsSaveDelayMs),
                        [this] { return !m_pending; });
      if (!m_pending) continue;  // flushed meanwhile
      m_pending = false;
      m_writing = true;
      lock.unlock();
      SaveLockedAccounts();
      lock.lock();
      m_writing = false;
      m_lastWrite = std::chrono::steady_clock::now();
      m_wake.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_pending = false;
  bool m_writing = false;
  bool m_retry = false;
  std::chrono::steady_clock::time_point m_lastWrite, m_retryAt;
  std::thread m_thread;
};

// Never destroyed: its thread waits on it until the process ends.
DeferredSave& TheDeferredSave() {
  static auto* save = new DeferredSave();
  return *save;
}

Header HeaderOf(const BlindCarrierMessage& message) { return message.header; }

}  // namespace

void LockedAccountTable::clear() {
  m_lists.clear();
  m_index.clear();
  m_unknownByAge.clear();
  m_pendingByAge.clear();
  m_perAccount.clear();
  for (size_t& n : m_entries) n = 0;
}

size_t LockedAccountTable::Entries(AccountSpace space) const {
  return m_entries[static_cast<size_t>(space)];
}

LockedAccountTable::AccountKey LockedAccountTable::AccountOf(const char* member, const char* group,
                                                             const char* trader) {
  // The fields joined as the account check sees them (at most 25 characters of 28): every split
  // of one account name is one account, with one count, lock-out and bound of places.
  AccountKey key;
  size_t at = 0;
  const auto put = [&key, &at](std::string_view text) {
    std::memcpy(key.text + at, text.data(), text.size());
    at += text.size();
  };
  put(Stored<sizeof LockedAccount::member>(member));
  put(Stored<sizeof LockedAccount::group>(group));
  put(Stored<sizeof LockedAccount::trader>(trader));
  return key;
}

std::string LockedAccountTable::AccountName(const char* member, const char* group,
                                            const char* trader) {
  return AccountOf(member, group, trader).text;  // zero-padded past the name
}

LockedAccountTable::PlaceKey LockedAccountTable::PlaceOf(int32_t exchange,
                                                         const LockedAccount& entry) {
  return PlaceKey{exchange, entry.address, AccountOf(entry.member, entry.group, entry.trader)};
}

size_t LockedAccountTable::KeyHash::operator()(const AccountKey& key) const {
  return std::hash<std::string_view>()(std::string_view(key.text, sizeof key.text));
}

size_t LockedAccountTable::KeyHash::operator()(const PlaceKey& key) const {
  return (*this)(key.account) ^
         (std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(key.exchange)) << 32) |
                                key.address) *
          31);
}

size_t LockedAccountTable::AccountEntries(const char* member, const char* group,
                                          const char* trader) const {
  const auto found = m_perAccount.find(AccountOf(member, group, trader));
  return found == m_perAccount.end() ? 0 : found->second[0] + found->second[1];
}

bool LockedAccountTable::HasKnownEntry(const char* member, const char* group,
                                       const char* trader) const {
  const auto found = m_perAccount.find(AccountOf(member, group, trader));
  return found != m_perAccount.end() && found->second[0] > 0;
}

LockedAccount* LockedAccountTable::Find(int32_t exchange, const char* member, const char* group,
                                        const char* trader, uint32_t address) {
  const auto found = m_index.find(PlaceKey{exchange, address, AccountOf(member, group, trader)});
  return found == m_index.end() ? nullptr : &*found->second.at;
}

void LockedAccountTable::Enlist(int32_t exchange, LockedAccount& entry) {
  ++m_entries[static_cast<size_t>(entry.space)];
  ++m_perAccount[AccountOf(entry.member, entry.group, entry.trader)][SpaceSlot(entry.space)];
  if (entry.space == AccountSpace::kUnknown) {
    m_unknownByAge.emplace(entry.age, PlaceOf(exchange, entry));
  } else if (entry.space == AccountSpace::kPending) {
    m_pendingByAge.emplace(entry.age, PlaceOf(exchange, entry));
  }
}

void LockedAccountTable::Unlist(const LockedAccount& entry) {
  --m_entries[static_cast<size_t>(entry.space)];
  const auto account = m_perAccount.find(AccountOf(entry.member, entry.group, entry.trader));
  if (account != m_perAccount.end()) {
    --account->second[SpaceSlot(entry.space)];
    if (account->second[0] + account->second[1] == 0) m_perAccount.erase(account);
  }
  if (entry.space == AccountSpace::kUnknown) m_unknownByAge.erase(entry.age);
  if (entry.space == AccountSpace::kPending) m_pendingByAge.erase(entry.age);
}

LockedAccount& LockedAccountTable::Add(int32_t exchange, const char* member, const char* group,
                                       const char* trader, uint32_t address, AccountSpace space) {
  List& list = m_lists[exchange];
  LockedAccount fresh;
  CopyField(fresh.member, member);
  CopyField(fresh.group, group);
  CopyField(fresh.trader, trader);
  fresh.address = address;
  fresh.space = space;
  fresh.age = m_nextAge++;
  const auto at = list.insert(list.end(), fresh);
  m_index[PlaceOf(exchange, *at)] = Where{exchange, at};
  Enlist(exchange, *at);
  return *at;
}

void LockedAccountTable::Remove(int32_t exchange, const LockedAccount& entry) {
  const auto found = m_index.find(PlaceOf(exchange, entry));
  if (found == m_index.end()) return;
  const Where where = found->second;
  Unlist(*where.at);
  m_index.erase(found);
  // An exchange's list goes with its last entry: exchange ids are the sender's word, so lists
  // kept empty would grow without bound.
  const auto list = m_lists.find(where.exchange);
  list->second.erase(where.at);
  if (list->second.empty()) m_lists.erase(list);
}

void LockedAccountTable::Move(int32_t exchange, LockedAccount& entry, AccountSpace space) {
  Unlist(entry);
  entry.space = space;
  Enlist(exchange, entry);
}

void LockedAccountTable::Requeue(int32_t exchange, LockedAccount& entry) {
  Unlist(entry);
  entry.age = m_nextAge++;
  Enlist(exchange, entry);
}

LockedAccount* LockedAccountTable::OldestUnknown(int32_t& exchange) {
  if (m_unknownByAge.empty()) return nullptr;
  const auto found = m_index.find(m_unknownByAge.begin()->second);
  if (found == m_index.end()) return nullptr;
  exchange = found->second.exchange;
  return &*found->second.at;
}

std::vector<LockedAccountTable::PendingAccount> LockedAccountTable::OldestPending(size_t most) {
  std::vector<PendingAccount> accounts;
  std::unordered_map<AccountKey, size_t, KeyHash> where;
  size_t taken = 0;
  for (auto age = m_pendingByAge.begin(); age != m_pendingByAge.end() && taken < most;
       ++age, ++taken) {
    const auto found = m_index.find(age->second);
    if (found == m_index.end()) continue;
    LockedAccount& entry = *found->second.at;
    const auto [slot, added] = where.emplace(age->second.account, accounts.size());
    if (added) accounts.push_back({entry.member, entry.group, entry.trader, {}});
    accounts[slot->second].entries.emplace_back(found->second.exchange, &entry);
  }
  return accounts;
}

LockedAccountTable& GetLockedAccountTable() {
  static auto* table = new LockedAccountTable();
  return *table;
}

bool IsValidAccountIdentity(const char* member, const char* group, const char* trader) {
  const auto empty = [](const char* text) { return text == nullptr || text[0] == '\0'; };
  return !(empty(member) && empty(group) && empty(trader)) &&
         AccountFitsFile(member, group, trader);
}

uint64_t RefusedLockedAccounts() {
  CriticalSectionLock lock(LoginServiceLock());
  return g_refusedAccounts;
}

// With the unknown space full, its oldest entry gives way.
static void MakeRoomForUnknown(LockedAccountTable& table) {
  if (table.Entries(AccountSpace::kUnknown) < kMaxUnknownAccounts) return;
  int32_t oldestExchange = 0;
  if (LockedAccount* oldest = table.OldestUnknown(oldestExchange)) {
    table.Remove(oldestExchange, *oldest);
  }
}

bool FindLockedAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address, bool create, LockedAccount*& entry, AccountSpace space) {
  LockedAccountTable& table = GetLockedAccountTable();
  entry = table.Find(exchange, member, group, trader, address);
  if (entry != nullptr || !create) return entry != nullptr;
  if (!AccountFitsFile(member, group, trader)) {
    RefuseAccount(exchange, "unusable identity");
    return false;
  }
  // An account's places are bounded in both spaces: past the bound CheckLoginPlace answers its
  // other places as locked out.
  if (table.AccountEntries(member, group, trader) >= kMaxPlacesPerAccount) {
    RefuseAccount(exchange, "an account at " + std::to_string(kMaxPlacesPerAccount) + " places");
    return false;
  }
  if (space == AccountSpace::kKnown) {
    // Known entries never give way: a full known space takes no new one.
    if (table.Entries(AccountSpace::kKnown) >= kMaxKnownAccounts) {
      RefuseAccount(exchange, "the known accounts' space holds " +
                                  std::to_string(kMaxKnownAccounts) + " entries");
      return false;
    }
  } else if (space == AccountSpace::kPending) {
    // Pending entries never give way: a full pending space takes no new one.
    if (table.Entries(AccountSpace::kPending) >= kMaxPendingAccounts) {
      RefuseAccount(exchange, "the pending accounts' space holds " +
                                  std::to_string(kMaxPendingAccounts) + " entries");
      return false;
    }
  } else {
    // Unknown entries give way to each other only.
    MakeRoomForUnknown(table);
  }
  entry = &table.Add(exchange, member, group, trader, address, space);
  return true;
}

bool LockAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                 uint32_t address) {
  {
    CriticalSectionLock lock(LoginServiceLock());
    LockedAccountTable& table = GetLockedAccountTable();
    if (!IsValidAccountIdentity(member, group, trader) ||
        table.Find(exchange, member, group, trader, address) != nullptr ||
        table.HasKnownEntry(member, group, trader)) {
      return LockFromPeer(exchange, member, group, trader, address);
    }
  }
  // One lock-out, one account check, asked without the lock: a real account's lock-out is known
  // (and saved) at once, never waiting behind a flood of pending ones.
  const bool known = IsAccountKnown(member, group, trader);
  CriticalSectionLock lock(LoginServiceLock());
  return LockFromPeer(exchange, member, group, trader, address,
                      known ? AccountSpace::kKnown : AccountSpace::kUnknown);
}

std::string LockedAccountsFilePath() {
  const std::string dir = GetLoginEnvironment().GetDatfileDir();
  if (dir.empty()) return {};
  const std::string path = dir + kLockedAccountsFileName;
  return path.size() <= 511 ? path : std::string();
}

int WriteLockedAccountsFile() {
  const std::string path = LockedAccountsFilePath();
  LockedLines lines = LockedLinesOf(GetLockedAccountTable());
  if (!path.empty() && SameFileAsWritten(path, lines)) return 1;
  std::string content;
  size_t name = 0;
  for (const LockedLine& line : lines.lines) {
    while (lines.names[name].first != line.exchange) ++name;
    char text[kMaxLockedAccountLineBytes];
    std::snprintf(text, sizeof text, "%d %s %s; %s; %s; %d %s\r\n", line.exchange,
                  lines.names[name].second.c_str(), line.member, line.group, line.trader,
                  static_cast<int32_t>(line.address), AddressText(line.address).c_str());
    content += text;
  }
  // Never a file that the next start would refuse to read.
  if (content.size() > kMaxLockedAccountsFileBytes || path.empty() ||
      !kx_platform_ns::ReplaceFileAtomically(path, content)) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000996,
                           "Could not open account file for writing");
    return 0;
  }
  RememberWrittenFile(path, std::move(lines));
  return 1;
}

namespace {

// The whole of an account file read only in part, kept as kUnreadLockedAccountsFileName with one
// line of the log naming it.
void KeepUnreadFileAside(const std::string& path) {
  const std::string aside = GetLoginEnvironment().GetDatfileDir() + kUnreadLockedAccountsFileName;
  std::error_code error;
  std::filesystem::remove(aside, error);
  std::filesystem::create_hard_link(path, aside, error);
  // Where no link can be made the file itself moves aside: a copy of it would be unbounded.
  if (error) std::filesystem::rename(path, aside, error);
  if (!error) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000982,
                           "%s is larger than %zu bytes: its lines up to there are read, and "
                           "the file is kept whole as %s",
                           path.c_str(), kMaxLockedAccountsFileBytes, aside.c_str());
  } else {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000982,
                           "%s is larger than %zu bytes: its lines up to there are read; "
                           "keeping the file whole as %s failed: %s",
                           path.c_str(), kMaxLockedAccountsFileBytes, aside.c_str(),
                           error.message().c_str());
  }
}

}  // namespace

int ReadLockedAccountsFile() {
  const std::string path = LockedAccountsFilePath();
  // Opened at any size: a larger file is read up to the bound and kept aside whole.
  const TextFile file = OpenRegularTextFile(path, std::numeric_limits<size_t>::max());
  if (!file) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000995,
                           "Could not open account file for reading");
    return 0;
  }
  std::string content(kMaxLockedAccountsFileBytes + 1, '\0');
  content.resize(std::fread(content.data(), 1, content.size(), file.get()));
  if (content.size() > kMaxLockedAccountsFileBytes) {
    // Only whole lines within the bound; the file stays whole under another name, since the
    // next save replaces it with what the table holds.
    content.resize(kMaxLockedAccountsFileBytes);
    content.resize(content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1);
    KeepUnreadFileAside(path);
  }
  // Lines of up to 1023 characters; a longer one is taken in pieces.
  unsigned skipped = 0;
  for (size_t at = 0; at < content.size();) {
    size_t end = content.find('\n', at);
    end = end == std::string::npos ? content.size() : end + 1;
    end = std::min(end, at + 1023);
    if (!ParseLine(content.substr(at, end - at))) ++skipped;
    at = end;
  }
  if (skipped > 0) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000980,
                           "Skipped %u unusable lines of the account file", skipped);
  }
  return 1;
}

int SaveLockedAccounts() {
  CheckPendingAccounts();
  int written = 0;
  {
    CriticalSectionLock lock(LoginServiceLock());
    written = WriteLockedAccountsFile();
  }
  // Without a data folder there is nowhere to write to.
  if (written == 0 && !LockedAccountsFilePath().empty()) TheDeferredSave().RetryLater();
  return written;
}

int LoadLockedAccounts() {
  CriticalSectionLock lock(LoginServiceLock());
  return ReadLockedAccountsFile();
}

void ScheduleLockedAccountsSave() { TheDeferredSave().Schedule(); }

void FlushLockedAccountsSave() { TheDeferredSave().Flush(); }

int ELRequestAccounts(kx_stream_ns::QELmSession session, int32_t exchange, const char* peerSubject,
                      kx_stream_ns::QELmSubject replySubject) {
  if (!session.IsInitialized() || peerSubject == nullptr || !replySubject.IsSet()) return 0;
  try {
    Header request;
    request.trnCode = kx_stream_ns::KX_ACCOUNT_REQUEST;
    request.exchange = exchange;
    request.requestId = static_cast<int32_t>(GetLoginEnvironment().GetLocalAddress());
    kx_stream_ns::QELmSender sender = session.CreateSender(peerSubject);
    sender.SendWithReply(replySubject, request);
  } catch (const std::exception& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000950, "ELRequestAccounts: %s", e.what());
  } catch (const kx_stream_ns::KXMException& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000951, "ELRequestAccounts: %s",
                           e.GetMessage().c_str());
  }
  return 1;
}

int ELHandleAccountRequest(kx_stream_ns::QELmSession session, const Header* request,
                           const char* replySubject) {
  if (!session.IsInitialized() || request == nullptr || replySubject == nullptr) return 1;
  CriticalSectionLock lock(LoginServiceLock());
  try {
    GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000952,
                           "Sending locked out accounts. Exch:%s IP:%s",
                           GetExchangeName(request->exchange),
                           AddressText(static_cast<uint32_t>(request->requestId)).c_str());
    kx_stream_ns::QELmSender sender =
        session.CreateSender(kx_stream_ns::QELmSubject(session.GetService(), replySubject));
    Reply frame;
    frame.header.trnCode = kx_stream_ns::KX_ACCOUNT_BEGIN;
    frame.header.exchange = request->exchange;
    sender.Send(frame);

    const LockedAccountTable& table = GetLockedAccountTable();
    if (auto list = table.find(request->exchange); list != table.end()) {
      // In parts of at most kAccountsPerReply records: a message is published only up to 32 KiB,
      // and a larger list was lost whole, its end with it.
      std::vector<Account> locked;
      for (const LockedAccount& entry : list->second) {
        if (entry.count < kLockOutCount) continue;
        Account& record = locked.emplace_back();
        record.iExchange = request->exchange;
        CopyField(record.szMemberId, entry.member);
        CopyField(record.szGroupId, entry.group);
        CopyField(record.szTraderId, entry.trader);
        record.iIPAddr = static_cast<int32_t>(entry.address);
      }
      for (size_t from = 0; from == 0 || from < locked.size(); from += kAccountsPerReply) {
        const size_t n = std::min(kAccountsPerReply, locked.size() - from);
        SAR_Account accounts(static_cast<uint32_t>(n));
        std::copy_n(locked.begin() + static_cast<std::ptrdiff_t>(from), n, accounts.GetArray());
        Reply list_reply(&accounts);
        list_reply.header.trnCode = kx_stream_ns::KX_ACCOUNT_REPLY;
        list_reply.header.nElements = static_cast<int32_t>(n);
        list_reply.header.exchange = request->exchange;
        sender.Send(list_reply);
      }
    }

    frame.header.trnCode = kx_stream_ns::KX_ACCOUNT_END;
    frame.header.connectionId = static_cast<int32_t>(GetLoginEnvironment().GetLocalAddress());
    sender.Send(frame);
  } catch (const std::exception& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000953, "ELHandleAccountRequest: %s",
                           e.what());
  } catch (const kx_stream_ns::KXMException& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000954, "ELHandleAccountRequest: %s",
                           e.GetMessage().c_str());
  }
  return 1;
}

namespace {

// An account at kMaxPlacesPerAccount is answered as locked out at every further place, and failed
// logins from made-up addresses can fill its places without locking any of them out. An unlock
// of the account, at whatever place, forgets its places that are counted but not locked out, so
// that an administrator who cannot know those addresses can still free the account; its real
// lock-outs stay. The caller holds LoginServiceLock.
void ForgetCountedPlaces(const char* member, const char* group, const char* trader) {
  LockedAccountTable& table = GetLockedAccountTable();
  const std::string account = LockedAccountTable::AccountName(member, group, trader);
  std::vector<std::pair<int32_t, const LockedAccount*>> counted;
  for (const auto& [exchange, list] : table) {
    for (const LockedAccount& entry : list) {
      if (entry.count < kLockOutCount &&
          LockedAccountTable::AccountName(entry.member, entry.group, entry.trader) == account) {
        counted.emplace_back(exchange, &entry);
      }
    }
  }
  for (const auto& [exchange, entry] : counted) table.Remove(exchange, *entry);
}

}  // namespace

int ApplyAccountMessage(const BlindCarrierMessage* message) {
  if (message == nullptr) return 1;
  const auto* carried = dynamic_cast<const SAR_Account*>(message->PayloadOrNull());
  if (carried == nullptr) return 1;
  SAR_Account accounts(*carried);
  const Header header = HeaderOf(*message);
  CriticalSectionLock lock(LoginServiceLock());
  const uint32_t count =
      header.nElements < 0 ? 0u
                           : std::min(static_cast<uint32_t>(header.nElements), accounts.GetSize());
  const Account* records = count > 0 ? accounts.GetArray() : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const Account& record = records[i];
    const auto address = static_cast<uint32_t>(record.iIPAddr);
    if (header.trnCode == kx_stream_ns::KX_ACCOUNT_REPLY) {
      LockFromPeer(record.iExchange, record.szMemberId, record.szGroupId, record.szTraderId,
                   address);
    } else if (header.trnCode == kx_stream_ns::KX_ACCOUNT_UNLOCK) {
      // An identity that no entry can hold (a field filling its whole width) names no entry:
      // the stored part of its fields would name another account.
      if (!IsValidAccountIdentity(record.szMemberId, record.szGroupId, record.szTraderId)) {
        RefuseAccount(record.iExchange, "unusable identity");
        continue;
      }
      LockedAccountTable& table = GetLockedAccountTable();
      const bool atBound = table.AccountEntries(record.szMemberId, record.szGroupId,
                                                record.szTraderId) >= kMaxPlacesPerAccount;
      if (const LockedAccount* entry = table.Find(record.iExchange, record.szMemberId,
                                                  record.szGroupId, record.szTraderId, address)) {
        table.Remove(record.iExchange, *entry);
      }
      if (atBound) ForgetCountedPlaces(record.szMemberId, record.szGroupId, record.szTraderId);
    }
  }
  // Written by the save thread, off the receive loop; a burst of unlocks takes a few writes.
  if (header.trnCode == kx_stream_ns::KX_ACCOUNT_UNLOCK) ScheduleLockedAccountsSave();
  return 1;
}

LoginPlace CheckLoginPlace(int32_t exchange, const char* member, const char* group,
                           const char* trader, uint32_t address) {
  CriticalSectionLock lock(LoginServiceLock());
  LockedAccountTable& table = GetLockedAccountTable();
  if (const LockedAccount* entry = table.Find(exchange, member, group, trader, address)) {
    return entry->count >= kLockOutCount ? LoginPlace::kLockedOut : LoginPlace::kOpen;
  }
  if (table.AccountEntries(member, group, trader) >= kMaxPlacesPerAccount) {
    return LoginPlace::kLockedOut;
  }
  return table.Entries(AccountSpace::kKnown) >= kMaxKnownAccounts ? LoginPlace::kLockedOut
                                                                  : LoginPlace::kOpen;
}

bool CountFailedLogin(int32_t exchange, const char* member, const char* group, const char* trader,
                      uint32_t address, const std::function<bool()>& accountKnown) {
  {
    CriticalSectionLock lock(LoginServiceLock());
    // A known entry, or one the account check found unknown, is counted where it is; an unknown
    // one about to be locked out is asked about again, so that a real account's lock-out never
    // stays among those that give way.
    LockedAccount* entry = GetLockedAccountTable().Find(exchange, member, group, trader, address);
    if (entry != nullptr &&
        (entry->space == AccountSpace::kKnown ||
         (entry->space == AccountSpace::kUnknown && entry->count + 1 < kLockOutCount))) {
      return ++entry->count >= kLockOutCount;
    }
  }
  // The account check runs without the lock, which the receive loop takes too.
  const bool known = accountKnown();
  CriticalSectionLock lock(LoginServiceLock());
  LockedAccountTable& table = GetLockedAccountTable();
  LockedAccount* entry = table.Find(exchange, member, group, trader, address);
  const AccountSpace space = known ? AccountSpace::kKnown : AccountSpace::kUnknown;
  if (entry != nullptr && known && entry->space != AccountSpace::kKnown &&
      table.Entries(AccountSpace::kKnown) < kMaxKnownAccounts) {
    table.Move(exchange, *entry, AccountSpace::kKnown);
  }
  if (entry == nullptr &&
      !FindLockedAccount(exchange, member, group, trader, address, true, entry, space)) {
    return false;
  }
  return ++entry->count >= kLockOutCount;
}

void ClearFailedLogins(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address) {
  CriticalSectionLock lock(LoginServiceLock());
  LockedAccountTable& table = GetLockedAccountTable();
  if (const LockedAccount* entry = table.Find(exchange, member, group, trader, address)) {
    table.Remove(exchange, *entry);
  }
}

AccountKnownCheck SetAccountKnownCheck(AccountKnownCheck check) {
  CriticalSectionLock lock(LoginServiceLock());
  std::swap(g_accountKnownCheck, check);
  return check;
}

bool IsAccountKnown(const char* member, const char* group, const char* trader) {
  const std::string name = LockedAccountTable::AccountName(member, group, trader);
  AccountKnownCheck check = nullptr;
  {
    CriticalSectionLock lock(LoginServiceLock());
    check = g_accountKnownCheck;
  }
  return check != nullptr ? check(name.c_str()) : SysAccountKnown(name.c_str());
}

// Pending entries found known but left waiting for room in the known space since the last pass
// that moved one; under LoginServiceLock.
static size_t g_stuckPending = 0;

void CheckPendingAccounts() {
  // A few hundred entries at a time, so that a save follows within a bounded time; the places
  // are kept by address, since the table may change while the account check runs.
  constexpr size_t kEntriesPerPass = 256;
  struct Checked {
    std::string member, group, trader;
    std::vector<std::pair<int32_t, uint32_t>> places;  // exchange, address
  };
  std::vector<Checked> accounts;
  bool more = false;
  {
    CriticalSectionLock lock(LoginServiceLock());
    LockedAccountTable& table = GetLockedAccountTable();
    for (auto& pending : table.OldestPending(kEntriesPerPass)) {
      Checked& checked = accounts.emplace_back();
      checked.member = pending.member;
      checked.group = pending.group;
      checked.trader = pending.trader;
      for (const auto& [exchange, entry] : pending.entries)
        checked.places.emplace_back(exchange, entry->address);
    }
    more = table.Entries(AccountSpace::kPending) > kEntriesPerPass;
  }
  size_t moved = 0;
  for (const Checked& checked : accounts) {
    const char* member = checked.member.c_str();
    const char* group = checked.group.c_str();
    const char* trader = checked.trader.c_str();
    const bool known = IsAccountKnown(member, group, trader);
    CriticalSectionLock lock(LoginServiceLock());
    LockedAccountTable& table = GetLockedAccountTable();
    for (const auto& [exchange, address] : checked.places) {
      LockedAccount* entry = table.Find(exchange, member, group, trader, address);
      if (entry == nullptr || entry->space != AccountSpace::kPending) continue;
      // With the known space full a known account's entries stay pending (they never give
      // way), behind the others, so that the next pass checks those.
      if (known && table.Entries(AccountSpace::kKnown) >= kMaxKnownAccounts) {
        table.Requeue(exchange, *entry);
        ++g_stuckPending;
        continue;
      }
      if (!known) MakeRoomForUnknown(table);
      table.Move(exchange, *entry, known ? AccountSpace::kKnown : AccountSpace::kUnknown);
      ++moved;
    }
  }
  // Passes go on while they move entries, and stop once every waiting entry was found waiting
  // for room since the last move: a later lock-out or unlock starts them again.
  {
    CriticalSectionLock lock(LoginServiceLock());
    if (moved > 0) g_stuckPending = 0;
    more = more && g_stuckPending < GetLockedAccountTable().Entries(AccountSpace::kPending);
  }
  if (more) ScheduleLockedAccountsSave();
}

}  // namespace kx_core_ns
