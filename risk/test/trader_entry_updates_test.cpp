// Merges, removals and purges of one trader's accounts, product limits and credit limit.
#include "risk/trader_entry_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/trading/test/wire.h"
#include "risk/test/risk_fixture.h"

namespace kx_risk_test {
namespace {

// Starts each test with one trader, whose key "MGT" is member, group and trader name joined. The
// modified flags are cleared after the add, so a flag found set later comes from the test's own
// updates.
class TraderEntryUpdates : public RiskTest {
 protected:
  void SetUp() override {
    RiskTest::SetUp();
    const LCTraderInfo info = Trader("M", "G", "T");
    ASSERT_EQ(TLAddTrader(&info), 1);
    m_entry = TLFindTrader("MGT");
    TLClearModifiedFlags();
  }

  // Product characters and maximum positions in list order.
  std::vector<std::string> Limits() const {
    std::vector<std::string> out;
    // One text per limit, as exchange:type:characters=maximum. An FDAX limit of 5 on kExchA gives
    // "7:1:FDAX=5"; kExchB shows as 9.
    for (const LCProductLimitDb& l : m_entry->pstProdLimits)
      out.push_back(std::to_string(l.stProdLimit.stProduct.srs_exch_id) + ":" +
                    std::to_string(l.stProdLimit.stProduct.prod_type) + ":" +
                    l.stProdLimit.stProduct.prod_chr + "=" + std::to_string(l.stProdLimit.iMaxPos));
    return out;
  }

  // Points into the trader table, which owns the entry.
  TraderDB* m_entry = nullptr;
};

TEST_F(TraderEntryUpdates, OneAccountPerExchangeAReplacementIsAModification) {
  EXPECT_EQ(TLUpdateExchTrader("MGT", Account(12345, "XM", "XG", "X1")), 0);  // unknown exchange
  EXPECT_EQ(TLUpdateExchTrader("nobody", Account(kExchA, "XM", "XG", "X1")), 0);
  // A refused update must not mark the entry, whether the exchange or the trader was unknown.
  EXPECT_EQ(m_entry->iIsModified, 0);

  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "XM", "XG", "X1")), 1);
  EXPECT_EQ(m_entry->iIsModified, 1);

  // The same account again only clears its deletion mark.
  TLClearModifiedFlags();
  // Marking, updating and purging work together: after everything is marked, each update clears
  // the mark of what is still wanted, and a purge then drops the rest.
  TLMarkExchTradersDeleted("MGT");
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "XM", "XG", "X1")), 1);
  EXPECT_EQ(m_entry->iIsModified, 0);
  EXPECT_EQ(m_entry->pstExchTraders[0].bDeleteFlag, 0);

  // Another account for the exchange replaces it and stamps the credit limit with now.
  m_env.m_time = KXTime{1, 2, 3, 4};
  // A different account for kExchA takes the place of the old one, so the list still has one
  // element afterwards.
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "YM", "YG", "Y1")), 1);
  ASSERT_EQ(m_entry->pstExchTraders.size(), 1u);
  EXPECT_STREQ(m_entry->pstExchTraders[0].stExchTrader.szTrader, "Y1");
  EXPECT_EQ(m_entry->iIsModified, 1);
  // The hour is the last value in the KXTime initializer above, so 4 shows that the stamp came
  // from the environment's clock.
  EXPECT_EQ(m_entry->stCreditLimit.stTime.m_hour, 4);

  // Only kExchA has an account here, so removing the one for kExchB finds nothing and returns 0.
  EXPECT_EQ(TLRemoveExchTrader("MGT", kExchB), 0);
  EXPECT_EQ(TLRemoveExchTrader("MGT", kExchA), 1);
  EXPECT_TRUE(m_entry->pstExchTraders.empty());
}

