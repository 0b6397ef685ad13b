#include "stream/trn_codes.h"

#include <algorithm>
#include <iterator>

namespace kx_core_ns {

const TrnCodeName TrnCodeNameTable[] = {
#include "stream/trn_code_table.inc"
};
const size_t TrnCodeNameCount = std::size(TrnCodeNameTable);

std::string GetTrnCodeName(int32_t code) {
    const auto* begin = TrnCodeNameTable;
    const auto* end = TrnCodeNameTable + TrnCodeNameCount;
    const auto range = std::equal_range(
        begin, end, TrnCodeName{code, nullptr},
        [](const TrnCodeName& a, const TrnCodeName& b) { return a.code < b.code; });
    for (auto it = range.first; it != range.second; ++it)
        if (it->name && *it->name) return it->name;
    return {};
}

}  // namespace kx_core_ns
