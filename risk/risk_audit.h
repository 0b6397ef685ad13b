// The risk audit log: a dated text file per day and environment in the data directory
// ("dd_mm_yyyy_Risk_Audit_<ENV>.dat"), append-only with CR LF line ends, to which each audit
// period (an administrator's change or deletion, a resynchronisation from a peer) adds a header
// and one entry per changed trader, account, product limit, position or credit limit. Entries are
// written only while a period is open. Also the risk-limits trace logger.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "core/log/logger.h"
#include "messages/trading/position.h"
#include "risk/lc_credit_limit.h"
#include "risk/lc_exch_trader.h"
#include "risk/lc_product_limit.h"
#include "risk/lc_trader_info.h"

namespace kx_deprecated_core_ns {

// The entry kinds; each has its text (TLGetAuditKindText).
enum AuditKind : int32_t {
  kAuditAddedTrader = 0,
  kAuditModifiedTrader = 1,
  kAuditDeletedTrader = 2,
  kAuditAddedExchTrader = 3,
  kAuditModifiedExchTrader = 4,
  kAuditDeletedExchTrader = 5,
  kAuditAddedProduct = 6,
  kAuditModifiedProduct = 7,
  kAuditDeletedProduct = 8,
  kAuditAddedSodPosition = 9,
  kAuditModifiedSodPosition = 10,
  kAuditDeletedSodPosition = 11,
  kAuditSetCreditLimit = 12,
  kAuditModifiedCreditLimit = 13,
};

// Mode of TLOpenRiskAudit for a change received from a peer server; any other is an
// administrator's.
inline constexpr int32_t kAuditFromPeer = 1;

// Opens the day's file for appending and writes the period's header; 1, or 0 (logged) when it
// cannot be opened. A period still open is closed first. Holds the trader-table lock.
int TLOpenRiskAudit(in_addr address, const char* user, int32_t mode);
// Closes the file when open; returns 1. Holds the trader-table lock.
int TLCloseRiskAudit();
bool TLIsRiskAuditOpen();
// Opens `path` for appending in the audit file's place, only while no file is open there, and
// writes `heading` as a line followed by a rule of stars; entries then go to it until
// TLCloseRiskAudit. False, with the open file left in use, when one is open or `path` cannot be
// opened. Holds the trader-table lock.
bool TLOpenAuditFileAt(const std::string& path, const std::string& heading);

// The kind's text, "" for a number without one.
const char* TLGetAuditKindText(int32_t kind);

// Writes one entry (kind line, dump lines, separator) under the audit-file lock and flushes it.
// The record and the old entry by kind:
//   0, 1: LCTraderInfo; old TraderDB (1)       3, 4: LCExchTrader; old LCExchTraderDb (4, 5)
//   6, 7: LCProductLimit; old LCProductLimitDb (7, 8)
//   9, 10: Position; old LCSodPositionDb (10, 11)
//   12: TraderDB                               13: LCCreditLimit; old TraderDB
// Callers check that the audit is open.
bool TLWriteAuditEntry(const void* record, const void* oldEntry, int32_t kind, const char* key);

// Writes `text` as a line followed by a separator to the open audit file, flushed; false when no
// audit period is open.
bool TLWriteAuditNote(const std::string& text);

// One dump line each to the open audit file (callers check that it is open).
bool TLDumpTraderInfo(const LCTraderInfo& trader);
bool TLDumpExchTrader(const LCExchTrader& account);
bool TLDumpCreditLimit(const LCCreditLimit& credit);
bool TLDumpProductLimit(const LCProductLimit& limit);
bool TLDumpSodPosition(const kx_core_ns::Position& position);

// The risk-limits trace log: a dated file "<module>_RiskLimits" in the log directory, INFO.
kx_log::Logger& GetRiskLimitsLog();

}  // namespace kx_deprecated_core_ns