TEST_F(TraderEntryUpdates, ProductLimitsStaySortedAndEqualProductsKeepTheirOrder) {
  // The limits arrive out of order. They are kept by exchange, then product type, then characters,
  // which is why ZZZ of type 3 stands after both type 1 products of the same exchange.
  for (const LCProductLimit& l :
       {Limit(kExchB, 1, "AAA", 1), Limit(kExchA, 3, "ZZZ", 2), Limit(kExchA, 1, "FGBL", 3),
        Limit(kExchA, 1, "FDAX", 4), Limit(kExchA, 1, "FDAX", 5)})
    ASSERT_TRUE(TLUpdateProductLimit("MGT", l));
  // The second FDAX merged into the first.
  EXPECT_EQ(Limits(),
            (std::vector<std::string>{"7:1:FDAX=5", "7:1:FGBL=3", "7:3:ZZZ=2", "9:1:AAA=1"}));

  // Equal products (as a list read from elsewhere may hold) keep their order through a sort.
  m_entry->pstProdLimits.push_back(m_entry->pstProdLimits[1]);
  m_entry->pstProdLimits.back().stProdLimit.iMaxPos = 30;
  // Index 3 is AAA, the last product in order, now also placed first. The sort has to move it
  // behind ZZZ, while FGBL=3 must stay ahead of FGBL=30.
  m_entry->pstProdLimits.insert(m_entry->pstProdLimits.begin(), m_entry->pstProdLimits[3]);
  ASSERT_EQ(TLSortProductLimits("MGT"), 1);
  EXPECT_EQ(Limits(), (std::vector<std::string>{"7:1:FDAX=5", "7:1:FGBL=3", "7:1:FGBL=30",
                                                "7:3:ZZZ=2", "9:1:AAA=1", "9:1:AAA=1"}));
  EXPECT_EQ(TLSortProductLimits("nobody"), 0);

  // Exchange, type and characters are enough to find a limit; its quantities play no part in the
  // lookup or the removal.
  kx_core_ns::ProdID product;
  product.srs_exch_id = kExchA;
  product.prod_type = 3;
  std::strcpy(product.prod_chr, "ZZZ");
  ASSERT_NE(TLFindProductLimit(product, m_entry), nullptr);
  EXPECT_EQ(TLRemoveProductLimit("MGT", product), 1);
  EXPECT_EQ(TLFindProductLimit(product, m_entry), nullptr);
  EXPECT_EQ(TLRemoveProductLimit("MGT", product), 0);
}

TEST_F(TraderEntryUpdates, BadProductsAreDiscardedWithAWarning) {
  LCProductLimit longWho = Limit(kExchA, 1, "FDAX", 1);
  // Filling the whole array leaves no terminating zero, so the text has no end inside its field.
  // The product characters below are filled the same way.
  std::memset(longWho.szWhoModified, 'w', sizeof longWho.szWhoModified);
  LCProductLimit longChars = Limit(kExchA, 1, "", 1);
  std::memset(longChars.stProduct.prod_chr, 'c', sizeof longChars.stProduct.prod_chr);
  // The four cases are an unknown exchange, product type 0, and unterminated text in the
  // characters and in the modifier. Each is refused with one warning of its own.
  for (const LCProductLimit& bad :
       {Limit(12345, 1, "FDAX", 1), Limit(kExchA, 0, "FDAX", 1), longChars, longWho})
    EXPECT_FALSE(TLUpdateProductLimit("MGT", bad));
  EXPECT_EQ(Logged(10000890), std::vector<std::string>(4, "Bad product; Limit discarded"));
  EXPECT_FALSE(TLUpdateProductLimit("nobody", Limit(kExchA, 1, "FDAX", 1)));
  EXPECT_TRUE(m_entry->pstProdLimits.empty());
  EXPECT_EQ(m_entry->iIsModified, 0);
}

