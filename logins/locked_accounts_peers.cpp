// The peers' messages: a list or a lock-out may only raise an account's count to a lock-out, and an
// unlock only remove entries; none of them makes a known entry give way or passes a space's bound.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/address_text.h"
#include "logins/locked_account_internals.h"
#include "logins/locked_accounts.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"
#include "messages/server/account.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_log::GetDefaultLogger;

// A peer's lock-out of an account; the caller holds LoginServiceLock. An account with a known
// entry here is locked in the known space while that space holds fewer than
// kMaxPeerKnownAccounts entries; any other waits in the pending space for the save thread's
// account check, and is dropped (counted) when that space is full: no account check runs here,
// on the receive loop, under the lock.
bool LockFromPeer(int32_t exchange, const char* member, const char* group, const char* trader,
                  uint32_t address) {
  if (!IsValidAccountIdentity(member, group, trader)) {
    RefuseAccount(exchange, "unusable identity");
    return false;
  }
  LockedAccountTable& table = GetLockedAccountTable();
  LockedAccount* entry = table.Find(exchange, member, group, trader, address);
  if (entry == nullptr) {
    const bool known = table.HasKnownEntry(member, group, trader);
    if (known && table.Entries(AccountSpace::kKnown) >= kMaxPeerKnownAccounts) {
      RefuseAccount(exchange, "peers' lock-outs reach " + std::to_string(kMaxPeerKnownAccounts) +
                                  " known entries");
      return false;
    }
    const AccountSpace space = known ? AccountSpace::kKnown : AccountSpace::kPending;
    if (!FindLockedAccount(exchange, member, group, trader, address, true, entry, space)) {
      return false;
    }
    if (space == AccountSpace::kPending) ScheduleLockedAccountsSave();
  }
  entry->count = kLockOutCount;
  return true;
}

Header HeaderOf(const BlindCarrierMessage& message) { return message.header; }

}  // namespace

bool LockAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                 uint32_t address) {
  CriticalSectionLock lock(LoginServiceLock());
  return LockFromPeer(exchange, member, group, trader, address);
}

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
      // A list of at most kAccountsPerReply entries goes in one message sized by its entries, the
      // records past the locked-out ones all zero. A longer one goes in parts of at most
      // kAccountsPerReply records, each sized by its records: a message is published only up to
      // 32 KiB, and a larger list was lost whole, its end with it.
      const bool onePart = list->second.size() <= kAccountsPerReply;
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
        SAR_Account accounts(static_cast<uint32_t>(onePart ? list->second.size() : n));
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
  std::vector<std::pair<int32_t, const LockedAccount*>> counted;
  for (const auto& [exchange, entry] : table.PlacesOf(member, group, trader)) {
    if (entry->count < kLockOutCount) counted.emplace_back(exchange, entry);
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
  const int64_t nowMs = GetLoginEnvironment().NowMs();
  uint32_t unlockedHere = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Account& record = records[i];
    const auto address = static_cast<uint32_t>(record.iIPAddr);
    if (header.trnCode == kx_stream_ns::KX_ACCOUNT_REPLY) {
      if (GetLockedAccountTable().UnlockedSince(record.iExchange, record.szMemberId,
                                                record.szGroupId, record.szTraderId, address,
                                                nowMs - kUnlockHoldsOverListsMs)) {
        ++unlockedHere;
        continue;
      }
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
      table.NoteUnlock(record.iExchange, record.szMemberId, record.szGroupId, record.szTraderId,
                       address, nowMs);
      const bool atBound = table.AccountEntries(record.szMemberId, record.szGroupId,
                                                record.szTraderId) >= kMaxPlacesPerAccount;
      if (const LockedAccount* entry = table.Find(record.iExchange, record.szMemberId,
                                                  record.szGroupId, record.szTraderId, address)) {
        table.Remove(record.iExchange, *entry);
      }
      if (atBound) ForgetCountedPlaces(record.szMemberId, record.szGroupId, record.szTraderId);
    }
  }
  if (unlockedHere != 0)
    GetDefaultLogger().Log(
        kx_log::kSeverityInfo, 10000956,
        "Skipped %u locked out accounts of a peer's list at places unlocked here meanwhile",
        unlockedHere);
  // Written by the save thread, off the receive loop; a burst of unlocks takes a few writes.
  if (header.trnCode == kx_stream_ns::KX_ACCOUNT_UNLOCK) ScheduleLockedAccountsSave();
  return 1;
}

}  // namespace kx_core_ns
