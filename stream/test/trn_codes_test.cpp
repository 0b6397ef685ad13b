#include <gtest/gtest.h>

#include "stream/trn_codes.h"

namespace kx_core_ns {
namespace {

TEST(TrnCodes, TableIsCompleteAndSorted) {
    EXPECT_EQ(TrnCodeNameCount, 409u);
    for (size_t i = 1; i < TrnCodeNameCount; ++i)
        EXPECT_LE(TrnCodeNameTable[i - 1].code, TrnCodeNameTable[i].code) << i;
    EXPECT_EQ(TrnCodeNameTable[0].code, 0);
    EXPECT_EQ(TrnCodeNameTable[TrnCodeNameCount - 1].code, 30316);
}

TEST(TrnCodes, Names) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "KX_INVALID_TRNCODE"},
        {18005, "KX_SRV_STAT_REPLY"},
        {18370, "KX_TRDLIMIT_REQUEST"},
        {2025, "KX_ADM_BANCLIENT"},
        {30101, "KXQAP_SNAPSHOT_DATA"},
        {30316, "KX_ADMIN_ROUTE_ADMIN_ORDER_PASS"},
        {17, ""},
        {-1, ""},
        {99999, ""},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(GetTrnCodeName(code), name) << code;
    EXPECT_EQ(KX_ADM_ENABLECLIENT, 2025);
    EXPECT_EQ(KX_TRDLIMIT_REQUEST, 18370);
}

}  // namespace
}  // namespace kx_core_ns
