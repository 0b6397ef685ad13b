// Transaction codes: the numbers in a header's trnCode, with their names for logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx_core_ns {

#include "stream/trn_code_constants.inc"

struct TrnCodeName {
    int32_t code;
    const char* name;
};

// All records, sorted by code (2025 appears twice).
extern const TrnCodeName TrnCodeNameTable[];
extern const size_t TrnCodeNameCount;

// The name of a code; empty when the code is not in the table.
std::string GetTrnCodeName(int32_t code);

}  // namespace kx_core_ns
