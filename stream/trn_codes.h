// Transaction codes: the constant table of code/name records (sorted by code) and the look-up
// of a code's name for log texts. The table and the named constants are generated from
// stream/trn_codes.txt by scripts/gen_trn_codes.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/trn_code_values.h"

namespace kx_stream_ns {

struct TrnCodeName {
  int32_t code;
  const char* name;
};

inline constexpr size_t kTrnCodeCount = 409;
// Ascending by code; a code may occur more than once (the first record with a name wins).
extern const TrnCodeName TrnCodeNameTable[kTrnCodeCount];

// The name of a transaction code; empty when the code is not in the table.
std::string GetTrnCodeName(int32_t code);

}  // namespace kx_stream_ns
