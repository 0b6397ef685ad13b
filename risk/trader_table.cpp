// The trader table: slots, key map, free-slot stack, account and exchange-trader indexes, the
// global update counter and the cached local address.
#include "risk/trader_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "config/shared_helpers.h"
#include "core/sys/critical_section_lock.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"
#include "risk/trader_table_state.h"

namespace kx_deprecated_core_ns {

using kx_coreutils_ns::CriticalSectionLock;

namespace {

// Built during static initialisation, before any other code of the module runs.
const kx_coreutils_ns::KXExtendedCriticalSection g_tableLock(3000);

// Atomic, so the counter is read and set without the table lock. The relaxed order keeps only the
// number itself consistent and does not tell a reader that related table changes are visible.
std::atomic<int32_t> g_updateCounter{0};
uint32_t g_localAddress = 0;  // network byte order; under the lock
// A flag of its own, because a lookup that yields 0 must also count as done and not be repeated.
bool g_localAddressCached = false;

// The text of the module's modifier stamp; nothing in this server sets it.
const char g_modifierText[32] = "";

// The length is bounded by the field, so a key that fills it without a terminator is not overrun.
// The view points into the entry and goes stale when the slot vector grows.
std::string_view KeyOf(const TraderDB& entry) {
  return std::string_view(entry.szTrader, strnlen(entry.szTrader, sizeof entry.szTrader));
}

// Items of a comma-separated account text, empty ones dropped.
std::vector<std::string> SplitAccounts(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // For "A1,,B2" the items start at 0 and 4, the empty one at 3 is dropped, and start ends at 7,
  // past the size of 6. An empty text gives an empty list.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) items.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return items;
}

// Needs no test of the delete flag: the key map holds live traders only, since TLRemoveTraderAt
// erases the key when it frees the slot.
TraderDB* LiveEntry(std::string_view key) {
  const int32_t slot = detail::FindSlot(key);
  return slot < 0 ? nullptr : &detail::Table().entries[static_cast<size_t>(slot)];
}

// Skips only freed slots (-1); a trader that TLMarkAllTradersDeleted marked with 1 is still
// returned. The start slot is passed by value, so TLGetNextTrader can hand in its cursor as both
// start and result.
int WalkFrom(size_t slot, char* key, uint32_t& cursor) {
  const auto& entries = detail::Table().entries;
  while (slot < entries.size() && entries[slot].iDeleteFlag == -1) ++slot;
  if (slot >= entries.size()) return 0;
  const std::string_view text = KeyOf(entries[slot]);
  std::memcpy(key, text.data(), text.size());
  key[text.size()] = '\0';
  cursor = static_cast<uint32_t>(slot + 1);
  return 1;
}

// The member pointer picks the record inside the list element, so accounts and product limits
// share one bounds check. A negative index or one past the end gives null.
template <typename Element, typename Record>
Record* ListAt(std::vector<Element>& list, int32_t index, Record Element::*member) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  return &(list[static_cast<size_t>(index)].*member);
}

}  // namespace

namespace detail {

TraderTableState& Table() {
  // Created on first use and never destroyed, so static objects that are torn down at exit can
  // still reach the table.
  static TraderTableState* table = new TraderTableState;
  return *table;
}

int32_t FindSlot(std::string_view key) {
  const auto& keys = Table().keys;
  const auto it = keys.find(key);
  return it == keys.end() ? -1 : it->second;
}

ExchTraderIndexKey MakeExchTraderIndexKey(const LCExchTrader& account) {
  ExchTraderIndexKey indexKey;
  indexKey.exchange = account.iExchange;
  const std::string text = TLMakeTraderKey(FieldText(account.szMember), FieldText(account.szGroup),
                                           FieldText(account.szTrader));
  // Text beyond the 28 bytes is cut off, and shorter text keeps the zeros of the initialiser. A
  // full field has no terminator, which is why the index order compares with a bounded strncmp.
  std::memcpy(indexKey.text, text.data(), std::min(text.size(), sizeof indexKey.text));
  return indexKey;
}

void IndexExchTrader(const LCExchTrader& account, const std::string& key, int32_t slot) {
  // Several traders may hold the same exchange account, so each index key leads to a map of trader
  // keys. Indexing the same trader again just replaces its slot.
  Table().exchTraders[MakeExchTraderIndexKey(account)][key] = slot;
}

void UnindexExchTrader(const LCExchTrader& account, const std::string& key) {
  auto& index = Table().exchTraders;
  // The index key is rebuilt from the account's fields, so this must run while they still hold the
  // values they were indexed with.
  const auto it = index.find(MakeExchTraderIndexKey(account));
  if (it == index.end()) return;
  it->second.erase(key);
  if (it->second.empty()) index.erase(it);
}

void ResetLocalAddressCache() {
  CriticalSectionLock lock(g_tableLock);
  g_localAddressCached = false;
  g_localAddress = 0;
}

}  // namespace detail

