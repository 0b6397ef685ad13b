// The trader table: slot reuse, the table walk, refreshes, the account index with its duplicate
// marker, the list cursors, the identifier check and the start-of-day identifiers.
#include "risk/trader_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "risk/test/risk_fixture.h"
#include "risk/trader_entry_updates.h"
#include "testsupport/gcc_false_warnings.h"

namespace kx_risk_test {
namespace {

// Tests reach traders by key, which is the member, group and trader texts joined without a
// separator: trader T3 of member M and group G is "MGT3".
class TraderTable : public RiskTest {
 protected:
  // Adds traders T0..T<n-1> of member M, group G.
  static void AddNumbered(int n) {
    // On an empty table trader Ti lands in slot i. Each gets an account of its own, so the
    // duplicate marker stays out of these tests. A failing ASSERT leaves only this helper; the
    // calling test runs on.
    for (int i = 0; i < n; ++i) {
      // Trader() cuts each text to its field on purpose.
      KX_GCC_FALSE_RESTRICT_BEGIN
      KX_GCC_FALSE_TRUNCATION_BEGIN
      const LCTraderInfo info =
          Trader("M", "G", ("T" + std::to_string(i)).c_str(), "ACC" + std::to_string(i));
      // Two warning regions were opened above, and each needs its own END.
      KX_GCC_FALSE_WARNING_END
      KX_GCC_FALSE_WARNING_END
      ASSERT_EQ(TLAddTrader(&info), 1);
    }
  }
  static void Remove(const char* key) { RemoveTrader(key); }
  static std::vector<std::string> Walk() { return WalkKeys(); }
};

// Freed slots behave like a stack. Slots 3 and 5 are freed in that order, so the next adds take 5,
// then 3, and only the third one lengthens the table to slot 7.
TEST_F(TraderTable, FreedSlotsAreReusedLastFreedFirstThenTheTableGrows) {
  AddNumbered(7);
  Remove("MGT3");
  Remove("MGT5");
  EXPECT_EQ(TLGetTraderCount(), 5);
  EXPECT_EQ(TLFindTrader("MGT3"), nullptr);

  for (const char* name : {"N1", "N2", "N3"}) {
    const LCTraderInfo info = Trader("M", "G", name, std::string("B") + name);
    ASSERT_EQ(TLAddTrader(&info), 1);
  }
  // The walk visits slots in order: N1 took slot 5, N2 slot 3, N3 was appended.
  EXPECT_EQ(Walk(), (std::vector<std::string>{"MGT0", "MGT1", "MGT2", "MGN2", "MGT4", "MGN1",
                                              "MGT6", "MGN3"}));
  // Seven added, two removed and three added again leave 8 live traders in 8 slots.
  EXPECT_EQ(TLGetTraderCount(), 8);
}

// The cursor is the index of the slot to look at next, not a count of traders seen.
TEST_F(TraderTable, WalkSkipsFreeSlotsAndLeavesBufferAndCursorAloneAtTheEnd) {
  AddNumbered(3);
  Remove("MGT0");
  char key[kTraderKeySize] = "untouched";
  uint32_t cursor = 77;
  // The incoming 77 is ignored: the walk starts at slot 0, skips it as free, returns slot 1 and
  // leaves the cursor at 2.
  ASSERT_EQ(TLGetFirstTrader(key, cursor), 1);
  EXPECT_STREQ(key, "MGT1");
  EXPECT_EQ(cursor, 2u);

  // The end is measured in slots, free ones included: three here, though only two traders are
  // live.
  cursor = 3;  // the entry count
  EXPECT_EQ(TLGetNextTrader(key, cursor), 0);
  EXPECT_EQ(cursor, 3u);

  Remove("MGT1");
  Remove("MGT2");
  // Both outputs get recognisable values again, so that a walk over nothing but free slots can be
  // seen to write neither.
  std::strcpy(key, "untouched");
  cursor = 77;
  EXPECT_EQ(TLGetFirstTrader(key, cursor), 0);
  EXPECT_STREQ(key, "untouched");
  EXPECT_EQ(cursor, 77u);
  EXPECT_EQ(TLGetTraderCount(), 0);
}

TEST_F(TraderTable, RefreshMarksModifiedOnlyForAliasOrAccountAndRevivesMarkedTraders) {
  LCTraderInfo info = Trader("M", "G", "T", "A1", "alias");
  ASSERT_EQ(TLAddTrader(&info), 1);
  // The pointer is kept across the later adds of the same key, because a refresh updates the entry
  // in place.
  TraderDB* entry = TLFindTrader("MGT");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->iIsModified, 1);
  EXPECT_EQ(entry->iUpdateCounter, 0);
  EXPECT_STREQ(entry->stCreditLimit.szCurrency, "USD");

