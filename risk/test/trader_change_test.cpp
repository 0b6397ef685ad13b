// A client's change of one trader stored whole or undone: both files written with both counters
// raised, or, when they cannot be written, the counters, the files and the trader (its accounts
// and their index) as before the change; a deletion likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "risk/limit_transactions.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_change.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/traders_list_file.h"
#include "testsupport/temp_dir.h"

namespace kx_risk_test {
namespace {

namespace fs = std::filesystem;

class TraderChange : public RiskTest {
 protected:
  void SetUp() override {
    RiskTest::SetUp();
    const LCTraderInfo info = Trader("M", "G", "T1", "ACC1");
    ASSERT_EQ(TLAddTrader(&info), 1);
    ASSERT_EQ(TLUpdateExchTrader("MGT1", Account(kExchA, "XM", "XG", "XT")), 1);
    TLSetTraderUpdateCounter("MGT1", 5);
    TLSetUpdateCounter(42);
    ASSERT_EQ(TLWriteTraderLimitFile("MGT1"), 1);
    ASSERT_EQ(TLWriteTradersFile(), 1);
    m_list = kx_test::ReadText(TLTradersFilePath());
    m_risk = kx_test::ReadText(TLTraderFilePath("MGT1", "rsk"));
  }
  // The account text a new trader gets for `account`: marked when another trader owns it.
  std::string AccountOfNewTrader(const char* trader, const char* account) {
    const LCTraderInfo info = Trader("N", "G", trader, account);
    EXPECT_EQ(TLAddTrader(&info), 1);
    return TLFindTrader((std::string("NG") + trader).c_str())->stTrader.szBofAccount;
  }
  // A change of MGT1's account and exchange trader, the trader kept first.
  void Change() {
    TLKeepTraderBeforeChange("MGT1");
    const LCTraderInfo changed = Trader("M", "G", "T1", "ACC2");
    ASSERT_EQ(TLAddTrader(&changed), 1);
    ASSERT_EQ(TLUpdateExchTrader("MGT1", Account(kExchA, "YM", "YG", "YT")), 1);
  }

