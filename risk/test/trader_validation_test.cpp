// Validation of modified traders as a table of trader sets, the re-examination of duplicate
// accounts, and the administrators' permission rules.
#include "risk/trader_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "risk/test/risk_fixture.h"
#include "risk/trader_entry_updates.h"

namespace kx_risk_test {
namespace {

// One trader to load, with its accounts, its credit limit and the state of its modified flag when
// validation starts.
struct TraderRow {
  const char* member;
  const char* group;
  const char* trader;
  std::string accounts;
  int32_t credit;
  const char* currency;
  int32_t fdaxMaxPos;  // -1: no limit for the product
  bool modified;
};

// A trader set with the return code, the keys and the log texts that one validation run must give.
struct ValidationCase {
  const char* name;
  std::vector<TraderRow> traders;  // added in this order, so in table order
  int result;
  std::vector<std::string> validated;
  std::vector<std::pair<unsigned, std::string>> logged;  // warnings and errors, in order
};

class TraderValidation : public RiskTest {
 protected:
  // The order matters: adding a trader sets its modified flag, so the flags are cleared after all
  // rows are stored and then set again just for the rows that ask for it.
  static void Load(const std::vector<TraderRow>& traders) {
    for (const TraderRow& t : traders) {
      const LCTraderInfo info = Trader(t.member, t.group, t.trader, t.accounts);
      ASSERT_EQ(TLAddTrader(&info), 1);
      const std::string key = TLMakeTraderKey(info);
      LCCreditLimit credit;
      credit.iCredit = t.credit;
      std::strcpy(credit.szCurrency, t.currency);
      ASSERT_TRUE(TLSetCreditLimit(key.c_str(), credit));
      // Every trader holds this same limit, so each pair within a group shares a product with
      // equal maximum positions, which must raise no finding.
      ASSERT_TRUE(TLUpdateProductLimit(key.c_str(), Limit(kExchB, 1, "AAA", 1)));
      // Zero is a real limit here; only a negative value leaves the product out.
      if (t.fdaxMaxPos >= 0) {
        ASSERT_TRUE(TLUpdateProductLimit(key.c_str(), Limit(kExchA, 1, "FDAX", t.fdaxMaxPos)));
      }
    }
    TLClearModifiedFlags();
    for (const TraderRow& t : traders)
      if (t.modified) TLSetTraderModified(TLMakeTraderKey(t.member, t.group, t.trader).c_str(), 1);
  }