  // Clearing the flags first means a later 1 can only come from a refresh. Marking the trader
  // deleted lets the next add show that it resets the delete flag.
  TLClearModifiedFlags();
  TLMarkAllTradersDeleted();
  // The user id is stored on refresh but does not count as a modification.
  info.sUserId = "new-user";
  ASSERT_EQ(TLAddTrader(&info), 1);
  EXPECT_EQ(entry->iIsModified, 0);
  EXPECT_EQ(entry->iDeleteFlag, 0);
  EXPECT_EQ(entry->stTrader.sUserId, "new-user");

  std::strcpy(info.szAlias, "other");
  ASSERT_EQ(TLAddTrader(&info), 1);
  EXPECT_EQ(entry->iIsModified, 1);
}

// "AB"+"C"+"T" and "A"+"BC"+"T" both give "ABCT". The second add is therefore a refresh that
// overwrites the group "C" with "BC".
TEST_F(TraderTable, KeysJoinIdentifiersSoDifferentSplitsShareOneEntry) {
  const LCTraderInfo first = Trader("AB", "C", "T", "X1");
  const LCTraderInfo second = Trader("A", "BC", "T", "X1");
  ASSERT_EQ(TLAddTrader(&first), 1);
  ASSERT_EQ(TLAddTrader(&second), 1);
  EXPECT_EQ(TLGetTraderCount(), 1);
  EXPECT_STREQ(TLFindTrader("ABCT")->stTrader.szGroup, "BC");
  // The same account on the same trader is not a duplicate.
  EXPECT_EQ(TLFindTrader("ABCT")->stTrader.szBofAccount, "X1");
}

TEST_F(TraderTable, DuplicateMarkerAppearsAndClearsAsAccountsAreIndexedAndUnindexed) {
  // Empty list items are dropped on storing, so ",A,,B," becomes "A,B".
  const LCTraderInfo owner = Trader("M1", "G1", "T1", ",A,,B,");
  ASSERT_EQ(TLAddTrader(&owner), 1);
  EXPECT_EQ(TLFindTrader("M1G1T1")->stTrader.szBofAccount, "A,B");

  // An account listed twice by its owner stays unmarked; one owned by another trader is marked.
  const LCTraderInfo second = Trader("M2", "G2", "T2", "B,C,C");
  // B already belongs to M1G1T1 and gets the marker. The second C finds its own trader as owner,
  // so it does not.
  ASSERT_EQ(TLAddTrader(&second), 1);
  EXPECT_EQ(TLFindTrader("M2G2T2")->stTrader.szBofAccount, "B_dUpLiCaTe,C,C");

  // The owner gives B up: B is free, so a newcomer takes it unmarked.
  const LCTraderInfo ownerDropsB = Trader("M1", "G1", "T1", "A");
  // The refresh replaces the whole account list, which releases B. M2G2T2 still lists B, but a
  // marked listing owns nothing, so it cannot block the next trader.
  ASSERT_EQ(TLAddTrader(&ownerDropsB), 1);
  const LCTraderInfo third = Trader("M3", "G3", "T3", "B");
  ASSERT_EQ(TLAddTrader(&third), 1);
  EXPECT_EQ(TLFindTrader("M3G3T3")->stTrader.szBofAccount, "B");

  // Removing a trader frees exactly the accounts it owns.
  RemoveTrader("M1G1T1");
  // Only A was freed by the removal. B has belonged to M3G3T3 since the step before, so it is
  // marked here.
  const LCTraderInfo fourth = Trader("M4", "G4", "T4", "A,B");
  ASSERT_EQ(TLAddTrader(&fourth), 1);
  EXPECT_EQ(TLFindTrader("M4G4T4")->stTrader.szBofAccount, "A,B_dUpLiCaTe");
}

TEST_F(TraderTable, ListCursorsWalkOneTradersAccountsAndLimits) {
  const LCTraderInfo info = Trader("M", "G", "T");
  ASSERT_EQ(TLAddTrader(&info), 1);
  // First overwrites whatever the cursor held and leaves 1 even when the list is empty.
  int32_t cursor = -5;
  EXPECT_EQ(TLGetFirstExchTrader("MGT", cursor), nullptr);
  EXPECT_EQ(cursor, 1);
  // A negative cursor must end the walk instead of being used as an index.
  cursor = -1;
  EXPECT_EQ(TLGetNextExchTrader("MGT", cursor), nullptr);
  EXPECT_EQ(TLGetFirstExchTrader("unknown", cursor), nullptr);

  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "XM", "XG", "X1")), 1);
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchB, "YM", "YG", "Y1")), 1);
  std::vector<int32_t> seen;
  // First returns item 0 and sets the cursor to 1, Next returns item 1 and sets it to 2. The Next
  // that finds nothing leaves it at 2, the list's length.
  for (LCExchTrader* a = TLGetFirstExchTrader("MGT", cursor); a != nullptr;
       a = TLGetNextExchTrader("MGT", cursor))
    seen.push_back(a->iExchange);
  EXPECT_EQ(seen, (std::vector<int32_t>{kExchA, kExchB}));
  EXPECT_EQ(cursor, 2);

  ASSERT_TRUE(TLUpdateProductLimit("MGT", Limit(kExchA, 1, "FDAX", 10)));
  ASSERT_NE(TLGetFirstProductLimit("MGT", cursor), nullptr);
  EXPECT_EQ(TLGetNextProductLimit("MGT", cursor), nullptr);
}