TEST_F(TraderEntryUpdates, AnUnchangedLimitKeepsTheStoredStampAndModifiedMark) {
  LCProductLimit limit = Limit(kExchA, 1, "FDAX", 10, 2500);
  std::strcpy(limit.szWhoModified, "first");
  ASSERT_TRUE(TLUpdateProductLimit("MGT", limit));
  TLClearModifiedFlags();
  TLMarkProductLimitsDeleted("MGT");

  // Only the modifier differs now. The limit counts as unchanged, so the new name is dropped and
  // just the deletion mark is cleared.
  std::strcpy(limit.szWhoModified, "second");
  ASSERT_TRUE(TLUpdateProductLimit("MGT", limit));
  EXPECT_STREQ(m_entry->pstProdLimits[0].stProdLimit.szWhoModified, "first");
  EXPECT_EQ(m_entry->pstProdLimits[0].bDeleteFlag, 0);
  EXPECT_EQ(m_entry->iIsModified, 0);

  // One changed quantity makes the limit a different one, and then the modifier is stored along
  // with it.
  limit.iMaxOrdQty = 3;
  ASSERT_TRUE(TLUpdateProductLimit("MGT", limit));
  EXPECT_STREQ(m_entry->pstProdLimits[0].stProdLimit.szWhoModified, "second");
  EXPECT_EQ(m_entry->iIsModified, 1);
}

TEST_F(TraderEntryUpdates, AnEqualCreditLimitCopiesOnlyTheStamp) {
  LCCreditLimit credit;
  // Together with the defaults, zero credit in USD equals what a new trader starts with, so only
  // the stamp fields below differ from the stored limit.
  credit.iCredit = 0;
  std::strcpy(credit.szCurrency, "USD");
  std::strcpy(credit.szWhoModified, "admin");
  credit.stIPAddress = Address("10.1.2.3");
  credit.stDate = KXDate{1, 2, 2025};
  // A marker value set by hand: an equal credit limit leaves it alone, while a real change resets
  // it to 0.
  m_entry->m_creditWord = 9;
  ASSERT_TRUE(TLSetCreditLimit("MGT", credit));
  EXPECT_STREQ(m_entry->stCreditLimit.szWhoModified, "admin");
  EXPECT_EQ(m_entry->stCreditLimit.stDate, credit.stDate);
  EXPECT_EQ(m_entry->iIsModified, 0);
  EXPECT_EQ(m_entry->m_creditWord, 9);

  credit.eRiskCheck = LC_RISKCHECK_OFF;
  ASSERT_TRUE(TLSetCreditLimit("MGT", credit));
  EXPECT_EQ(m_entry->stCreditLimit.eRiskCheck, LC_RISKCHECK_OFF);
  EXPECT_EQ(m_entry->iIsModified, 1);
  EXPECT_EQ(m_entry->m_creditWord, 0);
  EXPECT_FALSE(TLSetCreditLimit("nobody", credit));
}

// The record read from its fast form with `tail` after the block, as a newer peer sends it.
template <typename T>
T WithTail(T record, const kx_trading_test::Bytes& tail) {
  kx_trading_test::Bytes fast = kx_trading_test::Fast(record);
  constexpr size_t kAt = 10;  // the block length, after the class header and attachment count
  // The length is stored low byte first: bytes 44 and 1 mean 44 + 256 = 300.
  const size_t length = fast[kAt] | fast[kAt + 1] << 8;
  // The tail goes right behind the block's last known byte. That is past the two length bytes, so
  // they stay at kAt and can be rewritten afterwards.
  fast.insert(fast.begin() + static_cast<std::ptrdiff_t>(kAt + 2 + length), tail.begin(),
              tail.end());
  // The length has to grow with the block, or the reader would take the tail for whatever follows
  // it. Two bytes limit block and tail together to 65535.
  fast[kAt] = static_cast<uint8_t>(length + tail.size());
  fast[kAt + 1] = static_cast<uint8_t>((length + tail.size()) >> 8);
  T back;
  kx_trading_test::ReadFast(back, fast);
  // A fatal ASSERT cannot be used here, because the function returns a value.
  EXPECT_EQ(back.Extension(), tail);
  return back;
}

