// Validation of the traders a change touched (cross-trader rules: an account belongs to one
// trader, every trader has an account, traders of one member and group share one credit limit and
// equal maximum positions per product) and the test of which traders an administrator may see.
// Validation logs and marks; it never rejects or undoes stored data.
#pragma once

#include <string>
#include <vector>

#include "risk/lc_trader_info.h"
#include "risk/trader_db.h"

namespace kx_deprecated_core_ns {

enum LCValidationResult : int {
  LC_SUCCESS = 1,
  LC_ERROR = 0,  // not produced by the validation
  LC_DUPLICATE_ACCOUNT = -1,
  LC_EMPTY_ACCOUNT = -2,
  LC_INVALID_CREDIT = -3,
  LC_INVALID_PRODUCT = -4,
};

// Drops the marker of each marked account that has become free (the trader then owns it) and
// logs those still owned by another trader. The caller holds the trader-table lock.
void TLFindDuplicateAccounts(TraderDB* entry);
// The last rule the trader breaks, or LC_SUCCESS. The caller holds the trader-table lock.
int TLValidateTrader(TraderDB* entry);
// Validates every modified live trader in table order, appending its key to keys and clearing
// its mark: LC_DUPLICATE_ACCOUNT when any trader had one, else the last failure, else LC_SUCCESS.
// (Lock.)
int TLValidateModifiedTraders(std::vector<std::string>& keys);

// True when the administrator (member, group, trader) may see the record.
bool TLAdminCanSeeTrader(const char* adminMember, const char* adminGroup, const char* adminTrader,
                         const LCTraderInfo& trader);
// The test on a trader known by its identifiers alone; 1 or 0.
int TLTraderVisibleToAdmin(const char* member, const char* group, const char* trader,
                           const char* adminMember, const char* adminGroup,
                           const char* adminTrader);

}  // namespace kx_deprecated_core_ns
