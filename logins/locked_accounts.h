// The locked-account table: failed-login counts per exchange-trader account and client address,
// three or more meaning locked out, and the places where accounts logged in; its file
// "KXLockedAccounts.dat" in the data directory, which holds the lock-outs and those places; and
// the exchange of locked-out accounts with peer servers (request, answer, lists, lock-outs and
// unlocks). Every access to the table and the file happens under LoginServiceLock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"
#include "stream/header.h"

namespace kx_core_ns {

inline constexpr int32_t kLockOutCount = 3;
inline constexpr const char* kLockedAccountsFileName = "KXLockedAccounts.dat";
// Where the whole file is kept when it is larger than kMaxLockedAccountsFileBytes: its first
// part is read, and the next save would write no more than that.
inline constexpr const char* kUnreadLockedAccountsFileName = "KXLockedAccounts.dat.unread";

// The table keeps two spaces apart. Entries of accounts the account check knows (and the file's
// lock-outs, which are of nothing else) never give way to anything a client or a peer sends: they
// change only by a failure (+1), an accepted login (cleared), an unlock and, below a lock-out,
// the passing of kFailureIntervalMs. Entries of accounts
// the account check does not know live in a space of their own, where a new entry takes the place
// of the oldest one; peers' lock-outs of accounts not yet checked here wait in a third, which
// takes no new entry when full. Each bound is its own, so that peers' unchecked lock-outs cannot
// keep a made-up account's failures from being counted as a real account's are.
inline constexpr size_t kMaxKnownAccounts = 20000;
// Peers' lock-outs of known accounts take a new known entry only while the known space holds
// fewer entries than this: only this server's own counts bring it to kMaxKnownAccounts, so that
// peers' lists cannot close every trader's new places.
inline constexpr size_t kMaxPeerKnownAccounts = kMaxKnownAccounts / 2;
inline constexpr size_t kMaxUnknownAccounts = 10000;
inline constexpr size_t kMaxPendingAccounts = 10000;
// A peer's list of locked-out accounts answers a request of this server's and is taken up to 30 s
// after it, so the peer may have built it before it heard an unlock that this server applied
// before the list came. A list's record at a place unlocked here within this long is skipped, so
// that such a list cannot lock again what an administrator was told is unlocked; a lock-out the
// peer makes after the unlock reaches this server as a lock-out of its own. At most
// kMaxRecentUnlocks places are remembered, the oldest giving way.
inline constexpr int64_t kUnlockHoldsOverListsMs = 30 * 1000;
inline constexpr size_t kMaxRecentUnlocks = 20000;
// The most records of one answer to a peer's request for the locked-out accounts: a message
// carries at most 32 KiB, and a record takes at most 37 bytes of it.
inline constexpr size_t kAccountsPerReply = 500;
// Entries of one account (member, group and trader joined, whatever the split) in either space,
// over its exchanges and client addresses. At this bound (or with the known space full) the account
// is answered as locked out wherever it has no entry yet: the protection fails closed for that
// account.
inline constexpr size_t kMaxPlacesPerAccount = 64;
// The latest places (exchange and address) where an account logged in: at most
// kLoggedInPlacesPerAccount of one account (its oldest gives way) and kMaxLoggedInPlaces in all
// (the oldest place of the account that logged in longest ago gives way); only accepted logins
// add them. Such a place is closed neither by kMaxPlacesPerAccount nor by a full known space,
// only by its own count: a new known entry at such a place may take the kMaxLoggedInPlaces
// entries the known space keeps beyond kMaxKnownAccounts (past those it is answered as locked
// out too), so that failures elsewhere, however many, cannot lock a trader out where it works.
// The places are kept in the file with the lock-outs and read back at the start.
inline constexpr size_t kLoggedInPlacesPerAccount = 8;
inline constexpr size_t kMaxLoggedInPlaces = 20000;
// Counts that lock nothing out (1 and 2) are forgotten once their place has had no failed login
// for this long (15 minutes, as lock-out modules forget failures after their interval): what a
// sender's failures fill, the known space included, is free again this long after it stops. A
// lock-out never ages; it ends by an unlock, or by an accepted pre-authenticated login there.
inline constexpr int64_t kFailureIntervalMs = 15 * 60 * 1000;
// A burst of peer lock-outs is written to the file once per this many milliseconds at most.
inline constexpr unsigned kLockedAccountsSaveDelayMs = 200;
// How long after a failed write of the file it is tried again.
inline constexpr unsigned kLockedAccountsRetryMs = 5000;
// The longest line the locked-accounts file holds (line end included) for a lock-out and for a
// place where an account logged in ("logged-in", exchange, account name and dotted address:
// four fields, so that a reader that takes only seven-field lines skips it), and the most of the
// file read back: a full known space with its reserve, each entry on a line of that length, and
// every place where an account logged in.
inline constexpr size_t kMaxLockedAccountLineBytes = 256;
inline constexpr size_t kMaxLoggedInLineBytes = 72;
inline constexpr const char* kLoggedInLineTag = "logged-in";
inline constexpr size_t kMaxLockedAccountsFileBytes =
    (kMaxKnownAccounts + kMaxLoggedInPlaces) * kMaxLockedAccountLineBytes +
    kMaxLoggedInPlaces * kMaxLoggedInLineBytes;

// The space of an entry.
enum class AccountSpace : uint8_t {
  kKnown,    // the account check knows the account, or the line came from this server's file
  kUnknown,  // the account check does not know it: gives way to a newer entry of this space
  kPending,  // a peer's lock-out of an account not checked here yet; never gives way
};

struct LockedAccount {
  char member[12] = {};
  char group[4] = {};
  char trader[12] = {};
  uint32_t address = 0;  // IPv4, network byte order
  int32_t count = 0;
  AccountSpace space = AccountSpace::kKnown;
  uint64_t age = 0;  // insertion order over all exchanges
};

// Exchange id to its accounts in insertion order, with an index by account and address, the
// order in which unknown entries give way, and the entries per account of each space. A list
// goes with its last entry. Changed only through these members, so that the index stays true.
class LockedAccountTable {
 public:
  using List = std::list<LockedAccount>;
  using Lists = std::map<int32_t, List>;

