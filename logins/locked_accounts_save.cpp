// The save thread and the pending accounts' checks: every change is written within
// kLockedAccountsSaveDelayMs of the last write, a failed write is retried until one succeeds, and
// peers' pending lock-outs are taken to the account check a few hundred at a time, without the
// login lock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/host/account_check.h"
#include "core/sys/critical_section_lock.h"
#include "logins/locked_account_internals.h"
#include "logins/locked_accounts.h"
#include "logins/login_service_lock.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;

AccountKnownCheck g_accountKnownCheck = nullptr;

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
    // Every pending lock-out is checked, not one pass of them: a stop writes all it holds.
    while (CheckPendingAccounts()) {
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

}  // namespace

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
namespace {
size_t g_stuckPending = 0;
}  // namespace

bool CheckPendingAccounts() {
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
      // With the known space at the peers' bound a known account's entries stay pending (they never
      // give way), behind the others, so that the next pass checks those.
      if (known && table.Entries(AccountSpace::kKnown) >= kMaxPeerKnownAccounts) {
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
  return more;
}

}  // namespace kx_core_ns
