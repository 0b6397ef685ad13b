// Merges, removals and purges of single exchange-trader accounts, product limits and credit
// limits of one trader's entry, with their stamps, modified marks and audit entries.
#include "risk/trader_entry_updates.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"
#include "risk/trader_table_state.h"

namespace kx_deprecated_core_ns {
namespace {

// Changes one trader's entry a record at a time. The functions that take a key look the entry up
// with TLFindTrader and work on it in place. An account change also keeps the account index in
// step through detail::IndexExchTrader and detail::UnindexExchTrader. Product limits must stay
// sorted by product, because TLFindProductLimit searches them by halving. Audit entries are
// written while the old record is still intact, so the audit call comes before the overwrite or
// the erase.
template <size_t N>
bool SameField(const char (&a)[N], const char (&b)[N]) {
  // Compares up to the first zero or N characters, so bytes behind the terminator do not count and
  // a field without one is still read within its bounds.
  return std::strncmp(a, b, N) == 0;
}

// The exchange is left out: the caller has already matched it through FindExchange.
bool SameAccount(const LCExchTrader& a, const LCExchTrader& b) {
  return SameField(a.szMember, b.szMember) && SameField(a.szGroup, b.szGroup) &&
         SameField(a.szTrader, b.szTrader);
}

// Equality by the same ordering that the sort and the binary search use, so a lookup cannot
// disagree with the order of the vector.
bool SameProduct(const kx_core_ns::ProdID& a, const kx_core_ns::ProdID& b) {
  return !(a < b) && !(b < a);
}

// The stamp of a limit the server makes itself: now, the module's modifier (none) and the local
// address.
template <typename Limit>
void StampLocally(Limit& limit) {
  GetRiskEnvironment().GetLocalDateTime(limit.stDate, limit.stTime);
  std::memset(limit.szWhoModified, 0, sizeof limit.szWhoModified);
  limit.stIPAddress = TLGetLocalAddress();
}

// oldEntry is null for an addition and record is null for a removal. A change passes both, so
// oldEntry must still hold the old values at the call.
void Audit(const void* record, const void* oldEntry, AuditKind kind, const TraderDB& entry) {
  if (TLIsRiskAuditOpen()) TLWriteAuditEntry(record, oldEntry, kind, entry.szTrader);
}

// The exchange alone identifies an account within an entry, which is why TLUpdateExchTrader
// replaces a match instead of adding a second account for that exchange.
std::vector<LCExchTraderDb>::iterator FindExchange(TraderDB& entry, int32_t exchange) {
  return std::find_if(
      entry.pstExchTraders.begin(), entry.pstExchTraders.end(),
      [exchange](const LCExchTraderDb& e) { return e.stExchTrader.iExchange == exchange; });
}

// The strnlen tests demand a terminator inside the field: text that fills the field to its last
// byte gives a length equal to the size and fails.
bool ProductChecksPass(const LCProductLimit& limit) {
  const kx_core_ns::ProdID& product = limit.stProduct;
  return kx_core_ns::IsKnownExchangeId(product.srs_exch_id) && product.prod_type != 0 &&
         strnlen(product.prod_chr, sizeof product.prod_chr) < sizeof product.prod_chr &&
         strnlen(limit.szWhoModified, sizeof limit.szWhoModified) < sizeof limit.szWhoModified;
}

// Stable, and moving elements only by assignment, which keeps their extension bytes.
void SortProductLimits(std::vector<LCProductLimitDb>& limits) {
  const auto before = [](const LCProductLimitDb& a, const LCProductLimitDb& b) {
    return a.stProdLimit.stProduct < b.stProdLimit.stProduct;
  };
  // Input already in order returns here without any copying, so callers can sort after each change
  // at little cost.
  if (std::is_sorted(limits.begin(), limits.end(), before)) return;
  // Sorts positions rather than elements. Products C, A, B give the order 1, 2, 0, and the copy
  // loop then fills A, B, C.
  std::vector<size_t> order(limits.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return before(limits[a], limits[b]); });
  std::vector<LCProductLimitDb> sorted(limits.size());
  for (size_t i = 0; i < order.size(); ++i) sorted[i] = limits[order[i]];
  // From here on, pointers into the old elements are dead, including those returned by
  // TLFindProductLimit.
  limits.swap(sorted);
}

}  // namespace

