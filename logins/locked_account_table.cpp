// The locked-account table and its three spaces: known accounts' entries never give way to anything
// a client or a peer sends and a full known space takes no new one (but at the places where
// accounts logged in, which have a reserve), unknown accounts' entries give way to each other
// only, and peers' unchecked lock-outs wait in a space that takes none when full. Counts that lock
// nothing out age away.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/locked_account_internals.h"
#include "logins/locked_accounts.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_log::GetDefaultLogger;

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

// The stored form of a field: at most its capacity less the terminating zero.
template <size_t N>
std::string_view Stored(const char* text) {
  return text != nullptr ? std::string_view(text, ::strnlen(text, N - 1)) : std::string_view();
}

size_t SpaceSlot(AccountSpace space) { return space == AccountSpace::kKnown ? 0 : 1; }

}  // namespace

// Refusals, under LoginServiceLock. A peer or a client can cause any number of them: the first
// ten are logged, then one in a thousand, each with the count so far. The identity itself is
// not logged, as it may hold control characters.
namespace {
uint64_t g_refusedAccounts = 0;
}  // namespace

void RefuseAccount(int32_t exchange, const std::string& reason) {
  const uint64_t refused = ++g_refusedAccounts;
  if (refused > 10 && refused % 1000 != 0) return;
  GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000979,
                         "Refused a locked account of exchange %d: %s (%llu refused)", exchange,
                         reason.c_str(), static_cast<unsigned long long>(refused));
}

