// Single-record changes of one trader's entry: merging an exchange-trader account, a product
// limit or a credit limit, removing an account or a product limit, purging what is marked
// deleted, and keeping the product limits in product order. Each change that alters the entry
// marks the trader modified and is audited while the audit log is open. The trader is named by its
// key; callers run on the receive thread; no trader-table lock is taken here.
#pragma once

#include <cstdint>

#include "messages/trading/prod_id.h"
#include "risk/lc_credit_limit.h"
#include "risk/lc_exch_trader.h"
#include "risk/lc_product_limit.h"
#include "risk/trader_db.h"

namespace kx_deprecated_core_ns {

// 1 stored; 0 for an unknown trader or exchange.
int TLUpdateExchTrader(const char* key, const LCExchTrader& account);
// received: the limit keeps the stamp it carries (every caller); 0 stamps it locally. False for
// an unknown trader, and for a limit that fails the product checks (logged).
bool TLUpdateProductLimit(const char* key, const LCProductLimit& limit, int received = 1);
// 1 removed, 0 not found.
int TLRemoveExchTrader(const char* key, int32_t exchange);
int TLRemoveProductLimit(const char* key, const kx_core_ns::ProdID& product);
// Remove every element marked deleted; 0 for an unknown trader.
int TLPurgeDeletedExchTraders(const char* key);
int TLPurgeDeletedProductLimits(const char* key);
// Binary search in the entry's product limits; null when the product has none.
LCProductLimitDb* TLFindProductLimit(const kx_core_ns::ProdID& product, TraderDB* entry);
// Stable sort by product; 0 for an unknown trader.
int TLSortProductLimits(const char* key);
// received as for product limits. False for an unknown trader.
bool TLSetCreditLimit(const char* key, const LCCreditLimit& credit, int received = 1);

}  // namespace kx_deprecated_core_ns
