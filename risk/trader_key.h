// The trader key (member, group and trader identifiers concatenated), which names a trader in the
// trader table and, as a file name, its risk file; and the identifier check that every path into
// the table applies before a key is built from outside input.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "risk/lc_trader_info.h"

namespace kx_deprecated_core_ns {

// Capacity of a key buffer, terminator included.
inline constexpr size_t kTraderKeySize = 128;

// The text of a fixed character field, read no further than the field.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// "%s%s%s" of member, group and trader.
std::string TLMakeTraderKey(std::string_view member, std::string_view group,
                            std::string_view trader);
std::string TLMakeTraderKey(const LCTraderInfo& trader);

// True when the identifiers can name a file in the data directory and stand in the traders list
// and the all-traders items: none of the three is empty, and no identifier holds '/', '\\', "..",
// ';',
// ',', a control or blank character, nor does the key begin with '-' or '.'.
bool TLIsValidTraderIdentity(const LCTraderInfo& trader);
// True when `key` is a key such identifiers form: not empty, shorter than kTraderKeySize, not
// beginning with '-' or '.', and holding none of the characters refused above. A key the table
// holds always passes.
bool TLIsValidTraderKey(std::string_view key);

// Logs "Invalid Trader Record discarded M:|%s| G:|%s| T:|%s| A:|%s| B:|%s|" (INFO, 10000861).
void TLLogInvalidTraderRecord(const LCTraderInfo& trader);

}  // namespace kx_deprecated_core_ns
