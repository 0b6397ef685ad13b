// The trader table: the process-wide in-memory database of trader risk limits, one TraderDB per
// trader in a slot that it keeps for life, found by its key; with the account index, the
// exchange-trader index, the global update counter and the cached local address. C-style: free
// functions, 1 (or a pointer) for success and 0 (or null) for failure. Callers run on the
// messaging receive thread; the functions that say so hold the trader-table lock, which may be
// held while the audit-file lock is taken, never the reverse.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "core/sys/kx_critical_section.h"
#include "risk/lc_credit_limit.h"
#include "risk/lc_exch_trader.h"
#include "risk/lc_product_limit.h"
#include "risk/lc_trader_info.h"
#include "risk/trader_db.h"
#include "risk/trader_key.h"

namespace kx_deprecated_core_ns {

// The account marker of an account that another trader owns.
inline constexpr const char* kDuplicateMarker = "_dUpLiCaTe";

// The recursive trader-table lock, for the callers that hold it across several calls (deletion,
// purge, validation).
const kx_coreutils_ns::KXExtendedCriticalSection& TLGetTraderTableLock();

// The version of the whole risk data set that peers compare.
int32_t TLGetUpdateCounter();
int TLSetUpdateCounter(int32_t value);

// Once per process: caches the configured local interface's address. Returns 1. (Lock.)
int TLCacheLocalAddress();
// The cached address (0 until TLCacheLocalAddress ran).
in_addr TLGetLocalAddress();

// The live entry of the key, or null. Valid until the next TLAddTrader that appends.
TraderDB* TLFindTrader(const char* key);
// Adds a new trader or refreshes a known one; 0 for a missing record or identifiers that cannot
// name a trader (logged as an invalid record), else 1. (Lock.)
int TLAddTrader(const LCTraderInfo* trader);
// Frees the trader's slot for reuse; the caller holds the lock. Returns true.
bool TLRemoveTraderAt(TraderDB* entry, int32_t slot);
// Empties the table; the global counter, local address and audit file stay. (Lock.)
int TLClearTraderDatabase();
// Live traders: slots minus free slots. (Lock.)
int32_t TLGetTraderCount();
int TLClearModifiedFlags();     // (Lock.)
int TLMarkAllTradersDeleted();  // (Lock.)

// Table walk: the key of the first (next) live slot into key (kTraderKeySize characters), the
// cursor left at its slot plus one. 0, buffer and cursor untouched, when none is left. (Lock.)
int TLGetFirstTrader(char* key, uint32_t& cursor);
int TLGetNextTrader(char* key, uint32_t& cursor);

int TLSetTraderModified(const char* key, int32_t value);  // (Lock.)
int TLSetTraderUpdateCounter(const char* key, int32_t value);
// 0 for an unknown key.
int32_t TLGetTraderUpdateCounter(const char* key);
int TLMarkExchTradersDeleted(const char* key);
int TLMarkProductLimitsDeleted(const char* key);

// List walks over one trader: first returns element 0 and leaves the cursor at 1 (also when it
// fails); next returns the element at the cursor and advances it. Pointers stay valid until the
// trader's list changes.
LCExchTrader* TLGetFirstExchTrader(const char* key, int32_t& cursor);
LCExchTrader* TLGetNextExchTrader(const char* key, int32_t& cursor);
LCProductLimit* TLGetFirstProductLimit(const char* key, int32_t& cursor);
LCProductLimit* TLGetNextProductLimit(const char* key, int32_t& cursor);

// The default credit limit of a new entry, stamped locally; audited while the audit is open.
void TLInitCreditLimit(TraderDB* entry);
// Rewrites the slot's account text without empty items, marking accounts another trader owns,
// and brings the account index in step. The caller holds the lock.
void TLIndexTraderAccounts(const std::string& accounts, int32_t slot);
// Erases the accounts that the entry owns from the account index. The caller holds the lock.
void TLUnindexTraderAccounts(TraderDB* entry);

// Copies the trader's identity; 0 for an unknown key or no object. (Lock.)
int TLGetTraderInfo(const char* key, LCTraderInfo* trader);
// Copies the credit limit of the entry, or with none of the key's trader; 0 when neither is
// found or there is no object (the object is then unchanged).
int TLGetTraderCreditLimit(const char* key, LCCreditLimit* credit, const TraderDB* entry);

// Copies the trader's exchange-trader account for the exchange; 0 when the trader or the account
// is unknown. (Lock.)
int TLGetExchTrader(const char* key, int32_t exchange, LCExchTrader& account);
// The identifiers under which a start-of-day entry is kept: a trader whose member is not a
// "KXORD" member keeps its own (true); a "KXORD" trader takes those of its exchange-trader account
// for the exchange (true), or three empty texts when it has none (false).
bool TLGetSodExchangeIds(const char* member, const char* group, const char* trader,
                         int32_t exchange, std::string& sodMember, std::string& sodGroup,
                         std::string& sodTrader);

namespace detail {
// Lets the next TLCacheLocalAddress look the address up again (tests).
void ResetLocalAddressCache();
}  // namespace detail

}  // namespace kx_deprecated_core_ns