// Adds the account when the exchange has none, otherwise replaces it. An identical account causes
// no audit entry and no modified mark, but it still loses its delete flag.
int TLUpdateExchTrader(const char* key, const LCExchTrader& account) {
  if (!kx_core_ns::IsKnownExchangeId(account.iExchange)) return 0;
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  const std::string traderKey(FieldText(entry->szTrader));
  const int32_t slot = detail::FindSlot(traderKey);
  const auto it = FindExchange(*entry, account.iExchange);
  if (it == entry->pstExchTraders.end()) {
    LCExchTraderDb& added = entry->pstExchTraders.emplace_back();
    added.stExchTrader = account;
    detail::IndexExchTrader(account, traderKey, slot);
    entry->iIsModified = 1;
    Audit(&account, nullptr, kAuditAddedExchTrader, *entry);
    return 1;
  }
  if (!SameAccount(it->stExchTrader, account)) {
    // Needs the old identifiers, so it has to run before the new account is stored below.
    detail::UnindexExchTrader(it->stExchTrader, traderKey);
    detail::IndexExchTrader(account, traderKey, slot);
    Audit(&account, &*it, kAuditModifiedExchTrader, *entry);
    // A changed account also moves the date and time of the trader's credit limit to now; the
    // modifier and the address there stay.
    GetRiskEnvironment().GetLocalDateTime(entry->stCreditLimit.stDate, entry->stCreditLimit.stTime);
    entry->iIsModified = 1;
  }
  it->bDeleteFlag = 0;
  it->stExchTrader = account;
  return 1;
}

// Only the four limit values decide whether a known product has changed. When just the stamp
// differs, the stored limit keeps its old stamp and nothing is audited.
bool TLUpdateProductLimit(const char* key, const LCProductLimit& limit, int received) {
  if (!ProductChecksPass(limit)) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000890,
                                   "Bad product; Limit discarded");
    return false;
  }
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return false;
  LCProductLimit stamped;
  // Points at the caller's limit or at the stamped copy, so the rest of the method need not ask
  // again which applies.
  const LCProductLimit* incoming = &limit;
  if (received == 0) {
    stamped = limit;
    StampLocally(stamped);
    incoming = &stamped;
  }
  if (LCProductLimitDb* found = TLFindProductLimit(limit.stProduct, entry)) {
    const LCProductLimit& stored = found->stProdLimit;
    if (stored.iTrdMargin != limit.iTrdMargin || stored.eTradeOut != limit.eTradeOut ||
        stored.iMaxOrdQty != limit.iMaxOrdQty || stored.iMaxPos != limit.iMaxPos) {
      entry->iIsModified = 1;
      Audit(incoming, found, kAuditModifiedProduct, *entry);
      found->stProdLimit = *incoming;
    }
    // A limit that arrives again is wanted again, even with the same values, so a later purge must
    // not take it.
    found->bDeleteFlag = 0;
    return true;
  }
  entry->pstProdLimits.emplace_back().stProdLimit = *incoming;
  entry->iIsModified = 1;
  Audit(incoming, nullptr, kAuditAddedProduct, *entry);
  // The new limit went in at the end; without the sort, the next binary search could miss it or
  // its neighbours.
  SortProductLimits(entry->pstProdLimits);
  return true;
}

int TLRemoveExchTrader(const char* key, int32_t exchange) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  const auto it = FindExchange(*entry, exchange);
  if (it == entry->pstExchTraders.end()) return 0;
  // Reads the account it unindexes, so it must precede the erase, as must the audit call.
  detail::UnindexExchTrader(it->stExchTrader, std::string(FieldText(entry->szTrader)));
  entry->iIsModified = 1;
  Audit(nullptr, &*it, kAuditDeletedExchTrader, *entry);
  entry->pstExchTraders.erase(it);
  return 1;
}

