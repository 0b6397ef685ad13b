// Trader risk files: one file "<key>.rsk" per trader in the data directory, holding the trader's
// identity, update counter, credit limit, accounts and product limits in the binary encoding
// (class TraderDBStream, version 10); and the one-time conversion of a trader file of the older
// 6.x layout "<key>.dat". Files are replaced atomically, so a reader sees the old file or the new
// one. C-style: 1 (true) for success, 0 (false) for failure, logged.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "risk/lc_product_limit.h"
#include "risk/trader_db.h"

namespace kx_deprecated_core_ns {

// Decides whether a product limit read from a file is applied to the trader of the key.
using TLProductLimitFilter = int (*)(const char* key, const LCProductLimit& limit);

// "<data directory><key>.<extension>"; empty without a data directory.
std::string TLTraderFilePath(const char* key, const char* extension);

// Writes the trader's risk file; 0 for an unknown trader or a file that cannot be written (the
// old file then stays).
int TLWriteTraderLimitFile(const char* key);
// The risk-file form of the entry, written to `out`; false when it could not be encoded.
bool TLEncodeTraderLimitFile(const TraderDB& entry, std::ostream& out);
// Reads the trader's risk file into the trader table, or converts its 6.x file when there is no
// risk file; 0 on a version mismatch, a file of another class, an identity that cannot name a
// trader, or when neither file can be read. The stream framework's exceptions pass through.
int TLReadTraderLimitFile(const char* key, TLProductLimitFilter filter, int verbose);
// True when `text`, the bytes of a risk file, would load as the trader of `key`; else false
// with the reason. Nothing is logged and the trader table is not touched.
bool TLCheckTraderLimitText(const std::string& text, const std::string& key, std::string& reason);
// True when the two risk files' texts say the same of their trader: equal but for the date and
// time of the credit limit, which each server stamps with its own clock when a client changes an
// account. Texts that do not both decode are the same only when equal byte for byte.
bool TLSameTraderLimits(const std::string& a, const std::string& b);
// As TLReadTraderLimitFile, with the exceptions logged as a corrupt file and turned into 0.
int TLReadTraderLimitFileChecked(const char* key, TLProductLimitFilter filter, int verbose);
// Reads the trader's 6.x file into the trader table and writes its risk file; the 6.x file is
// left in place.
bool TLConvertTraderLimitFile6x(const char* key);

// The largest risk file or traders list that is read.
inline constexpr size_t kMaxRiskDataFileBytes = size_t{64} << 20;
// Reads a risk file or traders list whole into `text`: 1 when read; 0 when it cannot be opened
// (nothing logged, errno tells why); -1 when it is refused (not a regular file, for instance a
// FIFO that would block the reader, larger than kMaxRiskDataFileBytes, or unreadable), logged.
int TLReadDataFile(const std::string& path, std::string& text);

}  // namespace kx_deprecated_core_ns