  // The names in the data folder, sorted.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir.Path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string m_list, m_risk;
};

TEST_F(TraderChange, AStoredChangeRaisesBothCountersInBothFiles) {
  Change();
  std::string reason;
  ASSERT_EQ(TLSaveTraderChange("MGT1", reason), 1) << reason;
  EXPECT_EQ(TLGetUpdateCounter(), 43);
  EXPECT_EQ(kx_test::ReadText(TLTradersFilePath()), "4\n43\n1\nM; G; T1; \n");
  TLClearTraderDatabase();
  ASSERT_EQ(TLReadTraderLimitFile("MGT1", nullptr, 0), 1);
  EXPECT_EQ(TLGetTraderUpdateCounter("MGT1"), 6);
  EXPECT_EQ(TLFindTrader("MGT1")->stTrader.szBofAccount, "ACC2");
}

TEST_F(TraderChange, AChangeThatCannotBeWrittenIsUndoneWithItsIndexes) {
  Change();
  const std::string dir = m_env.m_dir;
  m_env.m_dir = dir + "gone/";  // no such folder: neither file opens
  std::string reason;
  EXPECT_EQ(TLSaveTraderChange("MGT1", reason), 0);
  EXPECT_EQ(reason, "No such file or directory");
  EXPECT_EQ(Logged(10000915),
            std::vector<std::string>{
                "Limits of MGT1 not stored, the change is undone: No such file or directory"});
  EXPECT_EQ(TLGetUpdateCounter(), 42);
  const TraderDB* entry = TLFindTrader("MGT1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->iUpdateCounter, 5);
  EXPECT_EQ(entry->stTrader.szBofAccount, "ACC1");
  ASSERT_EQ(entry->pstExchTraders.size(), 1u);
  EXPECT_STREQ(entry->pstExchTraders[0].stExchTrader.szMember, "XM");
  // The account index is back too: ACC1 is MGT1's again, ACC2 free.
  EXPECT_EQ(AccountOfNewTrader("T8", "ACC2"), "ACC2");
  EXPECT_EQ(AccountOfNewTrader("T9", "ACC1"), std::string("ACC1") + kDuplicateMarker);
  m_env.m_dir = dir;
  EXPECT_EQ(kx_test::ReadText(TLTradersFilePath()), m_list);
  EXPECT_EQ(kx_test::ReadText(TLTraderFilePath("MGT1", "rsk")), m_risk);
}

TEST_F(TraderChange, ANewTraderThatCannotBeWrittenIsRemovedAndAnUnknownOneFails) {
  TLKeepTraderBeforeChange("MGT2");
  const LCTraderInfo added = Trader("M", "G", "T2", "ACC2");
  ASSERT_EQ(TLAddTrader(&added), 1);
  const std::string dir = m_env.m_dir;
  m_env.m_dir = dir + "gone/";
  std::string reason;
  EXPECT_EQ(TLSaveTraderChange("MGT2", reason), 0);
  EXPECT_EQ(TLFindTrader("MGT2"), nullptr);
  EXPECT_EQ(TLGetTraderCount(), 1);
  EXPECT_EQ(AccountOfNewTrader("T8", "ACC2"), "ACC2");
  m_env.m_dir = dir;
  // A trader that nothing added: nothing is written.
  EXPECT_EQ(TLSaveTraderChange("A;BGT", reason), 0);
  EXPECT_EQ(reason, "unknown trader");
  EXPECT_EQ(TLGetUpdateCounter(), 42);
  EXPECT_EQ(kx_test::ReadText(TLTradersFilePath()), m_list);
}

TEST_F(TraderChange, ADeletionThatCannotBeWrittenKeepsTheTrader) {
  const std::string dir = m_env.m_dir;
  m_env.m_dir = dir + "gone/";
  std::string reason;
  EXPECT_EQ(TLDeleteTraderStored("MGT1", reason), 0);
  EXPECT_EQ(Logged(10000916),
            std::vector<std::string>{
                "Deletion of MGT1 not stored, the change is undone: No such file or directory"});
  EXPECT_EQ(TLGetUpdateCounter(), 42);
  ASSERT_NE(TLFindTrader("MGT1"), nullptr);
  EXPECT_EQ(TLFindTrader("MGT1")->pstExchTraders.size(), 1u);
  m_env.m_dir = dir;
  EXPECT_EQ(TLDeleteTraderStored("MGT1", reason), 1) << reason;
  EXPECT_EQ(TLFindTrader("MGT1"), nullptr);
  EXPECT_EQ(kx_test::ReadText(TLTradersFilePath()), "4\n43\n0\n");
}

// The list's rename is the commit point: when it fails after the risk file's rename, the risk file
// is put back (a new trader's removed), so that the next load gives what the client was told.
TEST_F(TraderChange, AListThatCannotBeReplacedPutsTheRiskFileBack) {
  const std::string list = TLTradersFilePath();
  fs::remove(list);
  fs::create_directories(list + "/in-the-way");
  Change();
  TLKeepTraderBeforeChange("MGT2");
  const LCTraderInfo added = Trader("M", "G", "T2", "ACC2");
  ASSERT_EQ(TLAddTrader(&added), 1);
  std::string reason;
  for (const char* key : {"MGT1", "MGT2"}) {
    EXPECT_EQ(TLSaveTraderChange(key, reason), 0) << key;
    EXPECT_EQ(reason, "traders list not replaced: Is a directory");
  }
  EXPECT_EQ(TLGetUpdateCounter(), 42);
  EXPECT_EQ(kx_test::ReadText(TLTraderFilePath("MGT1", "rsk")), m_risk);
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"KXTraders_PROD.dat", "MGT1.rsk"}));
  // With the list back in place the same change is stored and nothing is left aside.
  fs::remove_all(list);
  kx_test::WriteText(list, m_list);
  Change();
  ASSERT_EQ(TLSaveTraderChange("MGT1", reason), 1) << reason;
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"KXTraders_PROD.dat", "MGT1.rsk"}));
}