int TLRemoveProductLimit(const char* key, const kx_core_ns::ProdID& product) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  LCProductLimitDb* found = TLFindProductLimit(product, entry);
  if (found == nullptr) return 0;
  entry->iIsModified = 1;
  Audit(nullptr, found, kAuditDeletedProduct, *entry);
  // Turns the pointer into an index for erase: a pointer to the third limit minus data() gives 2.
  entry->pstProdLimits.erase(entry->pstProdLimits.begin() + (found - entry->pstProdLimits.data()));
  SortProductLimits(entry->pstProdLimits);
  return 1;
}

// A removal never changes the order of the elements before it, so the walk goes on where it
// removed instead of starting over: the same removals as a restart from the front.
int TLPurgeDeletedExchTraders(const char* key) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  // With delete flags 1, 0, 1 the first is removed at index 0, the second is stepped over, and the
  // third is removed at index 1, which ends the walk.
  for (size_t i = 0; i < entry->pstExchTraders.size();) {
    if (entry->pstExchTraders[i].bDeleteFlag == 1 &&
        TLRemoveExchTrader(key, entry->pstExchTraders[i].stExchTrader.iExchange) == 1)
      continue;
    // Also reached when a removal fails, so the loop cannot stay on one element.
    ++i;
  }
  return 1;
}

int TLPurgeDeletedProductLimits(const char* key) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  for (size_t i = 0; i < entry->pstProdLimits.size();) {
    if (entry->pstProdLimits[i].bDeleteFlag == 1) {
      // A copy, because the removal erases the element that a reference would point into.
      const kx_core_ns::ProdID product = entry->pstProdLimits[i].stProdLimit.stProduct;
      if (TLRemoveProductLimit(key, product) == 1) continue;
    }
    ++i;
  }
  return 1;
}

// The limits must be in product order. The result points into the vector and holds only until
// limits are added, removed or reordered.
LCProductLimitDb* TLFindProductLimit(const kx_core_ns::ProdID& product, TraderDB* entry) {
  if (entry == nullptr) return nullptr;
  auto& limits = entry->pstProdLimits;
  // Finds the first limit not below the product, which may be a larger one; hence the equality
  // test that follows.
  const auto it = std::lower_bound(limits.begin(), limits.end(), product,
                                   [](const LCProductLimitDb& e, const kx_core_ns::ProdID& p) {
                                     return e.stProdLimit.stProduct < p;
                                   });
  if (it == limits.end() || !SameProduct(it->stProdLimit.stProduct, product)) return nullptr;
  return &*it;
}

int TLSortProductLimits(const char* key) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return 0;
  SortProductLimits(entry->pstProdLimits);
  return 1;
}

bool TLSetCreditLimit(const char* key, const LCCreditLimit& credit, int received) {
  TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) return false;
  LCCreditLimit incoming = credit;
  if (received == 0) StampLocally(incoming);
  LCCreditLimit& stored = entry->stCreditLimit;
  // When only the stamp differs, it is taken over without a modified mark or an audit entry.
  if (stored.iCredit == incoming.iCredit && SameField(stored.szCurrency, incoming.szCurrency) &&
      stored.eTradingPermitted == incoming.eTradingPermitted &&
      stored.eIgnorePL == incoming.eIgnorePL && stored.eRiskCheck == incoming.eRiskCheck) {
    stored.stDate = incoming.stDate;
    stored.stTime = incoming.stTime;
    std::memcpy(stored.szWhoModified, incoming.szWhoModified, sizeof stored.szWhoModified);
    stored.stIPAddress = incoming.stIPAddress;
    return true;
  }
  entry->iIsModified = 1;
  // The whole entry serves as the old state here, so this must run before the stored limit is
  // overwritten.
  Audit(&incoming, entry, kAuditModifiedCreditLimit, *entry);
  entry->m_creditWord = 0;
  stored = received == 0 ? incoming : credit;
  return true;
}

}  // namespace kx_deprecated_core_ns
