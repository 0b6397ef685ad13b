// Validation of modified traders against all live traders, duplicate-account re-examination and
// the administrators' permission test.
#include "risk/trader_validation.h"

#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "config/aenum_types.h"
#include "config/exchange_ids.h"
#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"
#include "risk/trader_table_state.h"

namespace kx_deprecated_core_ns {
namespace {

using GroupKey = std::pair<std::string_view, std::string_view>;

// The views point into the entry, so they hold only while the entry stays in place and its member
// and group are unchanged.
GroupKey GroupOf(const TraderDB& entry) {
  return {FieldText(entry.stTrader.szMember), FieldText(entry.stTrader.szGroup)};
}

std::string KeyText(const TraderDB& entry) { return std::string(FieldText(entry.szTrader)); }

// The credit and product rules of one trader against the other live traders of its member and
// group (slots in table order); the result is that of the last rule broken, or `result`.
int CheckAgainstGroup(TraderDB& entry, const std::vector<int32_t>& group, int result) {
  auto& entries = detail::Table().entries;
  const std::string key = KeyText(entry);
  // Differences are logged for each pair, but only the last one found sets the result. A differing
  // credit limit followed by a differing product limit gives LC_INVALID_PRODUCT; a further trader
  // with another credit limit turns it back into LC_INVALID_CREDIT.
  const LCCreditLimit& credit = entry.stCreditLimit;
  const std::string currency(FieldText(credit.szCurrency));
  for (const int32_t slot : group) {
    TraderDB& other = entries[static_cast<size_t>(slot)];
    // The group also contains the trader itself, which must not be compared with itself.
    if (&other == &entry) continue;
    const std::string otherKey = KeyText(other);
    if (otherKey == key) continue;
    const LCCreditLimit& otherCredit = other.stCreditLimit;
    // Amounts are not converted: 1000 in one currency and 1000 in another are unequal.
    if (credit.iCredit != otherCredit.iCredit ||
        std::strncmp(credit.szCurrency, otherCredit.szCurrency, sizeof credit.szCurrency) != 0) {
      const std::string otherCurrency(FieldText(otherCredit.szCurrency));
      kx_log::GetDefaultLogger().Log(
          kx_log::kSeverityWarning, 10000892,
          "Unequal credit limits for Traders %s (%d %s) and %s (%d %s) with same Member Group "
          "detected.",
          key.c_str(), credit.iCredit, currency.c_str(), otherKey.c_str(), otherCredit.iCredit,
          otherCurrency.c_str());
      result = LC_INVALID_CREDIT;
    }
    for (const LCProductLimitDb& limit : entry.pstProdLimits) {
      const kx_core_ns::ProdID& product = limit.stProdLimit.stProduct;
      const LCProductLimitDb* otherLimit = TLFindProductLimit(product, &other);
      // A product that the other trader has no limit for is no conflict. Limits that only the
      // other trader has are not looked at from this side.
      if (otherLimit == nullptr || otherLimit->stProdLimit.iMaxPos == limit.stProdLimit.iMaxPos)
        continue;
      const std::string chars(FieldText(product.prod_chr));
      const std::string type = kx_core_ns::AEnum_ProdIDs(product.prod_type).ToString();
      kx_log::GetDefaultLogger().Log(
          kx_log::kSeverityWarning, 10000893,
          "Invalid product limit %s %s %s for Traders %s (%d) and %s (%d) detected.",
          kx_core_ns::GetExchangeName(product.srs_exch_id), chars.c_str(), type.c_str(),
          key.c_str(), limit.stProdLimit.iMaxPos, otherKey.c_str(),
          otherLimit->stProdLimit.iMaxPos);
      result = LC_INVALID_PRODUCT;
    }
  }
  return result;
}

// The account rules; then the group rules against the given group.
int Validate(TraderDB& entry, const std::vector<int32_t>& group) {
  int result = LC_SUCCESS;
  if (entry.stTrader.szBofAccount.empty()) {
    const std::string key = KeyText(entry);
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000891,
                                   "Empty Account for Trader %s detected.", key.c_str());
    result = LC_EMPTY_ACCOUNT;
  } else if (entry.stTrader.szBofAccount.find(kDuplicateMarker) != std::string::npos) {
    // The marker may be out of date because the owner has since given up the account, so the text
    // is brought up to date before it is tested again.
    TLFindDuplicateAccounts(&entry);
    if (entry.stTrader.szBofAccount.find(kDuplicateMarker) != std::string::npos)
      result = LC_DUPLICATE_ACCOUNT;
  }
  // Runs whatever the account rules found. A broken group rule replaces an account finding, which
  // otherwise is passed through as the result.
  return CheckAgainstGroup(entry, group, result);
}

bool StartsWith(const char* text, std::string_view prefix) {
  // A text shorter than the prefix is compared whole and does not match: "MG" is not "MGR".
  return std::string_view(text).substr(0, prefix.size()) == prefix;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void TLFindDuplicateAccounts(TraderDB* entry) {
  auto& table = detail::Table();
  // Derived from the entry's position, so the entry must be an element of the table.
  const int32_t slot = static_cast<int32_t>(entry - table.entries.data());
  const std::string key = KeyText(*entry);
  // A reference to the field that is being re-examined; the new text is built separately and moved
  // in only after the loop.
  const std::string& accounts = entry->stTrader.szBofAccount;
  const std::string_view marker(kDuplicateMarker);
  std::string text;
  size_t start = 0;
  while (start <= accounts.size()) {
    size_t end = accounts.find(',', start);
    if (end == std::string::npos) end = accounts.size();
    std::string item = accounts.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    if (const size_t at = item.find(marker); at != std::string::npos) {
      std::string plain = item;
      plain.erase(at, marker.size());
      // One call both tests and claims the account. With "A1_dUpLiCaTe,B2" and A1 no longer owned,
      // this slot takes A1 and the text becomes "A1,B2". If another slot owns A1, the item keeps
      // its marker and the conflict is logged.
      const auto [owner, freed] = table.accounts.try_emplace(plain, slot);
      if (freed) {
        // The account became free: the trader now owns it, so a later claim is marked.
        table.ownedAccounts[static_cast<size_t>(slot)].push_back(plain);
        item = plain;
      } else if (owner->second == slot) {
        item = plain;
      } else {
        const std::string ownerKey = KeyText(table.entries[static_cast<size_t>(owner->second)]);
        kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000894,
                                       "Trader %s has a duplicate account %s with trader %s",
                                       key.c_str(), plain.c_str(), ownerKey.c_str());
      }
    }
    if (!text.empty()) text += ',';
    text += item;
  }
  entry->stTrader.szBofAccount = std::move(text);
}

// Scans the whole table for the trader's group, which suits a single check. It takes no lock and
// leaves the modified flag as it is.
int TLValidateTrader(TraderDB* entry) {
  std::vector<int32_t> group;
  const auto& entries = detail::Table().entries;
  const GroupKey own = GroupOf(*entry);
  for (size_t slot = 0; slot < entries.size(); ++slot) {
    if (entries[slot].iDeleteFlag != -1 && GroupOf(entries[slot]) == own)
      group.push_back(static_cast<int32_t>(slot));
  }
  return Validate(*entry, group);
}

int TLValidateModifiedTraders(std::vector<std::string>& keys) {
  kx_coreutils_ns::CriticalSectionLock lock(TLGetTraderTableLock());
  auto& entries = detail::Table().entries;
  // The live traders of each member and group in table order, gathered once, so that each
  // modified trader meets only its own group.
  std::map<GroupKey, std::vector<int32_t>> groups;
  bool anyModified = false;
  for (size_t slot = 0; slot < entries.size(); ++slot) {
    if (entries[slot].iDeleteFlag == -1) continue;
    // Collected in the same pass, so that a table without changes returns before any validation.
    anyModified = anyModified || entries[slot].iIsModified != 0;
    groups[GroupOf(entries[slot])].push_back(static_cast<int32_t>(slot));
  }
  int result = LC_SUCCESS;
  if (!anyModified) return result;
  for (TraderDB& entry : entries) {
    if (entry.iDeleteFlag == -1 || entry.iIsModified == 0) continue;
    const std::string key = KeyText(entry);
    // Keys are appended, also for traders that pass; what the caller already had in the list
    // stays.
    keys.push_back(key);
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000859, "Validating Trader %s",
                                   kx_log::EscapeControlBytes(key).c_str());
    // Validation may rewrite account texts and the account index, but it adds no slots and changes
    // no member or group, so the loop and the views used as map keys stay valid.
    const int found = Validate(entry, groups[GroupOf(entry)]);
    // Cleared even when a rule was broken, so the trader is validated again only after another
    // change sets the flag.
    entry.iIsModified = 0;
    // A duplicate account, once found, is kept; otherwise the last failure wins. Credit,
    // duplicate, product gives LC_DUPLICATE_ACCOUNT, while product, credit gives
    // LC_INVALID_CREDIT.
    if (found != LC_SUCCESS && result != LC_DUPLICATE_ACCOUNT) result = found;
  }
  return result;
}