const kx_coreutils_ns::KXExtendedCriticalSection& TLGetTraderTableLock() { return g_tableLock; }

int32_t TLGetUpdateCounter() { return g_updateCounter.load(std::memory_order_relaxed); }

int TLSetUpdateCounter(int32_t value) {
  g_updateCounter.store(value, std::memory_order_relaxed);
  return 1;
}

int TLCacheLocalAddress() {
  CriticalSectionLock lock(g_tableLock);
  if (!g_localAddressCached) {
    g_localAddress = GetRiskEnvironment().GetLocalAddress();
    g_localAddressCached = true;
  }
  return 1;
}

in_addr TLGetLocalAddress() {
  CriticalSectionLock lock(g_tableLock);
  in_addr address{};
  address.s_addr = g_localAddress;
  return address;
}

TraderDB* TLFindTrader(const char* key) {
  // A string_view cannot be built from a null pointer, so null is answered here as an unknown key.
  if (key == nullptr) return nullptr;
  return LiveEntry(key);
}

int TLAddTrader(const LCTraderInfo* trader) {
  if (trader == nullptr) return 0;
  if (!TLIsValidTraderIdentity(*trader)) {
    TLLogInvalidTraderRecord(*trader);
    return 0;
  }
  const std::string key = TLMakeTraderKey(*trader);
  CriticalSectionLock lock(g_tableLock);
  auto& table = detail::Table();
  const int32_t known = detail::FindSlot(key);
  if (known < 0) {
    TraderDB entry(*trader, key);
    // Done before the entry enters the table, so with the audit open the credit limit record
    // precedes the record of the added trader.
    TLInitCreditLimit(&entry);
    int32_t slot;
    // A freed slot is reused before the table grows. Its list of owned accounts was emptied on
    // removal, and assigning the whole entry replaces the -1 in its delete flag.
    if (!table.freeSlots.empty()) {
      slot = table.freeSlots.back();
      table.entries[static_cast<size_t>(slot)] = entry;
      table.freeSlots.pop_back();
    } else {
      table.entries.push_back(entry);
      // Grows together with the entries, because both vectors are indexed by the same slot number.
      table.ownedAccounts.emplace_back();
      slot = static_cast<int32_t>(table.entries.size() - 1);
    }
    table.keys.emplace(key, slot);
    TLIndexTraderAccounts(table.entries[static_cast<size_t>(slot)].stTrader.szBofAccount, slot);
    if (TLIsRiskAuditOpen()) TLWriteAuditEntry(trader, nullptr, kAuditAddedTrader, key.c_str());
    return 1;
  }
  TraderDB& entry = table.entries[static_cast<size_t>(known)];
  // Compared before the record is overwritten below. The stored text may carry markers: a trader
  // sent as "A1" but stored as "A1_dUpLiCaTe" counts as changed, so its claim to the account is
  // tried again.
  const bool accountDiffers = trader->szBofAccount != entry.stTrader.szBofAccount;
  const bool aliasDiffers =
      std::strncmp(trader->szAlias, entry.stTrader.szAlias, sizeof entry.stTrader.szAlias) != 0;
  if (accountDiffers || aliasDiffers) {
    // Written while the entry still holds the old values, so the audit receives both the new
    // record and the old one.
    if (TLIsRiskAuditOpen()) TLWriteAuditEntry(trader, &entry, kAuditModifiedTrader, key.c_str());
    entry.iIsModified = 1;
  }
  // A trader that is sent again loses the mark set by TLMarkAllTradersDeleted.
  entry.iDeleteFlag = 0;
  std::memset(entry.szTrader, 0, sizeof entry.szTrader);
  std::memcpy(entry.szTrader, key.data(), key.size());
  entry.stTrader = *trader;
  // Must follow the assignment above, which would otherwise overwrite the rewritten account text
  // with the raw one.
  if (accountDiffers) TLIndexTraderAccounts(entry.stTrader.szBofAccount, known);
  return 1;
}

// The entry must be live and sit in the given slot; freeing a slot twice would hand it to two
// traders. The slot stays in the vector, so the numbers held by the indexes for other traders
// remain right.
bool TLRemoveTraderAt(TraderDB* entry, int32_t slot) {
  auto& table = detail::Table();
  const std::string key(KeyOf(*entry));
  // Comes before the lists are cleared, since the index keys are rebuilt from these accounts.
  for (const LCExchTraderDb& account : entry->pstExchTraders)
    detail::UnindexExchTrader(account.stExchTrader, key);
  entry->pstExchTraders.clear();
  entry->pstProdLimits.clear();
  entry->pstStartingPositions.clear();
  if (TLIsRiskAuditOpen()) TLWriteAuditEntry(nullptr, nullptr, kAuditDeletedTrader, key.c_str());
  TLUnindexTraderAccounts(entry);
  table.keys.erase(key);
  entry->iDeleteFlag = -1;
  table.freeSlots.push_back(slot);
  return true;
}

