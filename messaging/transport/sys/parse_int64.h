// Number parsing of the messaging library's texts (service numbers, inbox subjects).
#pragma once

#include <cstdint>

namespace kxm::sys {

// An optional "-" and the digits of the base (10, or 16 with 0-9, A-F, a-f) that follow;
// parsing stops at the first other character, whose position goes to `end` when asked for.
// No digits give 0 (and leave `end` at the text), as does any other base; values beyond 64 bits
// wrap.
int64_t ParseInt64(const char* text, int base, const char** end = nullptr);
// The two halves: the decimal and the hexadecimal digits at the start of the text.
uint64_t ParseDecimalUInt64(const char* text, const char** end = nullptr);
int64_t ParseHexInt64(const char* text, const char** end = nullptr);

}  // namespace kxm::sys