TEST_F(TraderEntryUpdates, TailsOfNewerPeersSurviveTheTableAndTheListsGrowing) {
  LCCreditLimit credit = WithTail(LCCreditLimit(), {1, 2, 3});
  // The amount must differ from the stored one; an equal credit limit would have only its stamp
  // copied.
  credit.iCredit = 77;
  ASSERT_TRUE(TLSetCreditLimit("MGT", credit));
  ASSERT_TRUE(TLUpdateProductLimit("MGT", WithTail(Limit(kExchA, 1, "FDAX", 1), {4, 5})));
  ASSERT_EQ(TLUpdateExchTrader("MGT", WithTail(Account(kExchA, "XM", "XG", "X1"), {6})), 1);
  // Each round adds a trader to the table and a limit to MGT, so both containers grow under the
  // records that carry tails.
  for (int i = 0; i < 100; ++i) {
    std::string id = "T";
    id += std::to_string(i);  // not "T" + temporary: GCC 12 warns falsely on that at -O3
    const LCTraderInfo info = Trader("M", "G", id.c_str());
    ASSERT_EQ(TLAddTrader(&info), 1);
    // The products AT0 to AT99 sort before FDAX, so each insertion puts an element ahead of the
    // one with the tail.
    ASSERT_TRUE(TLUpdateProductLimit("MGT", Limit(kExchA, 1, ("A" + id).c_str(), i)));
  }
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchB, "YM", "YG", "Y1")), 1);

  // Looked up afresh, because m_entry was taken before the hundred traders were added.
  const TraderDB* entry = TLFindTrader("MGT");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->stCreditLimit.Extension(), (kx_trading_test::Bytes{1, 2, 3}));
  kx_core_ns::ProdID fdax = Limit(kExchA, 1, "FDAX", 1).stProduct;
  // The lookup takes a pointer to a non-const entry, hence the cast; nothing is changed through
  // the result.
  const LCProductLimitDb* limit = TLFindProductLimit(fdax, const_cast<TraderDB*>(entry));
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->stProdLimit.Extension(), (kx_trading_test::Bytes{4, 5}));
  ASSERT_EQ(entry->pstExchTraders.size(), 2u);
  EXPECT_EQ(entry->pstExchTraders[0].stExchTrader.Extension(), kx_trading_test::Bytes{6});

  // Erasing an element moves the ones behind it: they keep their tails too.
  kx_core_ns::ProdID first = Limit(kExchA, 1, "AT0", 0).stProduct;
  ASSERT_EQ(TLRemoveProductLimit("MGT", first), 1);
  limit = TLFindProductLimit(fdax, const_cast<TraderDB*>(entry));
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->stProdLimit.Extension(), (kx_trading_test::Bytes{4, 5}));
}

TEST_F(TraderEntryUpdates, PurgeRemovesEveryMarkedElementAndKeepsTheOthers) {
  for (const char* chars : {"A", "B", "C", "D"})
    ASSERT_TRUE(TLUpdateProductLimit("MGT", Limit(kExchA, 1, chars, 1)));
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "XM", "XG", "X1")), 1);
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchB, "YM", "YG", "Y1")), 1);

  TLMarkProductLimitsDeleted("MGT");
  // Unmarks C. A and B remain marked side by side, which catches a purge that steps over the
  // element following one it has erased.
  m_entry->pstProdLimits[2].bDeleteFlag = 0;
  ASSERT_EQ(TLPurgeDeletedProductLimits("MGT"), 1);
  EXPECT_EQ(Limits(), std::vector<std::string>{"7:1:C=1"});

  // Both accounts are marked here, so the purge has to cope with emptying the list.
  TLMarkExchTradersDeleted("MGT");
  ASSERT_EQ(TLPurgeDeletedExchTraders("MGT"), 1);
  EXPECT_TRUE(m_entry->pstExchTraders.empty());
  // An unknown trader gives 0, which tells it from a known trader with nothing left to purge.
  EXPECT_EQ(TLPurgeDeletedExchTraders("nobody"), 0);
  EXPECT_EQ(TLPurgeDeletedProductLimits("nobody"), 0);
}

}  // namespace
}  // namespace kx_risk_test
