// The order-source rules of orders and fills: the source code and the set of applied sources
// derived from the first source when a peer sent only that, and the default of the one-byte
// source flag.
#pragma once

#include <cstdint>

namespace kx_core_ns {

// With an empty mask, derives the source code and the mask from firstSource (an
// AEnum_OrderSourceCodes value), rewriting firstSource where an old code stands for a newer one;
// a non-empty mask changes nothing.
void DeriveSourcesApplied(int32_t& firstSource, int16_t& sourceCode, uint64_t& mask);

// 1 for the sources whose orders carry the flag by default, else 0.
int OrderSourceFlagDefault(int32_t firstSource);

}  // namespace kx_core_ns
