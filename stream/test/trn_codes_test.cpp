/*
 * Checks the generated code table against the rules its look-up depends on, then the look-up
 * itself, then the named constants.
 */
#include "stream/trn_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>

namespace kx_stream_ns {
namespace {

TEST(TrnCodes, TableIsSortedWithOneDuplicatedCode) {
  // A fatal check, since the test later reads index 408 directly.
  ASSERT_EQ(std::size(TrnCodeNameTable), 409u);
  std::set<std::string> names;
  int duplicates = 0;
  for (size_t i = 0; i < std::size(TrnCodeNameTable); ++i) {
    const TrnCodeName& r = TrnCodeNameTable[i];
    ASSERT_NE(r.name, nullptr);
    EXPECT_TRUE(std::strncmp(r.name, "KX", 2) == 0) << r.name;
    EXPECT_TRUE(names.insert(r.name).second) << "name twice: " << r.name;
    if (i > 0) {
      // GetTrnCodeName uses a binary search, which finds codes reliably only in an ascending
      // table; equal neighbours are allowed.
      ASSERT_LE(TrnCodeNameTable[i - 1].code, r.code) << "at " << i;
      if (TrnCodeNameTable[i - 1].code == r.code) {
        ++duplicates;
        EXPECT_EQ(r.code, 2025);
      }
    }
  }
  EXPECT_EQ(duplicates, 1);
  EXPECT_EQ(TrnCodeNameTable[0].code, 0);
  EXPECT_EQ(TrnCodeNameTable[408].code, 30316);
}

TEST(TrnCodes, NameLookup) {
  // The codes cover both ends of the table, gaps inside it, values just outside it and the int32_t
  // limits; a code without a record gives an empty string.
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {
      {0, "KX_INVALID_TRNCODE"},
      {1, "KX_TEST_PING"},
      {17, ""},
      {-1, ""},
      {2025, "KX_ADM_BANCLIENT"},  // the first of its two records
      {2026, ""},
      {18005, "KX_SRV_STAT_REPLY"},
      {18370, "KX_TRDLIMIT_REQUEST"},
      {30101, "KXQAP_SNAPSHOT_DATA"},
      {30316, "KX_ADMIN_ROUTE_ADMIN_ORDER_PASS"},
      {30317, ""},
      {INT32_MIN, ""},
      {INT32_MAX, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTrnCodeName(c.code), c.name) << c.code;
}

TEST(TrnCodes, NamedConstantsMatchTheTable) {
  EXPECT_EQ(GetTrnCodeName(KX_HEARTBEAT_END), "KX_HEARTBEAT_END");
  // Two constants may share a value, so a code alone cannot tell which of them was meant.
  EXPECT_EQ(KX_ADM_BANCLIENT, KX_ADM_ENABLECLIENT);
  EXPECT_EQ(KX_GLOBAL_EXIT, 20000);
}

}  // namespace
}  // namespace kx_stream_ns