TEST_F(TraderTable, CountersAndAccessorsOfUnknownKeys) {
  const LCTraderInfo info = Trader("M", "G", "T");
  ASSERT_EQ(TLAddTrader(&info), 1);
  // A counter of 0 is also what a new trader has, so this result alone does not tell an unknown
  // key from a fresh one.
  EXPECT_EQ(TLGetTraderUpdateCounter("unknown"), 0);
  EXPECT_EQ(TLSetTraderUpdateCounter("unknown", 5), 0);
  EXPECT_EQ(TLSetTraderModified("unknown", 0), 0);
  EXPECT_EQ(TLMarkExchTradersDeleted("unknown"), 0);
  LCTraderInfo out;
  EXPECT_EQ(TLGetTraderInfo("unknown", &out), 0);
  EXPECT_EQ(TLGetTraderInfo("MGT", nullptr), 0);
  ASSERT_EQ(TLSetTraderUpdateCounter("MGT", 12), 1);
  EXPECT_EQ(TLGetTraderUpdateCounter("MGT"), 12);

  // The table-wide counter is separate from the traders' own counters and survives clearing the
  // table.
  TLSetUpdateCounter(41);
  TLClearTraderDatabase();
  EXPECT_EQ(TLGetUpdateCounter(), 41);
  EXPECT_EQ(TLGetTraderCount(), 0);
  EXPECT_EQ(TLFindTrader("MGT"), nullptr);
}

TEST_F(TraderTable, NewTraderGetsTheDefaultCreditLimitStampedLocally) {
  const LCTraderInfo info = Trader("M", "G", "T");
  ASSERT_EQ(TLAddTrader(&info), 1);
  LCCreditLimit credit;
  ASSERT_EQ(TLGetTraderCreditLimit("MGT", &credit, nullptr), 1);
  EXPECT_EQ(credit.iCredit, 0);
  EXPECT_STREQ(credit.szCurrency, "USD");
  EXPECT_EQ(credit.eRiskCheck, LC_RISKCHECK_ON);
  // Date, time and address are compared with exact values, so the stamp has to come from the
  // fixture's environment and not from the real clock or host.
  EXPECT_EQ(credit.stDate, m_env.m_date);
  EXPECT_EQ(credit.stTime.m_millisecond, 250);
  EXPECT_EQ(credit.stIPAddress.s_addr, Address("192.168.7.21").s_addr);
  EXPECT_STREQ(credit.szWhoModified, "");
}