// A kill between the two renames leaves the new risk file beside the previous state set aside;
// the next load keeps the new file only when the list in place carries the change's counter,
// and removes the aside either way.
TEST_F(TraderChange, TheNextLoadSettlesWhatAKillBetweenTheRenamesLeft) {
  struct Case {
    const char* key;
    bool hadFile;
    bool renamed;  // the kill came after the risk file's rename (else between the aside and it)
    int32_t listCounter;
    bool stored;
  };
  const Case cases[] = {
      {"MGT1", true, true, 42, false},  {"MGT1", true, true, 43, true},
      {"MGT1", true, false, 42, false}, {"MGT2", false, true, 42, false},
      {"MGT2", false, true, 43, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.renamed ? " renamed" : "") + " list " +
                 std::to_string(c.listCounter));
    const std::string risk = TLTraderFilePath(c.key, "rsk");
    if (!c.renamed) {
      fs::create_hard_link(risk, risk + ".43.prev");
    } else if (c.hadFile) {
      kx_test::WriteText(risk + ".43.prev", m_risk);
      kx_test::WriteText(risk, "new");
    } else {
      kx_test::WriteText(risk + ".43.none", "");
      kx_test::WriteText(risk, "new");
    }
    kx_test::WriteText(TLTradersFilePath(), "4\n" + std::to_string(c.listCounter) + "\n0\n");
    TLSettleInterruptedChanges();
    if (c.stored) {
      EXPECT_EQ(kx_test::ReadText(risk), "new");
    } else if (c.hadFile) {
      EXPECT_EQ(kx_test::ReadText(risk), m_risk);
    } else {
      EXPECT_FALSE(fs::exists(risk));
    }
    EXPECT_FALSE(fs::exists(risk + ".43.prev"));
    EXPECT_FALSE(fs::exists(risk + ".43.none"));
    fs::remove(TLTraderFilePath("MGT2", "rsk"));
    kx_test::WriteText(TLTraderFilePath("MGT1", "rsk"), m_risk);
  }
  EXPECT_EQ(Logged(10000919).size(), 2u);
  EXPECT_EQ(Logged(10000920).size(), 3u);
}

// Traders kept by a change that did not reach its end are put back as they were, a new one
// removed.
TEST_F(TraderChange, KeptTradersOfAnUnfinishedChangeAreUndone) {
  Change();
  TLKeepTraderBeforeChange("MGT2");
  const LCTraderInfo added = Trader("M", "G", "T2", "ACC2");
  ASSERT_EQ(TLAddTrader(&added), 1);
  EXPECT_EQ(TLUndoKeptTraders("the change ended before its end"),
            (std::vector<std::string>{"MGT1", "MGT2"}));
  EXPECT_EQ(TLFindTrader("MGT2"), nullptr);
  ASSERT_NE(TLFindTrader("MGT1"), nullptr);
  EXPECT_EQ(TLFindTrader("MGT1")->stTrader.szBofAccount, "ACC1");
  EXPECT_EQ(Logged(10000915).size(), 2u);
  EXPECT_TRUE(TLUndoKeptTraders("again").empty());
}

// A key from a client that names no trader is refused; it reaches the log and the audit with its
// control bytes escaped like any other received text.
TEST_F(TraderChange, AnUnknownKeyIsRefusedAndLoggedEscaped) {
  std::string reason;
  EXPECT_EQ(TLSaveTraderChange("M\nGT9", reason), 0);
  EXPECT_EQ(reason, "unknown trader");
  EXPECT_EQ(Logged(10000915),
            std::vector<std::string>{
                "Limits of M\\x0AGT9 not stored, the change is undone: unknown trader"});
  EXPECT_EQ(TLGetUpdateCounter(), 42);
}

}  // namespace
}  // namespace kx_risk_test