  Lists::const_iterator begin() const { return m_lists.begin(); }
  Lists::const_iterator end() const { return m_lists.end(); }
  Lists::const_iterator find(int32_t exchange) const { return m_lists.find(exchange); }
  void clear();
  // Entries of a space; of one account in either space.
  size_t Entries(AccountSpace space) const;
  size_t AccountEntries(const char* member, const char* group, const char* trader) const;
  // True when an entry of the account is in the known space.
  bool HasKnownEntry(const char* member, const char* group, const char* trader) const;

  // The account's name as the account check sees it: member, group and trader joined, each as
  // an entry stores it.
  static std::string AccountName(const char* member, const char* group, const char* trader);
  // The entry of the place, under whatever split of the account name it was stored.
  LockedAccount* Find(int32_t exchange, const char* member, const char* group, const char* trader,
                      uint32_t address);
  // Adds an entry with count 0 (no bound is checked here).
  LockedAccount& Add(int32_t exchange, const char* member, const char* group, const char* trader,
                     uint32_t address, AccountSpace space);
  void Remove(int32_t exchange, const LockedAccount& entry);
  void Move(int32_t exchange, LockedAccount& entry, AccountSpace space);
  // Makes a pending entry the newest, so that the next check of the oldest reaches others.
  void Requeue(int32_t exchange, LockedAccount& entry);
  // The oldest entry of the unknown space (never a pending one), or null; `exchange` gets its
  // exchange.
  LockedAccount* OldestUnknown(int32_t& exchange);
  // The oldest `most` pending entries, with their exchanges, grouped by account (member, group
  // and trader, each account once).
  struct PendingAccount {
    std::string member, group, trader;
    std::vector<std::pair<int32_t, LockedAccount*>> entries;
  };
  std::vector<PendingAccount> OldestPending(size_t most);
  // The account's entries, with their exchanges, in either space and under any split.
  std::vector<std::pair<int32_t, LockedAccount*>> PlacesOf(const char* member, const char* group,
                                                           const char* trader);
  // Notes a place where the account logged in as its latest; true when a place was added or
  // gave way (the file's places change). LoggedInAt tells whether the account logged in there.
  bool NoteLoggedIn(int32_t exchange, const char* member, const char* group, const char* trader,
                    uint32_t address);
  bool LoggedInAt(int32_t exchange, const char* member, const char* group, const char* trader,
                  uint32_t address) const;
  // A place read from the file, as the oldest of its account (a place the table holds, or one
  // past either bound, is left out): a repeated read changes nothing the table learnt since.
  void AddLoggedIn(int32_t exchange, const std::string& account, uint32_t address);
  // The places where accounts logged in: the account that logged in last first, each account's
  // places latest first; read back through AddLoggedIn in this order, they come back as they are.
  struct LoggedInPlace {
    std::string account;  // member, group and trader joined
    int32_t exchange = 0;
    uint32_t address = 0;
    bool operator==(const LoggedInPlace&) const = default;
  };
  std::vector<LoggedInPlace> LoggedInPlaces() const;
  size_t LoggedInPlaceCount() const { return m_loggedInPlaces; }