int TLClearTraderDatabase() {
  CriticalSectionLock lock(g_tableLock);
  auto& table = detail::Table();
  table.keys.clear();
  table.accounts.clear();
  table.exchTraders.clear();
  table.entries.clear();
  table.ownedAccounts.clear();
  table.freeSlots.clear();
  return 1;
}

int32_t TLGetTraderCount() {
  CriticalSectionLock lock(g_tableLock);
  const auto& table = detail::Table();
  // Five slots with two of them free give 3. Traders marked for deletion still count until their
  // slot is freed.
  return static_cast<int32_t>(table.entries.size() - table.freeSlots.size());
}

int TLClearModifiedFlags() {
  CriticalSectionLock lock(g_tableLock);
  for (TraderDB& entry : detail::Table().entries)
    if (entry.iDeleteFlag != -1) entry.iIsModified = 0;
  return 1;
}

int TLMarkAllTradersDeleted() {
  CriticalSectionLock lock(g_tableLock);
  // The mark 1 leaves a trader findable by key. Freed slots must keep -1, or the table walk would
  // return them again.
  for (TraderDB& entry : detail::Table().entries)
    if (entry.iDeleteFlag != -1) entry.iDeleteFlag = 1;
  return 1;
}

int TLGetFirstTrader(char* key, uint32_t& cursor) {
  CriticalSectionLock lock(g_tableLock);
  return WalkFrom(0, key, cursor);
}

// The lock is released between calls. Removing a trader does not shift the slots still to come,
// but a trader added to a freed slot behind the cursor is not visited.
int TLGetNextTrader(char* key, uint32_t& cursor) {
  CriticalSectionLock lock(g_tableLock);
  if (cursor >= detail::Table().entries.size()) return 0;
  return WalkFrom(cursor, key, cursor);
}

int TLSetTraderModified(const char* key, int32_t value) {
  CriticalSectionLock lock(g_tableLock);
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  entry->iIsModified = value;
  return 1;
}

int TLSetTraderUpdateCounter(const char* key, int32_t value) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  entry->iUpdateCounter = value;
  return 1;
}

int32_t TLGetTraderUpdateCounter(const char* key) {
  const TraderDB* entry = TLFindTrader(key);
  return entry == nullptr ? 0 : entry->iUpdateCounter;
}

int TLMarkExchTradersDeleted(const char* key) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  // Marks only: the accounts stay in the list and in the exchange-trader index, and the list walks
  // still return them.
  for (LCExchTraderDb& account : entry->pstExchTraders) account.bDeleteFlag = 1;
  return 1;
}

int TLMarkProductLimitsDeleted(const char* key) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  for (LCProductLimitDb& limit : entry->pstProdLimits) limit.bDeleteFlag = 1;
  return 1;
}

LCExchTrader* TLGetFirstExchTrader(const char* key, int32_t& cursor) {
  cursor = 1;
  TraderDB* entry = TLFindTrader(key);
  return entry == nullptr ? nullptr
                          : ListAt(entry->pstExchTraders, 0, &LCExchTraderDb::stExchTrader);
}

LCExchTrader* TLGetNextExchTrader(const char* key, int32_t& cursor) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return nullptr;
  LCExchTrader* account = ListAt(entry->pstExchTraders, cursor, &LCExchTraderDb::stExchTrader);
  // The cursor stays put at the end of the list, so further calls keep returning null until the
  // list grows.
  if (account != nullptr) ++cursor;
  return account;
}

LCProductLimit* TLGetFirstProductLimit(const char* key, int32_t& cursor) {
  cursor = 1;
  TraderDB* entry = TLFindTrader(key);
  return entry == nullptr ? nullptr
                          : ListAt(entry->pstProdLimits, 0, &LCProductLimitDb::stProdLimit);
}

LCProductLimit* TLGetNextProductLimit(const char* key, int32_t& cursor) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return nullptr;
  LCProductLimit* limit = ListAt(entry->pstProdLimits, cursor, &LCProductLimitDb::stProdLimit);
  if (limit != nullptr) ++cursor;
  return limit;
}

