/*
 * Runs a table of pattern and name pairs through SubjectMatches and compares each answer with the
 * expected one.
 */
#include "daemon/subject_match.h"

#include <gtest/gtest.h>

namespace kxmd {
namespace {

// A star stands for exactly one token, so "KX.*" takes "KX.Prices" but not "KX.Prices.Bid"; a
// trailing ">" needs at least one token, so "KX.>" refuses "KX".
TEST(SubjectMatch, TokensStarAndTrailingGreaterThan) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"KX.Prices", "KX.Prices", true},
      {"KX.Prices", "KX.Price", false},
      {"KX.Prices", "KX.Prices.Bid", false},
      {"KX.*", "KX.Prices", true},
      {"KX.*", "KX.Prices.Bid", false},
      {"KX.*.Bid", "KX.Prices.Bid", true},
      {"*.*", "KX", false},
      {"KX.>", "KX.Prices", true},
      {"KX.>", "KX.Prices.Bid.Top", true},
      {"KX.>", "KX", false},
      {">", "KX", true},
      {"KX.>.Bid", "KX.>.Bid", true},  // ">" counts only as the last token
      {"KX.>.Bid", "KX.Prices.Bid", false},
      {"KXQEL.SrvSts.", "KXQEL.SrvSts.", true},
      {"KXQEL.SrvSts.>", "KXQEL.SrvSts.", true},  // the empty last token is a token
      {"", "KX", false},
      {"KX", "", false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row,
  // identified by the streamed pair.
  for (const Case& c : cases)
    EXPECT_EQ(SubjectMatches(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

}  // namespace
}  // namespace kxmd