  // Notes an unlock of the place at `nowMs`; UnlockedSince tells whether the place was unlocked at
  // `sinceMs` or later. Unlocks older than kUnlockHoldsOverListsMs before the latest are
  // forgotten, and the oldest gives way past kMaxRecentUnlocks: the bound of what a flood of
  // unlocks holds (a place past it may be locked again by a list built before its unlock, as any
  // program on the bus may lock it by a lock-out).
  void NoteUnlock(int32_t exchange, const char* member, const char* group, const char* trader,
                  uint32_t address, int64_t nowMs);
  bool UnlockedSince(int32_t exchange, const char* member, const char* group, const char* trader,
                     uint32_t address, int64_t sinceMs) const;

  // Notes a failed login just counted at the entry's place, at `nowMs`: a count below the
  // lock-out ages from then on. ForgetFailuresUntil removes the entries counted but not locked out
  // whose last failure is at `lastMs` or before.
  void NoteFailure(int32_t exchange, const LockedAccount& entry, int64_t nowMs);
  void ForgetFailuresUntil(int64_t lastMs);

 private:
  // An account's name as the account check sees it (member, group and trader joined, as stored),
  // and a place: exchange, address and account. An entry keeps the split it was first seen with.
  struct AccountKey {
    char text[12 + 4 + 12] = {};
    bool operator==(const AccountKey&) const = default;
  };
  struct PlaceKey {
    int32_t exchange = 0;
    uint32_t address = 0;
    AccountKey account;
    bool operator==(const PlaceKey&) const = default;
  };
  struct KeyHash {
    size_t operator()(const AccountKey& key) const;
    size_t operator()(const PlaceKey& key) const;
  };
  // Entries counted but not locked out, by the server-clock time of their last failure.
  using FailureTimes = std::multimap<int64_t, PlaceKey>;
  struct Where {
    int32_t exchange;
    List::iterator at;
    FailureTimes::iterator failedAt;  // m_failedAt.end() when the entry does not age
  };
  static AccountKey AccountOf(const char* member, const char* group, const char* trader);
  static PlaceKey PlaceOf(int32_t exchange, const LockedAccount& entry);
  void Unlist(int32_t exchange, const LockedAccount& entry);
  void Enlist(int32_t exchange, LockedAccount& entry);

  Lists m_lists;
  std::unordered_map<PlaceKey, Where, KeyHash> m_index;
  std::map<uint64_t, PlaceKey> m_unknownByAge;  // kUnknown only
  std::map<uint64_t, PlaceKey> m_pendingByAge;  // kPending only
  // Per account: its entries' count in [0] known, [1] unknown and pending, and their places, so
  // that an account's entries are found without a walk of the table.
  struct AccountPlaces {
    std::array<uint32_t, 2> counts{};
    std::vector<PlaceKey> places;
  };
  std::unordered_map<AccountKey, AccountPlaces, KeyHash> m_perAccount;
  FailureTimes m_failedAt;
  // The recent unlocks, oldest first, each with its sequence; the sequence of each place's latest.
  struct Unlock {
    int64_t atMs;
    uint64_t sequence;
    PlaceKey place;
  };
  std::deque<Unlock> m_unlocks;
  std::unordered_map<PlaceKey, uint64_t, KeyHash> m_latestUnlock;
  uint64_t m_unlockSequence = 0;
  // Each account's places where it logged in, latest first, and the accounts in the order they
  // last logged in, latest first; m_loggedInPlaces places in all.
  struct LoggedIn {
    std::vector<std::pair<int32_t, uint32_t>> places;
    std::list<AccountKey>::iterator order;
  };
  std::unordered_map<AccountKey, LoggedIn, KeyHash> m_loggedIn;
  std::list<AccountKey> m_loggedInOrder;
  size_t m_loggedInPlaces = 0;
  size_t m_entries[3] = {};
  uint64_t m_nextAge = 0;
};

// The process's table; the caller holds LoginServiceLock.
LockedAccountTable& GetLockedAccountTable();

// True when the identifiers name an account (not all empty) that a line of the file can hold as
// stored: no blank, control character or ';' (which ends a field). Logins and peers' accounts
// are held to it.
bool IsValidAccountIdentity(const char* member, const char* group, const char* trader);

// True when the account is found, or created with count 0 in `space` when `create` is set;
// `entry` then points at it. With `create`, aged counts are forgotten first. A new entry of the
// unknown space takes the place of its oldest entry when that space is full. Refused, counted,
// and logged (the first ten, then one in a thousand): identifiers the file cannot hold, an account
// at kMaxPlacesPerAccount (but at a place where it logged in), a full known space (for a known
// entry; at a place where the account logged in, a full reserve), a full pending space (for a
// pending one). The caller holds LoginServiceLock.
bool FindLockedAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address, bool create, LockedAccount*& entry,
                       AccountSpace space = AccountSpace::kKnown);
