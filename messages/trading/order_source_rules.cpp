// The order-source rules as tables.
#include "messages/trading/order_source_rules.h"

#include <algorithm>
#include <iterator>

namespace kx_core_ns {
namespace {

// Completes a source code and mask from a lone first source by searching a table of exceptions,
// with a one-to-one fallback, and answers a separate flag default by list membership.
struct SourceRule {
  int32_t firstSource;
  int32_t rewrittenTo;
  int16_t sourceCode;
  uint64_t mask;
};

constexpr uint64_t Bit(int n) { return uint64_t{1} << n; }

// The sources whose derivation differs from "code = source, mask = bit source".
constexpr SourceRule kRules[] = {
    {0, 0, 0, Bit(0)},
    {1, 1, 1, Bit(1) | Bit(13)},
    {2, 2, 2, Bit(2) | Bit(13)},
    {5, 6, 6, Bit(6)},
    {7, 0, 0, Bit(0)},
    {9, 9, 19, Bit(9) | Bit(19)},
    {10, 10, 20, Bit(10) | Bit(20)},
    {12, 12, 12, Bit(12) | Bit(22)},
};

constexpr int32_t kFlaggedSources[] = {1, 2, 3, 6, 7, 10, 11, 12, 19};

}  // namespace

void DeriveSourcesApplied(int32_t& firstSource, int16_t& sourceCode, uint64_t& mask) {
  if (mask != 0) return;
  const auto* rule = std::find_if(std::begin(kRules), std::end(kRules), [&](const SourceRule& r) {
    return r.firstSource == firstSource;
  });
  if (rule != std::end(kRules)) {
    // All three outputs come from one row: source 5 with mask 0 leaves as source 6, code 6, mask
    // 64.
    firstSource = rule->rewrittenTo;
    sourceCode = rule->sourceCode;
    mask = rule->mask;
    return;
  }
  sourceCode = static_cast<int16_t>(firstSource);
  // Shifting by a negative count or by 64 and more is undefined, so such sources keep mask 0.
  if (firstSource >= 0 && firstSource < 64) mask = Bit(firstSource);
}

// Tests the value as given: 5 yields 0, but 1 once DeriveSourcesApplied has rewritten it to 6.
int OrderSourceFlagDefault(int32_t firstSource) {
  return std::find(std::begin(kFlaggedSources), std::end(kFlaggedSources), firstSource) !=
                 std::end(kFlaggedSources)
             ? 1
             : 0;
}

}  // namespace kx_core_ns