void TLInitCreditLimit(TraderDB* entry) {
  entry->m_creditWord = 0;
  LCCreditLimit& credit = entry->stCreditLimit;
  credit.iCredit = 0;
  std::memset(credit.szCurrency, 0, sizeof credit.szCurrency);
  // The name of currency code 0 in the currency table.
  std::memcpy(credit.szCurrency, "USD", 3);
  credit.eTradingPermitted = LC_PERMITTED_NO;
  credit.eIgnorePL = LC_IGNOREPL_NO;
  credit.eRiskCheck = LC_RISKCHECK_ON;
  GetRiskEnvironment().GetLocalDateTime(credit.stDate, credit.stTime);
  std::memcpy(credit.szWhoModified, g_modifierText, sizeof credit.szWhoModified);
  // Read directly, as TLAddTrader already holds the lock. The stamp is 0 unless
  // TLCacheLocalAddress ran before the trader was added.
  credit.stIPAddress.s_addr = g_localAddress;
  if (TLIsRiskAuditOpen()) TLWriteAuditEntry(entry, nullptr, kAuditSetCreditLimit, entry->szTrader);
}

void TLIndexTraderAccounts(const std::string& accounts, int32_t slot) {
  auto& table = detail::Table();
  TraderDB& entry = table.entries[static_cast<size_t>(slot)];
  std::vector<std::string>& owned = table.ownedAccounts[static_cast<size_t>(slot)];
  // Split into copies first, because TLAddTrader passes the entry's own account text, which is
  // replaced at the end.
  const std::vector<std::string> items = SplitAccounts(accounts);
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ',';
    // The first claimant keeps an account. If slot 0 owns A1 and slot 2 claims "A1,B2", A1 stays
    // with slot 0, B2 goes to slot 2, and the text becomes "A1_dUpLiCaTe,B2". An account listed
    // twice by one trader is owned once and not marked.
    const auto [it, inserted] = table.accounts.try_emplace(item, slot);
    if (inserted) owned.push_back(item);
    text += item;
    if (it->second != slot) text += kDuplicateMarker;
  }
  // Accounts the trader gave up become free.
  std::erase_if(owned, [&](const std::string& account) {
    if (std::find(items.begin(), items.end(), account) != items.end()) return false;
    // Only accounts from this slot's owned list get here, so another trader's account is never
    // released. Traders already marked for the account keep their marker until
    // TLFindDuplicateAccounts looks again.
    table.accounts.erase(account);
    return true;
  });
  entry.stTrader.szBofAccount = std::move(text);
}

void TLUnindexTraderAccounts(TraderDB* entry) {
  auto& table = detail::Table();
  // The slot comes from the entry's position in the vector, so the pointer must refer to the
  // table's own element, not to a copy.
  const size_t slot = static_cast<size_t>(entry - table.entries.data());
  for (const std::string& account : table.ownedAccounts[slot]) table.accounts.erase(account);
  table.ownedAccounts[slot].clear();
}

int TLGetTraderInfo(const char* key, LCTraderInfo* trader) {
  if (key == nullptr || trader == nullptr) return 0;
  CriticalSectionLock lock(g_tableLock);
  const TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  *trader = entry->stTrader;
  return 1;
}

int TLGetTraderCreditLimit(const char* key, LCCreditLimit* credit, const TraderDB* entry) {
  if (credit == nullptr) return 0;
  // A given entry takes precedence and the key is then ignored. No lock is taken here.
  if (entry == nullptr) entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  *credit = entry->stCreditLimit;
  return 1;
}

int TLGetExchTrader(const char* key, int32_t exchange, LCExchTrader& account) {
  CriticalSectionLock lock(g_tableLock);
  const TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  // The first account in list order that matches the exchange wins, even if it is marked deleted.
  for (const LCExchTraderDb& element : entry->pstExchTraders) {
    if (element.stExchTrader.iExchange == exchange) {
      account = element.stExchTrader;
      return 1;
    }
  }
  return 0;
}

bool TLGetSodExchangeIds(const char* member, const char* group, const char* trader,
                         int32_t exchange, std::string& sodMember, std::string& sodGroup,
                         std::string& sodTrader) {
  // Null identifiers become empty texts, since a std::string cannot be assigned from null.
  member = member != nullptr ? member : "";
  group = group != nullptr ? group : "";
  trader = trader != nullptr ? trader : "";
  if (!kx_coreutils_ns::IsKXORDMember(member, group, trader)) {
    sodMember = member;
    sodGroup = group;
    sodTrader = trader;
    return true;
  }
  LCExchTrader account;
  if (TLGetExchTrader(TLMakeTraderKey(member, group, trader).c_str(), exchange, account) == 0) {
    sodMember.clear();
    sodGroup.clear();
    sodTrader.clear();
    return false;
  }
  sodMember = FieldText(account.szMember);
  sodGroup = FieldText(account.szGroup);
  sodTrader = FieldText(account.szTrader);
  return true;
}

}  // namespace kx_deprecated_core_ns