void LockedAccountTable::clear() {
  m_lists.clear();
  m_index.clear();
  m_unknownByAge.clear();
  m_pendingByAge.clear();
  m_perAccount.clear();
  m_failedAt.clear();
  m_unlocks.clear();
  m_latestUnlock.clear();
  m_loggedIn.clear();
  m_loggedInOrder.clear();
  m_loggedInPlaces = 0;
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

void LockedAccountTable::NoteUnlock(int32_t exchange, const char* member, const char* group,
                                    const char* trader, uint32_t address, int64_t nowMs) {
  const auto forgetOldest = [this] {
    const auto latest = m_latestUnlock.find(m_unlocks.front().place);
    if (latest != m_latestUnlock.end() && latest->second == m_unlocks.front().sequence)
      m_latestUnlock.erase(latest);
    m_unlocks.pop_front();
  };
  while (!m_unlocks.empty() && (m_unlocks.front().atMs < nowMs - kUnlockHoldsOverListsMs ||
                                m_unlocks.size() >= kMaxRecentUnlocks))
    forgetOldest();
  const PlaceKey place{exchange, address, AccountOf(member, group, trader)};
  m_latestUnlock[place] = ++m_unlockSequence;
  m_unlocks.push_back({nowMs, m_unlockSequence, place});
}

bool LockedAccountTable::UnlockedSince(int32_t exchange, const char* member, const char* group,
                                       const char* trader, uint32_t address,
                                       int64_t sinceMs) const {
  const auto latest =
      m_latestUnlock.find(PlaceKey{exchange, address, AccountOf(member, group, trader)});
  if (latest == m_latestUnlock.end()) return false;
  // The sequences in m_unlocks rise from its front: the latest unlock's entry is found by them.
  const auto at = std::lower_bound(
      m_unlocks.begin(), m_unlocks.end(), latest->second,
      [](const Unlock& unlock, uint64_t sequence) { return unlock.sequence < sequence; });
  return at != m_unlocks.end() && at->atMs >= sinceMs;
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
  return found == m_perAccount.end() ? 0 : found->second.places.size();
}

bool LockedAccountTable::HasKnownEntry(const char* member, const char* group,
                                       const char* trader) const {
  const auto found = m_perAccount.find(AccountOf(member, group, trader));
  return found != m_perAccount.end() && found->second.counts[0] > 0;
}

LockedAccount* LockedAccountTable::Find(int32_t exchange, const char* member, const char* group,
                                        const char* trader, uint32_t address) {
  const auto found = m_index.find(PlaceKey{exchange, address, AccountOf(member, group, trader)});
  return found == m_index.end() ? nullptr : &*found->second.at;
}

void LockedAccountTable::Enlist(int32_t exchange, LockedAccount& entry) {
  ++m_entries[static_cast<size_t>(entry.space)];
  AccountPlaces& account = m_perAccount[AccountOf(entry.member, entry.group, entry.trader)];
  ++account.counts[SpaceSlot(entry.space)];
  account.places.push_back(PlaceOf(exchange, entry));
  if (entry.space == AccountSpace::kUnknown) {
    m_unknownByAge.emplace(entry.age, PlaceOf(exchange, entry));
  } else if (entry.space == AccountSpace::kPending) {
    m_pendingByAge.emplace(entry.age, PlaceOf(exchange, entry));
  }
}

void LockedAccountTable::Unlist(int32_t exchange, const LockedAccount& entry) {
  --m_entries[static_cast<size_t>(entry.space)];
  const auto account = m_perAccount.find(AccountOf(entry.member, entry.group, entry.trader));
  if (account != m_perAccount.end()) {
    --account->second.counts[SpaceSlot(entry.space)];
    std::vector<PlaceKey>& places = account->second.places;
    const auto place = std::find(places.begin(), places.end(), PlaceOf(exchange, entry));
    if (place != places.end()) places.erase(place);
    if (places.empty()) m_perAccount.erase(account);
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
  m_index[PlaceOf(exchange, *at)] = Where{exchange, at, m_failedAt.end()};
  Enlist(exchange, *at);
  return *at;
}

void LockedAccountTable::Remove(int32_t exchange, const LockedAccount& entry) {
  const auto found = m_index.find(PlaceOf(exchange, entry));
  if (found == m_index.end()) return;
  const Where where = found->second;
  Unlist(where.exchange, *where.at);
  if (where.failedAt != m_failedAt.end()) m_failedAt.erase(where.failedAt);
  m_index.erase(found);
  // An exchange's list goes with its last entry: exchange ids are the sender's word, so lists
  // kept empty would grow without bound.
  const auto list = m_lists.find(where.exchange);
  list->second.erase(where.at);
  if (list->second.empty()) m_lists.erase(list);
}

void LockedAccountTable::Move(int32_t exchange, LockedAccount& entry, AccountSpace space) {
  Unlist(exchange, entry);
  entry.space = space;
  Enlist(exchange, entry);
}

void LockedAccountTable::Requeue(int32_t exchange, LockedAccount& entry) {
  Unlist(exchange, entry);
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

std::vector<std::pair<int32_t, LockedAccount*>> LockedAccountTable::PlacesOf(const char* member,
                                                                             const char* group,
                                                                             const char* trader) {
  std::vector<std::pair<int32_t, LockedAccount*>> entries;
  const auto account = m_perAccount.find(AccountOf(member, group, trader));
  if (account == m_perAccount.end()) return entries;
  for (const PlaceKey& place : account->second.places) {
    const auto found = m_index.find(place);
    if (found != m_index.end()) entries.emplace_back(found->second.exchange, &*found->second.at);
  }
  return entries;
}

bool LockedAccountTable::NoteLoggedIn(int32_t exchange, const char* member, const char* group,
                                      const char* trader, uint32_t address) {
  const AccountKey account = AccountOf(member, group, trader);
  auto found = m_loggedIn.find(account);
  if (found == m_loggedIn.end()) {
    m_loggedInOrder.push_front(account);
    found = m_loggedIn.emplace(account, LoggedIn{{}, m_loggedInOrder.begin()}).first;
  } else {
    m_loggedInOrder.splice(m_loggedInOrder.begin(), m_loggedInOrder, found->second.order);
  }
  auto& places = found->second.places;
  const std::pair<int32_t, uint32_t> place{exchange, address};
  const auto known = std::find(places.begin(), places.end(), place);
  const bool added = known == places.end();
  if (!added) {
    places.erase(known);
  } else if (places.size() >= kLoggedInPlacesPerAccount) {
    places.pop_back();
  } else {
    ++m_loggedInPlaces;
  }
  places.insert(places.begin(), place);
  // At kMaxLoggedInPlaces the oldest place of the account that logged in longest ago gives way:
  // never this account's, which is the latest and holds at most kLoggedInPlacesPerAccount.
  while (m_loggedInPlaces > kMaxLoggedInPlaces) {
    const auto oldest = m_loggedIn.find(m_loggedInOrder.back());
    oldest->second.places.pop_back();
    --m_loggedInPlaces;
    if (oldest->second.places.empty()) {
      m_loggedIn.erase(oldest);
      m_loggedInOrder.pop_back();
    }
  }
  return added;
}

bool LockedAccountTable::LoggedInAt(int32_t exchange, const char* member, const char* group,
                                    const char* trader, uint32_t address) const {
  const auto found = m_loggedIn.find(AccountOf(member, group, trader));
  if (found == m_loggedIn.end()) return false;
  const std::pair<int32_t, uint32_t> place{exchange, address};
  const auto& places = found->second.places;
  return std::find(places.begin(), places.end(), place) != places.end();
}

void LockedAccountTable::AddLoggedIn(int32_t exchange, const std::string& account,
                                     uint32_t address) {
  if (m_loggedInPlaces >= kMaxLoggedInPlaces || account.size() >= sizeof AccountKey::text) return;
  AccountKey key;
  std::memcpy(key.text, account.data(), account.size());
  auto found = m_loggedIn.find(key);
  if (found == m_loggedIn.end()) {
    m_loggedInOrder.push_back(key);
    found = m_loggedIn.emplace(key, LoggedIn{{}, std::prev(m_loggedInOrder.end())}).first;
  }
  auto& places = found->second.places;
  const std::pair<int32_t, uint32_t> place{exchange, address};
  if (places.size() >= kLoggedInPlacesPerAccount ||
      std::find(places.begin(), places.end(), place) != places.end()) {
    return;
  }
  places.push_back(place);
  ++m_loggedInPlaces;
}

std::vector<LockedAccountTable::LoggedInPlace> LockedAccountTable::LoggedInPlaces() const {
  std::vector<LoggedInPlace> out;
  out.reserve(m_loggedInPlaces);
  for (const AccountKey& account : m_loggedInOrder) {
    const std::string name(account.text, ::strnlen(account.text, sizeof account.text));
    for (const auto& [exchange, address] : m_loggedIn.find(account)->second.places)
      out.push_back(LoggedInPlace{name, exchange, address});
  }
  return out;
}

void LockedAccountTable::NoteFailure(int32_t exchange, const LockedAccount& entry, int64_t nowMs) {
  const auto found = m_index.find(PlaceOf(exchange, entry));
  if (found == m_index.end()) return;
  Where& where = found->second;
  if (where.failedAt != m_failedAt.end()) m_failedAt.erase(where.failedAt);
  where.failedAt =
      entry.count < kLockOutCount ? m_failedAt.emplace(nowMs, found->first) : m_failedAt.end();
}

void LockedAccountTable::ForgetFailuresUntil(int64_t lastMs) {
  // Each aging entry is in m_failedAt once: the walk ends after as many steps as it forgets.
  while (!m_failedAt.empty() && m_failedAt.begin()->first <= lastMs) {
    const auto found = m_index.find(m_failedAt.begin()->second);
    if (found == m_index.end()) {
      m_failedAt.erase(m_failedAt.begin());
      continue;
    }
    m_failedAt.erase(found->second.failedAt);
    found->second.failedAt = m_failedAt.end();
    // A count raised to a lock-out since (a peer's list) stays.
    if (found->second.at->count < kLockOutCount) Remove(found->second.exchange, *found->second.at);
  }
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

namespace {

// The known entries a new known entry may join: kMaxKnownAccounts, and at a place where the
// account logged in the reserve of kMaxLoggedInPlaces beyond it.
size_t KnownRoom(bool loggedInPlace) {
  return kMaxKnownAccounts + (loggedInPlace ? kMaxLoggedInPlaces : 0);
}

// Forgets the counts below a lock-out whose last failure is kFailureIntervalMs old or older.
void ForgetAgedFailures(LockedAccountTable& table) {
  table.ForgetFailuresUntil(GetLoginEnvironment().NowMs() - kFailureIntervalMs);
}

}  // namespace

// With the unknown space full, its oldest entry gives way.
void MakeRoomForUnknown(LockedAccountTable& table) {
  if (table.Entries(AccountSpace::kUnknown) < kMaxUnknownAccounts) return;
  int32_t oldestExchange = 0;
  if (LockedAccount* oldest = table.OldestUnknown(oldestExchange)) {
    table.Remove(oldestExchange, *oldest);
  }
}

bool FindLockedAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address, bool create, LockedAccount*& entry, AccountSpace space) {
  LockedAccountTable& table = GetLockedAccountTable();
  if (create) ForgetAgedFailures(table);
  entry = table.Find(exchange, member, group, trader, address);
  if (entry != nullptr || !create) return entry != nullptr;
  if (!AccountFitsFile(member, group, trader)) {
    RefuseAccount(exchange, "unusable identity");
    return false;
  }
  // An account's places are bounded in both spaces: past the bound CheckLoginPlace answers its
  // other places as locked out. A place where the account logged in is not closed by that bound:
  // there are at most kLoggedInPlacesPerAccount of them, each known by the account's password.
  const bool loggedInPlace = table.LoggedInAt(exchange, member, group, trader, address);
  if (table.AccountEntries(member, group, trader) >= kMaxPlacesPerAccount && !loggedInPlace) {
    RefuseAccount(exchange, "an account at " + std::to_string(kMaxPlacesPerAccount) + " places");
    return false;
  }
  if (space == AccountSpace::kKnown) {
    // Known entries never give way: a full known space takes no new one, but for the places
    // where accounts logged in, which have a reserve of their own.
    const size_t room = KnownRoom(loggedInPlace);
    if (table.Entries(AccountSpace::kKnown) >= room) {
      RefuseAccount(exchange,
                    "the known accounts' space holds " + std::to_string(room) + " entries");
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

LoginPlace CheckLoginPlace(int32_t exchange, const char* member, const char* group,
                           const char* trader, uint32_t address) {
  CriticalSectionLock lock(LoginServiceLock());
  LockedAccountTable& table = GetLockedAccountTable();
  ForgetAgedFailures(table);
  if (const LockedAccount* entry = table.Find(exchange, member, group, trader, address)) {
    return entry->count >= kLockOutCount ? LoginPlace::kLockedOut : LoginPlace::kOpen;
  }
  // Where the account logged in its failure can be counted in the known space's reserve.
  const bool loggedInPlace = table.LoggedInAt(exchange, member, group, trader, address);
  if (table.AccountEntries(member, group, trader) >= kMaxPlacesPerAccount && !loggedInPlace) {
    return LoginPlace::kLockedOut;
  }
  return table.Entries(AccountSpace::kKnown) >= KnownRoom(loggedInPlace) ? LoginPlace::kLockedOut
                                                                         : LoginPlace::kOpen;
}

namespace {

// One more failure at the entry's place, aging from now while it locks nothing out; true when
// the place is now locked out.
bool CountFailure(LockedAccountTable& table, int32_t exchange, LockedAccount& entry) {
  ++entry.count;
  table.NoteFailure(exchange, entry, GetLoginEnvironment().NowMs());
  return entry.count >= kLockOutCount;
}

}  // namespace

bool CountFailedLogin(int32_t exchange, const char* member, const char* group, const char* trader,
                      uint32_t address, const std::function<bool()>& accountKnown) {
  // A field filling its whole width would be counted under the account its stored part names.
  if (!IsValidAccountIdentity(member, group, trader)) return false;
  {
    CriticalSectionLock lock(LoginServiceLock());
    LockedAccountTable& table = GetLockedAccountTable();
    ForgetAgedFailures(table);
    // A known entry, or one the account check found unknown, is counted where it is; an unknown
    // one about to be locked out is asked about again, so that a real account's lock-out never
    // stays among those that give way.
    LockedAccount* entry = table.Find(exchange, member, group, trader, address);
    if (entry != nullptr &&
        (entry->space == AccountSpace::kKnown ||
         (entry->space == AccountSpace::kUnknown && entry->count + 1 < kLockOutCount))) {
      return CountFailure(table, exchange, *entry);
    }
  }
  // The account check runs without the lock, which the receive loop takes too.
  const bool known = accountKnown();
  CriticalSectionLock lock(LoginServiceLock());
  LockedAccountTable& table = GetLockedAccountTable();
  LockedAccount* entry = table.Find(exchange, member, group, trader, address);
  const AccountSpace space = known ? AccountSpace::kKnown : AccountSpace::kUnknown;
  if (entry != nullptr && known && entry->space != AccountSpace::kKnown &&
      table.Entries(AccountSpace::kKnown) <
          KnownRoom(table.LoggedInAt(exchange, member, group, trader, address))) {
    table.Move(exchange, *entry, AccountSpace::kKnown);
  }
  if (entry == nullptr &&
      !FindLockedAccount(exchange, member, group, trader, address, true, entry, space)) {
    return false;
  }
  return CountFailure(table, exchange, *entry);
}

void ClearFailedLogins(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address) {
  if (!IsValidAccountIdentity(member, group, trader)) return;
  bool save = false;
  {
    CriticalSectionLock lock(LoginServiceLock());
    LockedAccountTable& table = GetLockedAccountTable();
    if (const LockedAccount* entry = table.Find(exchange, member, group, trader, address)) {
      // A lock-out lifted by a pre-authenticated login leaves the file too.
      save = entry->count >= kLockOutCount;
      table.Remove(exchange, *entry);
    }
    save = table.NoteLoggedIn(exchange, member, group, trader, address) || save;
  }
  // A new place where the account logged in is written by the save thread: a kill before that
  // write loses this place only, never the account's earlier ones.
  if (save) ScheduleLockedAccountsSave();
}

}  // namespace kx_core_ns