  // The findings are grouped by id in the order listed below and keep log order only within one
  // id. Expected lists must therefore be written with rising ids, whichever trader was examined
  // first.
  std::vector<std::pair<unsigned, std::string>> Findings() {
    std::vector<std::pair<unsigned, std::string>> all;
    for (unsigned id : {10000891u, 10000892u, 10000893u, 10000894u})
      for (const std::string& text : Logged(id)) all.emplace_back(id, text);
    return all;
  }
};

TEST_F(TraderValidation, ResultsAndFindingsOfTraderSets) {
  // Each modified trader is compared with all others of its member and group, modified or not, and
  // only modified ones are reported as validated. When several fail, the last failure gives the
  // result: MGA's empty account is replaced by NGB's unequal credit. A duplicate account is the
  // exception, since M3G3C's later empty account does not replace it.
  const ValidationCase cases[] = {
      {"consistent group",
       {{"M", "G", "A", "X1", 100, "USD", 10, true}, {"M", "G", "B", "X2", 100, "USD", 10, true}},
       LC_SUCCESS,
       {"MGA", "MGB"},
       {}},
      {"empty account",
       {{"M", "G", "A", "", 100, "USD", 10, true}},
       LC_EMPTY_ACCOUNT,
       {"MGA"},
       {{10000891, "Empty Account for Trader MGA detected."}}},
      {"unequal credit, only the modified trader validated",
       {{"M", "G", "A", "X1", 100, "USD", -1, true}, {"M", "G", "B", "X2", 200, "USD", -1, false}},
       LC_INVALID_CREDIT,
       {"MGA"},
       {{10000892,
         "Unequal credit limits for Traders MGA (100 USD) and MGB (200 USD) with same Member "
         "Group detected."}}},
      {"equal credit in another currency",
       {{"M", "G", "A", "X1", 100, "USD", -1, true}, {"M", "G", "B", "X2", 100, "EUR", -1, false}},
       LC_INVALID_CREDIT,
       {"MGA"},
       {{10000892,
         "Unequal credit limits for Traders MGA (100 USD) and MGB (100 EUR) with same Member "
         "Group detected."}}},
      {"unequal maximum position for a shared product",
       {{"M", "G", "A", "X1", 100, "USD", 10, true},
        {"M", "G", "B", "X2", 100, "USD", 20, false},
        {"M", "G", "C", "X3", 100, "USD", -1, false}},
       LC_INVALID_PRODUCT,
       {"MGA"},
       {{10000893,
         "Invalid product limit Exch_7 FDAX FUTURE for Traders MGA (10) and MGB (20) "
         "detected."}}},
      {"other member and group are not compared",
       {{"M", "G", "A", "X1", 100, "USD", 10, true},
        {"M", "H", "B", "X2", 5, "EUR", 20, true},
        {"N", "G", "C", "X3", 7, "USD", 30, true}},
       LC_SUCCESS,
       {"MGA", "MHB", "NGC"},
       {}},
      {"the later failure in table order wins",
       {{"M", "G", "A", "", 100, "USD", -1, true},
        {"N", "G", "B", "X2", 100, "USD", -1, true},
        {"N", "G", "C", "X3", 200, "USD", -1, false}},
       LC_INVALID_CREDIT,
       {"MGA", "NGB"},
       {{10000891, "Empty Account for Trader MGA detected."},
        {10000892,
         "Unequal credit limits for Traders NGB (100 USD) and NGC (200 USD) with same Member "
         "Group detected."}}},
      {"a duplicate account is kept whatever follows",
       {{"M1", "G1", "A", "X", 100, "USD", -1, false},
        {"M2", "G2", "B", "X", 100, "USD", -1, true},
        {"M3", "G3", "C", "", 100, "USD", -1, true}},
       LC_DUPLICATE_ACCOUNT,
       {"M2G2B", "M3G3C"},
       {{10000891, "Empty Account for Trader M3G3C detected."},
        {10000894, "Trader M2G2B has a duplicate account X with trader M1G1A"}}},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same keys and accounts, so leftovers from one would turn up as refreshes
    // or duplicates in the next.
    TLClearTraderDatabase();
    Load(c.traders);
    // Flushing before the line count is taken puts everything logged while loading ahead of the
    // new start mark, so only the validation's own lines are checked.
    kx_log::GetDefaultLogger().Flush(true);
    m_logStart = DefaultLog().Lines().size();
    // The entry already present shows that keys are appended and the caller's list is not cleared.
    std::vector<std::string> keys{"kept"};
    EXPECT_EQ(TLValidateModifiedTraders(keys), c.result);
    std::vector<std::string> expectedKeys{"kept"};
    expectedKeys.insert(expectedKeys.end(), c.validated.begin(), c.validated.end());
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(Findings(), c.logged);
    std::vector<std::string> validating;
    // Each validated trader is logged once, in the same order as the returned keys.
    for (const std::string& key : c.validated) validating.push_back("Validating Trader " + key);
    EXPECT_EQ(Logged(10000859), validating);
    // Marks are cleared; limits stay as stored.
    for (const TraderRow& t : c.traders) {
      const TraderDB* entry = TLFindTrader(TLMakeTraderKey(t.member, t.group, t.trader).c_str());
      // In the test body a failing ASSERT ends the whole test, remaining cases included, which
      // keeps the null entry from being read below.
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->iIsModified, 0);
      EXPECT_EQ(entry->stCreditLimit.iCredit, t.credit);
      // The limit all traders share counts as one, and FDAX makes two where the row has it.
      EXPECT_EQ(entry->pstProdLimits.size(), t.fdaxMaxPos >= 0 ? 2u : 1u);
    }
  }
}

TEST_F(TraderValidation, ADuplicateAccountIsUnmarkedOnceItsOwnerDropsIt) {
  const LCTraderInfo owner = Trader("M1", "G1", "A", "X,Y");
  const LCTraderInfo other = Trader("M2", "G2", "B", "X,Z");
  // The trader added first owns the shared account X, so swapping these two adds would move the
  // marker to the other trader.
  ASSERT_EQ(TLAddTrader(&owner), 1);
  ASSERT_EQ(TLAddTrader(&other), 1);
  std::vector<std::string> keys;
  // No flag is set by hand, because newly added traders already count as modified.
  EXPECT_EQ(TLValidateModifiedTraders(keys), LC_DUPLICATE_ACCOUNT);
  EXPECT_EQ(TLFindTrader("M2G2B")->stTrader.szBofAccount, "X_dUpLiCaTe,Z");
  // The first run cleared the flags, so this one examines nobody and succeeds although the marked
  // account is still there.
  EXPECT_EQ(TLValidateModifiedTraders(keys), LC_SUCCESS);  // nothing modified

  const LCTraderInfo ownerDropsX = Trader("M1", "G1", "A", "Y");
  // Adding the owner again with "Y" alone releases X. The marker in M2G2B's stored text is removed
  // later, by the validation.
  ASSERT_EQ(TLAddTrader(&ownerDropsX), 1);
  // Only modified traders are examined again, so M2G2B has to be flagged for its marker to be
  // reconsidered.
  TLSetTraderModified("M2G2B", 1);
  EXPECT_EQ(TLValidateModifiedTraders(keys), LC_SUCCESS);
  EXPECT_EQ(TLFindTrader("M2G2B")->stTrader.szBofAccount, "X,Z");

  // The freed account now belongs to the trader that took it over.
  const LCTraderInfo newcomer = Trader("M3", "G3", "C", "X");
  // A newcomer listing X is the proof that validation entered M2G2B as the owner and did not
  // merely strip the marker from its text.
  ASSERT_EQ(TLAddTrader(&newcomer), 1);
  EXPECT_EQ(TLFindTrader("M3G3C")->stTrader.szBofAccount, "X_dUpLiCaTe");
  EXPECT_EQ(TLValidateModifiedTraders(keys), LC_DUPLICATE_ACCOUNT);
}

TEST_F(TraderValidation, PermissionRules) {
  struct Case {
    const char* adminMember;
    const char* adminGroup;
    const char* adminTrader;
    const char* member;
    const char* group;
    bool visible;
  };
  // The group XXX stands for every group. KXADM and KXRISK see across members, limited to their
  // own group unless it is XXX. Other members never see beyond their own member: with XXX they see
  // all its groups, otherwise the trader text must start with MGR or be VIEWER, and the group must
  // match.
  const Case cases[] = {
      {"KXADM", "XXX", "anyone", "M", "G", true},     // rule 1
      {"KXRISK", "XXX", "", "N", "H", true},          // rule 1
      {"KXADM", "G", "anyone", "M", "G", true},       // rule 2
      {"KXRISK", "G", "anyone", "M", "H", false},     // rule 2: another group
      {"M", "XXX", "anyone", "M", "G", true},         // rule 3
      {"M", "XXX", "anyone", "N", "G", false},        // rule 3: another member
      {"M", "G", "MGR1", "M", "G", true},             // rule 4
      {"M", "G", "XMGR", "M", "G", false},            // rule 4: not at the start
      {"M", "G", "MGR1", "M", "H", false},            // rule 4: another group
      {"M", "G", "VIEWER", "M", "G", true},           // rule 5
      {"M", "G", "viewer", "M", "G", false},          // rule 5: case counts
      {"kxadm", "XXX", "anyone", "M", "G", false},    // case counts
      {"M", "G", "T", "M", "G", false},               // a plain trader
      {"KXADMIN", "XXX", "anyone", "M", "G", false},  // whole texts only
  };
  for (const Case& c : cases) {
    // The trader text is the same in every row, since the rules look only at the record's member
    // and group.
    const LCTraderInfo record = Trader(c.member, c.group, "T");
    EXPECT_EQ(TLAdminCanSeeTrader(c.adminMember, c.adminGroup, c.adminTrader, record), c.visible)
        << c.adminMember << "/" << c.adminGroup << "/" << c.adminTrader << " on " << c.member << "/"
        << c.group;
    // This form takes the trader's identifiers first and the administrator's last, the reverse of
    // the call above, and returns 1 or 0. Both must agree on every row.
    EXPECT_EQ(
        TLTraderVisibleToAdmin(c.member, c.group, "T", c.adminMember, c.adminGroup, c.adminTrader),
        c.visible ? 1 : 0);
  }
}

}  // namespace
}  // namespace kx_risk_test