TEST_F(TraderTable, IdentifiersThatCannotNameAFileOrAListItemAreRefusedAndLogged) {
  struct Case {
    const char* member;
    const char* group;
    const char* trader;
    bool accepted;
  };
  // Dots and hyphens pass inside an identifier ("G.1", "MEM-1") but not in front (".M", "-M").
  const Case cases[] = {
      {"MEM", "GRP", "TRD", true},
      {"MEM-1", "G.1", "T_x", true},
      {"", "GRP", "TRD", false},
      // Empty identifiers would let "M1", "G1", "" share its key with other identities.
      {"M", "", "T", false},
      {"M", "G", "", false},
      {"..", "G", "T", false},
      {"M.", ".", "T", false},
      {"-M", "G", "T", false},
      {".M", "G", "T", false},
      {"M/x", "G", "T", false},
      {"M", "G", "a\\b", false},
      {"M", "G", "T 1", false},
      {"M", "G\t", "T", false},
      {"M", "G", "T\x7f", false},
      // The traders list separates identifiers with ';', the all-traders items with ','.
      {"A;B", "G", "T", false},
      {"M", "G;", "T", false},
      {"M", "G", ";T", false},
      {"A,B", "G", "T", false},
      {"M", ",", "T", false},
      {"M", "G", "T\n1", false},
  };
  for (const Case& c : cases) {
    // The rows share one account. That has no bearing on acceptance, as the second accepted row
    // shows.
    const LCTraderInfo info = Trader(c.member, c.group, c.trader, "ACC", "al");
    EXPECT_EQ(TLAddTrader(&info), c.accepted ? 1 : 0)
        << c.member << "|" << c.group << "|" << c.trader;
  }
  EXPECT_EQ(TLGetTraderCount(), 2);
  const auto refused = Logged(10000861);
  // Twenty rows less the two accepted ones. The ASSERT also guards the index below.
  ASSERT_EQ(refused.size(), 18u);
  EXPECT_EQ(refused[0], "Invalid Trader Record discarded M:|| G:|GRP| T:|TRD| A:|al| B:|ACC|");
  EXPECT_EQ(TLAddTrader(nullptr), 0);
}

TEST_F(TraderTable, StartOfDayIdentifiersComeFromTheAccountOnlyForKxordMembers) {
  const LCTraderInfo ord = Trader("KXORD1", "G", "T");
  ASSERT_EQ(TLAddTrader(&ord), 1);
  ASSERT_EQ(TLUpdateExchTrader("KXORD1GT", Account(kExchA, "XM", "XG", "X1")), 1);
  struct Case {
    const char* member;
    int32_t exchange;
    bool result;
    std::vector<std::string> ids;
  };
  // PLAIN is not in the table and still succeeds, because other members get their own identifiers
  // back. KXORD1 has no account on the second exchange and KXORD2 is no trader at all; both fail.
  const Case cases[] = {
      {"PLAIN", kExchA, true, {"PLAIN", "G", "T"}},
      {"KXORD1", kExchA, true, {"XM", "XG", "X1"}},
      {"KXORD1", kExchB, false, {"", "", ""}},
      {"KXORD2", kExchA, false, {"", "", ""}},
  };
  for (const Case& c : cases) {
    // The old contents show that a failed lookup empties all three outputs instead of leaving
    // them.
    std::vector<std::string> ids(3, "stale");
    EXPECT_EQ(TLGetSodExchangeIds(c.member, "G", "T", c.exchange, ids[0], ids[1], ids[2]), c.result)
        << c.member;
    EXPECT_EQ(ids, c.ids) << c.member;
  }
}

}  // namespace
}  // namespace kx_risk_test
