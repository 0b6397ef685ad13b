// The traders list file "KXTraders_<ENV>.dat" in the data directory: the version 4, the global
// update counter, the live-trader count, then "member; group; trader; " per live trader in slot
// order. Its dated daily copy, and the load of the whole trader table from the list file and the
// risk files. C-style: 1 for success, 0 for failure, logged.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "risk/trader_limit_file.h"

namespace kx_deprecated_core_ns {

inline constexpr int kTradersFileVersion = 4;

// The list file's path; empty without a data directory.
std::string TLTradersFilePath();

// Replaces the list file from the trader table and the global update counter; 0 (the old file
// stays) when it cannot be written.
int TLWriteTradersFile();
// The list file's contents, written to `out` (under the trader-table lock).
void TLEncodeTradersFile(std::ostream& out);
// Copies the list file to "KXTraders_<ENV>_YYYY-MM-DD.dat" of the process date, replacing an
// earlier copy of that date.
void TLBackupTradersFile();
// Sets the global update counter and adds every listed trader, one a line; a line that does not
// hold exactly three fields adds none, and such lines are counted in one log line with the
// counter set to 1. 1 when the whole file was read.
int TLReadTradersFile(int verbose);
// Reads a traders list's text as the load would, without touching the trader table: its
// counter and the keys of the traders it adds. False, with the reason, for a list the load
// would not read whole or that holds a damaged line.
bool TLCheckTradersListText(const std::string& text, int32_t& counter,
                            std::vector<std::string>& keys, std::string& reason);
// What a change cut short by a kill left is settled first (TLSettleInterruptedChanges); then the
// list file, then each live trader's risk file; returns 1.
int TLLoadTraderDatabase(TLProductLimitFilter filter, int verbose);
// One token: skips blanks, ends before a ';' (consumed) or a blank after at least one other
// character; a ';' first gives an empty token. Returns 1; the end of the input inside a token
// raises std::runtime_error("Unexpected eof"). At most kTraderKeySize - 1 characters are kept.
int TLReadToken(std::istream& in, std::string& token);

}  // namespace kx_deprecated_core_ns
