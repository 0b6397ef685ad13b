// A client's change of one trader stored whole or undone: both files written with both counters
// raised, or, when they cannot be written, the counters, the files and the trader (its accounts
// and their index) as before the change; a deletion likewise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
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

// A folder that refuses every change of its entries while this lives, root or not: the
// immutable attribute for root (whom permission bits do not stop), else the permission bits.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(const std::string& path) : m_path(path) {
    if (::geteuid() != 0) {
      m_set = ::chmod(path.c_str(), 0555) == 0;
      return;
    }
    m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    m_set = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~UnwritableFolder() { Release(); }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool Set() const { return m_set; }
  void Release() {
    if (m_set && m_fd < 0) ::chmod(m_path.c_str(), 0755);
    if (m_set && m_fd >= 0) {
      int flags = 0;
      if (::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_set = false;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_set = false;
};

// What a kill between a change's renames leaves, and what else may lie in the folder under an
// aside's name. Fixture: MGT1 stored with ACC1 under list counter 42; its uncommitted change has
// ACC2, and a new trader MGT2's has ACC3.
class InterruptedChange : public TraderChange {
 protected:
  void SetUp() override {
    TraderChange::SetUp();
    m_new["MGT1"] = RiskOf(Trader("M", "G", "T1", "ACC2"));
    m_new["MGT2"] = RiskOf(Trader("M", "G", "T2", "ACC3"));
    TLClearTraderDatabase();
  }
  // The risk file a trader of `info` is written as (the table keeps it).
  std::string RiskOf(const LCTraderInfo& info) {
    EXPECT_EQ(TLAddTrader(&info), 1);
    const std::string key = TLMakeTraderKey(info);
    EXPECT_EQ(TLWriteTraderLimitFile(key.c_str()), 1);
    const std::string text = kx_test::ReadText(TLTraderFilePath(key.c_str(), "rsk"));
    if (key == "MGT1") kx_test::WriteText(TLTraderFilePath("MGT1", "rsk"), m_risk);
    if (key == "MGT2") fs::remove(TLTraderFilePath("MGT2", "rsk"));
    return text;
  }
  void WriteList(int32_t counter, bool withNewTrader) {
    kx_test::WriteText(TLTradersFilePath(),
                       "4\n" + std::to_string(counter) +
                           (withNewTrader ? "\n2\nM; G; T1; \nM; G; T2; \n" : "\n1\nM; G; T1; \n"));
  }
  // The trader's account as the table holds it after a fresh load; "" when it is not loaded.
  std::string LoadedAccount(const char* key) {
    TLClearTraderDatabase();
    EXPECT_EQ(TLLoadTraderDatabase(nullptr, 0), 1);
    const TraderDB* entry = TLFindTrader(key);
    return entry == nullptr ? "" : entry->stTrader.szBofAccount;
  }
  std::map<std::string, std::string> m_new;
};

// The next load keeps the new risk file only when the list in place carries the change's
// counter, puts the previous state back when it carries the one before, and never applies an
// aside of any other counter. When the folder refuses the put-back, the trader is loaded as
// stored (from the aside) and the aside stays for a later settle.
TEST_F(InterruptedChange, TheNextLoadSettlesWhatAKillLeftAndAppliesNoOtherAside) {
  enum Left { kRenamed, kLinked, kNone };  // the kill came after or before the risk file's rename
  enum Risk { kOld, kNew, kAbsent };
  struct Case {
    const char* key;
    Left left;
    int32_t asideCounter;
    int32_t listCounter;
    bool unwritable;
    Risk risk;            // the risk file after the load
    const char* account;  // the trader loaded; "" none
    const char* remains;  // what is left of the aside: "" nothing, else its suffix
  };
  const Case cases[] = {
      {"MGT1", kRenamed, 43, 42, false, kOld, "ACC1", ""},
      {"MGT1", kRenamed, 43, 43, false, kNew, "ACC2", ""},
      {"MGT1", kLinked, 43, 42, false, kOld, "ACC1", ""},
      {"MGT2", kNone, 43, 42, false, kAbsent, "", ""},
      {"MGT2", kNone, 43, 43, false, kNew, "ACC3", ""},
      // Asides no interrupted change left: set aside, never applied.
      {"MGT1", kNone, 7, 42, false, kOld, "ACC1", ".stray"},
      {"MGT1", kRenamed, 7, 42, false, kOld, "ACC1", ".stray"},
      {"MGT1", kRenamed, 44, 42, false, kOld, "ACC1", ".stray"},
      // The folder refuses the settle: the trader is served as stored all the same.
      {"MGT1", kRenamed, 43, 42, true, kNew, "ACC1", "."},
      {"MGT1", kLinked, 43, 42, true, kOld, "ACC1", "."},
      {"MGT1", kNone, 7, 42, true, kOld, "ACC1", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " aside " + std::to_string(c.asideCounter) + " list " +
                 std::to_string(c.listCounter) + (c.unwritable ? " unwritable" : ""));
    const std::string risk = TLTraderFilePath(c.key, "rsk");
    const std::string aside =
        risk + "." + std::to_string(c.asideCounter) + (c.left == kNone ? ".none" : ".prev");
    // The risk file's state before the change: the fixture's for MGT1, none for MGT2.
    if (c.left == kLinked) {
      fs::create_hard_link(risk, aside);
    } else {
      if (c.left == kRenamed)
        fs::copy_file(risk, aside);
      else
        kx_test::WriteText(aside, "");
      if (c.key == std::string("MGT2") || c.asideCounter == 43)
        kx_test::WriteText(risk, m_new[c.key]);
    }
    WriteList(c.listCounter, c.key == std::string("MGT2") && c.listCounter == 43);
    {
      std::optional<UnwritableFolder> unwritable;
      if (c.unwritable) unwritable.emplace(m_dir.Path().string());
      if (unwritable && !unwritable->Set()) GTEST_SKIP() << "the folder cannot be made unwritable";
      EXPECT_EQ(LoadedAccount(c.key), c.account);
    }
    if (c.risk == kAbsent) {
      EXPECT_FALSE(fs::exists(risk));
    } else {
      EXPECT_EQ(kx_test::ReadText(risk), c.risk == kOld ? m_risk : m_new[c.key]);
    }
    const std::string remains = c.remains;
    EXPECT_EQ(fs::exists(aside), remains == ".");
    EXPECT_EQ(fs::exists(aside + ".stray"), remains == ".stray");
    for (const std::string& name : FolderNames()) fs::remove(m_dir.Path() / name);
    kx_test::WriteText(TLTraderFilePath("MGT1", "rsk"), m_risk);
  }
  EXPECT_EQ(Logged(10000919).size(), 2u);
  EXPECT_EQ(Logged(10000920).size(), 3u);
  EXPECT_EQ(Logged(10000921).size(), 3u);
  EXPECT_EQ(Logged(10000918).size(), 3u);
}

// A put-back the folder refused at the start holds every change (its list's counter would make
// the aside pass for stored) until a change can settle it first; the next start then loads
// what the clients were told.
TEST_F(InterruptedChange, AnUnsettledAsideHoldsChangesUntilAChangeSettlesItFirst) {
  const std::string risk = TLTraderFilePath("MGT1", "rsk");
  fs::copy_file(risk, risk + ".43.prev");
  kx_test::WriteText(risk, m_new["MGT1"]);
  WriteList(42, false);
  const auto addMGT2 = [] {
    TLKeepTraderBeforeChange("MGT2");
    const LCTraderInfo added = Trader("M", "G", "T2", "ACC3");
    ASSERT_EQ(TLAddTrader(&added), 1);
  };
  std::string reason;
  {
    UnwritableFolder unwritable(m_dir.Path().string());
    if (!unwritable.Set()) GTEST_SKIP() << "the folder cannot be made unwritable";
    EXPECT_EQ(LoadedAccount("MGT1"), "ACC1");
    addMGT2();
    EXPECT_EQ(TLSaveTraderChange("MGT2", reason), 0);
    EXPECT_EQ(reason.rfind("an earlier change could not be undone on disk: ", 0), 0u) << reason;
  }
  // Once the folder takes it, the next change puts MGT1 back before its list commits 43.
  addMGT2();
  ASSERT_EQ(TLSaveTraderChange("MGT2", reason), 1) << reason;
  EXPECT_EQ(kx_test::ReadText(TLTradersFilePath()), "4\n43\n2\nM; G; T1; \nM; G; T2; \n");
  EXPECT_EQ(LoadedAccount("MGT1"), "ACC1");
  EXPECT_EQ(FolderNames(),
            (std::vector<std::string>{"KXTraders_PROD.dat", "MGT1.rsk", "MGT2.rsk"}));
}

// A folder (or any other file that is not a regular one) at a kept name was left by no change:
// a load and a change set it aside as a stray, whatever its counter, and changes go on.
TEST_F(InterruptedChange, AKeptNameThatIsNoRegularFileIsSetAsideAndHoldsNoChange) {
  const std::string risk = TLTraderFilePath("MGT1", "rsk");
  struct Case {
    const char* name;
    bool atLoad;
  };
  // 42 would pass for a stored change at a load, 43 for one not stored and for the next change.
  const Case cases[] = {
      {".42.prev", true}, {".43.prev", true}, {".43.none", true}, {".43.prev", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.atLoad ? " at a load" : " at a change"));
    WriteList(42, false);
    const std::string kept = risk + c.name;
    if (c.atLoad) fs::create_directories(kept + "/in-the-way");
    EXPECT_EQ(LoadedAccount("MGT1"), "ACC1");
    if (!c.atLoad) fs::create_directories(kept + "/in-the-way");
    Change();
    std::string reason;
    EXPECT_EQ(TLSaveTraderChange("MGT1", reason), 1) << reason;
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::is_directory(kept + ".stray"));
    EXPECT_EQ(LoadedAccount("MGT1"), "ACC2");
    for (const std::string& name : FolderNames()) fs::remove_all(m_dir.Path() / name);
    kx_test::WriteText(risk, m_risk);
  }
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