// A peer's lock-out: finds or creates the account and sets its count to 3, under
// LoginServiceLock. An account with a known entry here goes to the known space (while it holds
// fewer than kMaxPeerKnownAccounts entries); any other waits in the pending space for the save
// thread's account check (CheckPendingAccounts). No account check runs in the caller. False,
// with nothing changed and the refusal counted, for an identity that IsValidAccountIdentity
// refuses or an account that no space may take.
bool LockAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                 uint32_t address);
// The accounts refused since the process started.
uint64_t RefusedLockedAccounts();

// What a login at a place (exchange, account, client address) may do before its account check:
// kLockedOut when the place is locked out, or when a failure there could not be counted (the
// account at kMaxPlacesPerAccount, or a new place with the known space full), so that the
// protection fails closed; kOpen. A full known space closes new places of every account, made-up
// ones too: answering those otherwise would tell them from real ones. A place where the account
// logged in before is closed by neither, only by its own count (or a full reserve). Counts aged
// kFailureIntervalMs are forgotten first.
enum class LoginPlace { kOpen, kLockedOut };
LoginPlace CheckLoginPlace(int32_t exchange, const char* member, const char* group,
                           const char* trader, uint32_t address);
// Counts a failed login at its place under LoginServiceLock; `accountKnown` (the account check,
// asked without the lock, only when the place has no known entry) picks the space. A count below
// the lock-out ages from this failure on (kFailureIntervalMs). True when the place is now locked
// out. An identity IsValidAccountIdentity refuses is not counted.
bool CountFailedLogin(int32_t exchange, const char* member, const char* group, const char* trader,
                      uint32_t address, const std::function<bool()>& accountKnown);
// An accepted login clears its place's count: the entry leaves the table, as a count of 0 holds
// nothing; the place is noted as one where the account logged in. A save is scheduled when the
// places where accounts logged in changed or a lock-out was lifted.
void ClearFailedLogins(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address);
// Asks the account check about the accounts of the pending space, oldest first, without the
// lock, and moves their entries to the known or the unknown space, a few hundred accounts at a
// time (a further save is scheduled for the rest, and true returned). A known account's entries
// wait while the known space holds kMaxPeerKnownAccounts entries.
bool CheckPendingAccounts();
// The account check's verdict on whether an account name exists, for the pending space; the
// operating system's check by default (tests replace it; null restores it).
using AccountKnownCheck = bool (*)(const char* account);
AccountKnownCheck SetAccountKnownCheck(AccountKnownCheck check);
bool IsAccountKnown(const char* member, const char* group, const char* trader);

// The file's path, data directory first; empty when there is no data directory.
std::string LockedAccountsFilePath();
// Writes the locked-out entries (count 3 or more) of the known space, then the places where
// accounts logged in ("logged-in" lines), replacing the file atomically; 1 when written or when
// the file already holds exactly them, 0 (logged) when not. The caller holds LoginServiceLock.
int WriteLockedAccountsFile();
// Adds the file's places where accounts logged in (each as the oldest of its account, where the
// bounds leave room), then its accounts to the known space with count 3; 1 when read, 0 (logged)
// when it cannot be opened or is not a regular file. Lines it cannot use are skipped and counted in
// one line of the log. Of a file larger than kMaxLockedAccountsFileBytes the whole lines within
// that bound are read, and the file is kept as kUnreadLockedAccountsFileName (one line of the log),
// since the next save writes only what was read. The caller holds LoginServiceLock.
int ReadLockedAccountsFile();
// The two above under LoginServiceLock; a save first takes the pending space's accounts to the
// account check (CheckPendingAccounts), so that their lock-outs are written once known.
int SaveLockedAccounts();
int LoadLockedAccounts();
// Saves the table on a thread of its own: at once when it is idle, else
// kLockedAccountsSaveDelayMs after its previous save. A burst of changes takes a few writes, the
// last of them with the last state.
void ScheduleLockedAccountsSave();
// Writes a scheduled save now (the server's stop), after a save under way, with every pending
// lock-out checked first; nothing when none is pending.
void FlushLockedAccountsSave();

// Asks a peer for its locked-out accounts of an exchange (18540); 0 for invalid arguments.
int ELRequestAccounts(kx_stream_ns::QELmSession session, int32_t exchange, const char* peerSubject,
                      kx_stream_ns::QELmSubject replySubject);
// Answers a peer's request with 18541, the locked-out accounts in 18542 and 18543.
int ELHandleAccountRequest(kx_stream_ns::QELmSession session, const Header* request,
                           const char* replySubject);
// Applies a peer's list (18542: lock as LockAccount does, accounts IsValidAccountIdentity refuses
// and places unlocked here within kUnlockHoldsOverListsMs skipped) or unlock (18545: remove, then
// a save scheduled); other codes change nothing. `message` is a Reply or Request envelope.
int ApplyAccountMessage(const BlindCarrierMessage* message);

}  // namespace kx_core_ns