bool TLAdminCanSeeTrader(const char* adminMember, const char* adminGroup, const char* adminTrader,
                         const LCTraderInfo& trader) {
  const std::string_view member(OrEmpty(adminMember));
  const std::string_view group(OrEmpty(adminGroup));
  const std::string_view recordMember = FieldText(trader.szMember);
  const std::string_view recordGroup = FieldText(trader.szGroup);
  const bool riskAdmin = member == "KXADM" || member == "KXRISK";
  // These two members see across members: group "XXX" sees every trader, another group only the
  // traders of the same group name. Without a match they fall through to the ordinary rules.
  if (riskAdmin && (group == "XXX" || group == recordGroup)) return true;
  if (member != recordMember) return false;
  if (group == "XXX") return true;
  // In its own member and group an administrator needs a trader name that begins with MGR or VIEW:
  // ABC/G1/MGR01 sees the traders of ABC/G1, ABC/G1/T01 sees none.
  return group == recordGroup &&
         (StartsWith(OrEmpty(adminTrader), "MGR") || StartsWith(OrEmpty(adminTrader), "VIEW"));
}

int TLTraderVisibleToAdmin(const char* member, const char* group, const char* trader,
                           const char* adminMember, const char* adminGroup,
                           const char* adminTrader) {
  LCTraderInfo info;
  // Each identifier is cut to its field's size less one before the comparison. The trader name is
  // copied as well, but the permission test reads only member and group of the record.
  std::strncpy(info.szMember, OrEmpty(member), sizeof info.szMember - 1);
  std::strncpy(info.szGroup, OrEmpty(group), sizeof info.szGroup - 1);
  std::strncpy(info.szTrader, OrEmpty(trader), sizeof info.szTrader - 1);
  return TLAdminCanSeeTrader(adminMember, adminGroup, adminTrader, info) ? 1 : 0;
}

}  // namespace kx_deprecated_core_ns
