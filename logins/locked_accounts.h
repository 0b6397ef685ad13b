// The locked-account table: failed-login counts per exchange-trader account and client address,
// three or more meaning locked out; its file "KXLockedAccounts.dat" in the data directory; and
// the exchange of locked-out accounts with peer servers (request, answer, lists, lock-outs and
// unlocks). Every access to the table and the file happens under LoginServiceLock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"
#include "stream/header.h"

namespace kx_core_ns {

inline constexpr int32_t kLockOutCount = 3;
inline constexpr const char* kLockedAccountsFileName = "KXLockedAccounts.dat";
// Entries the table holds at most, over all exchanges, and of those at most the lock-outs that
// peers sent. What outsiders caused gives way to a new entry: first the oldest entry that is not
// locked out, then the oldest lock-out a peer sent. This server's own lock-outs and those read
// from its file give way only at kMaxStoredLockedAccounts; a failed login counted here and the
// file's lines are stored past this bound, up to that one.
inline constexpr size_t kMaxLockedAccounts = 10000;
inline constexpr size_t kMaxPeerLockedAccounts = kMaxLockedAccounts / 2;
// The most entries stored at all: this server's counts and lock-outs and the file's lines pass
// kMaxLockedAccounts up to here, so that failed logins of made-up accounts cannot grow the table,
// the cost of each login and the file without bound. At this bound a new count takes the place
// of the oldest entry, whatever it is.
inline constexpr size_t kMaxStoredLockedAccounts = 2 * kMaxLockedAccounts;
// A burst of peer lock-outs is written to the file once per this many milliseconds at most.
inline constexpr unsigned kLockedAccountsSaveDelayMs = 200;
// The longest line the locked-accounts file holds (line end included), and the largest file read
// back: a table of kMaxStoredLockedAccounts entries, each on a line of that length. A larger file
// is none this server wrote, and reading it would only cost the start time.
inline constexpr size_t kMaxLockedAccountLineBytes = 256;
inline constexpr size_t kMaxLockedAccountsFileBytes =
    kMaxStoredLockedAccounts * kMaxLockedAccountLineBytes;

// Where an entry's state came from.
enum class AccountSource : uint8_t {
  kCounted,  // a failed login counted here, or a lock-out this server made
  kFile,     // read from this server's file
  kPeer,     // a peer's lock-out or list
};

struct LockedAccount {
  char member[12] = {};
  char group[4] = {};
  char trader[12] = {};
  uint32_t address = 0;  // IPv4, network byte order
  int32_t count = 0;
  AccountSource source = AccountSource::kCounted;
  uint64_t age = 0;  // insertion order over all exchanges
};

// Exchange id to its accounts in insertion order; lists are emptied, never removed.
using LockedAccountTable = std::map<int32_t, std::list<LockedAccount>>;

// The process's table; the caller holds LoginServiceLock.
LockedAccountTable& GetLockedAccountTable();

// True when the identifiers name an account (not all empty) that a line of the file can hold as
// stored: no blank, control character or ';' (which ends a field). Logins and peers' accounts
// are held to it.
bool IsValidAccountIdentity(const char* member, const char* group, const char* trader);

// True when the account is found, or created with count 0 when `create` is set (its exchange's
// list first when missing, `source` telling where it came from); `entry` then points at it. An
// account whose identifiers the file cannot hold, or one that nothing in a full table gives way
// to, is not created: refused and counted, and the first refusals and then one in a thousand
// are logged. The caller holds LoginServiceLock.
bool FindLockedAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address, bool create, LockedAccount*& entry,
                       AccountSource source = AccountSource::kCounted);
// A peer's lock-out: finds or creates the account and sets its count to 3, under
// LoginServiceLock; false, with nothing changed, for an identity that IsValidAccountIdentity
// refuses or a full table.
bool LockAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                 uint32_t address);
// The accounts refused since the process started.
uint64_t RefusedLockedAccounts();

// The file's path, data directory first; empty when there is no data directory.
std::string LockedAccountsFilePath();
// Writes the locked-out entries (count 3 or more), replacing the file atomically; 1 when
// written or when the file already holds exactly them, 0 (logged) when not. The caller holds
// LoginServiceLock.
int WriteLockedAccountsFile();
// Adds the file's accounts with count 3; 1 when read, 0 (logged) when it cannot be opened or is
// not a regular file. Lines it cannot use are skipped and counted in one line of the log. The
// caller holds LoginServiceLock.
int ReadLockedAccountsFile();
// The two above under LoginServiceLock.
int SaveLockedAccounts();
int LoadLockedAccounts();
// Saves the table on a thread of its own: at once when it is idle, else
// kLockedAccountsSaveDelayMs after its previous save. A burst of changes takes a few writes, the
// last of them with the last state.
void ScheduleLockedAccountsSave();
// Writes a scheduled save now (the server's stop), after a save under way; nothing when none is
// pending.
void FlushLockedAccountsSave();

// Asks a peer for its locked-out accounts of an exchange (18540); 0 for invalid arguments.
int ELRequestAccounts(kx_stream_ns::QELmSession session, int32_t exchange, const char* peerSubject,
                      kx_stream_ns::QELmSubject replySubject);
// Answers a peer's request with 18541, the locked-out accounts in 18542 and 18543.
int ELHandleAccountRequest(kx_stream_ns::QELmSession session, const Header* request,
                           const char* replySubject);
// Applies a peer's list (18542: lock, accounts IsValidAccountIdentity refuses skipped) or unlock
// (18545: remove, then write the file); other codes change nothing. `message` is a Reply or
// Request envelope.
int ApplyAccountMessage(const BlindCarrierMessage* message);

}  // namespace kx_core_ns
