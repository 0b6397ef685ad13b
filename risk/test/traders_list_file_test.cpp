// The traders list file: its exact form, the token reader, the read with its failures, the dated
// copy, and the load of a fixture directory of list and risk files.
#include "risk/traders_list_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "risk/risk_audit.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit_file.h"

namespace kx_risk_test {
namespace {

namespace fs = std::filesystem;

std::string Golden(const std::string& name) {
  return kx_test::ReadText(fs::path(KX_RISK_TEST_DATA) / name);
}

class TradersListFile : public RiskTest {
 protected:
  std::string ListPath() const { return m_dir.File("KXTraders_PROD.dat"); }
  void WriteList(const std::string& text) const { kx_test::WriteText(ListPath(), text); }
  static void Add(const LCTraderInfo& trader) { ASSERT_EQ(TLAddTrader(&trader), 1); }
};

TEST_F(TradersListFile, EmptyTableWritesTheThreeNumbersAndNoEnvironmentLeavesTheNameBare) {
  TLSetUpdateCounter(12);
  ASSERT_EQ(TLWriteTradersFile(), 1);
  EXPECT_EQ(kx_test::ReadText(ListPath()), "4\n12\n0\n");

  m_env.m_environment = "";
  EXPECT_EQ(TLTradersFilePath(), m_dir.File("KXTraders_.dat"));
  ASSERT_EQ(TLWriteTradersFile(), 1);
  EXPECT_TRUE(fs::exists(m_dir.File("KXTraders_.dat")));
}

// A fixture table gives the committed file: live traders in slot order, a freed slot skipped;
// read back into an empty table it gives the same keys and counter.
TEST_F(TradersListFile, FixtureTableWritesTheGoldenFileWhichReadsBackToTheSameKeys) {
  Add(Trader("ABC", "X", "T1", "A1"));
  Add(Trader("MEMBER01", "GRP", "TRADER0001", "A2"));
  Add(Trader("GONE", "G", "T", "A3"));
  Add(Trader("KXORD1", "K", "T9", "A4"));
  RemoveTrader("GONEGT");
  TLSetUpdateCounter(4711);
  ASSERT_EQ(TLWriteTradersFile(), 1);
  EXPECT_EQ(kx_test::ReadText(ListPath()), Golden("traders_list_golden.dat"));

  TLClearTraderDatabase();
  TLSetUpdateCounter(0);
  for (const char* key : {"ABCXT1", "MEMBER01GRPTRADER0001", "KXORD1KT9"})
    kx_test::WriteText(m_dir.File(std::string(key) + ".rsk"), "x");
  EXPECT_EQ(TLReadTradersFile(0), 1);
  EXPECT_EQ(WalkKeys(), (std::vector<std::string>{"ABCXT1", "MEMBER01GRPTRADER0001", "KXORD1KT9"}));
  EXPECT_EQ(TLGetUpdateCounter(), 4711);
}

TEST_F(TradersListFile, TokensEndAtSemicolonsOrBlanksAndTheEndOfInputInsideOneRaises) {
  struct Case {
    const char* input;
    std::vector<std::string> tokens;
  };
  for (const Case& c : std::vector<Case>{
           {"ABC; X; T1; \n", {"ABC", "X", "T1"}},
           {" \t\r\nA B;C;", {"A", "B", "C"}},
           {";;x;", {"", "", "x"}},
       }) {
    std::istringstream in(c.input);
    std::string token;
    for (const std::string& expected : c.tokens) {
      EXPECT_EQ(TLReadToken(in, token), 1);
      EXPECT_EQ(token, expected) << c.input;
    }
  }
  for (const char* cut : {"", "  \n", "abc"}) {
    std::istringstream in(cut);
    std::string token;
    try {
      TLReadToken(in, token);
      ADD_FAILURE() << "no exception for |" << cut << "|";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unexpected eof");
    }
  }
}

TEST_F(TradersListFile, WrongVersionAddsNoTrader) {
  WriteList("3\n5\n1\nA; B; C; \n");
  EXPECT_EQ(TLReadTradersFile(0), 0);
  EXPECT_EQ(Logged(10000877),
            (std::vector<std::string>{ListPath() + "has version 3 expected 4. Aborting loading of "
                                                   "traders"}));
  EXPECT_EQ(TLGetTraderCount(), 0);
}

TEST_F(TradersListFile, MissingFileIsReportedAndLeavesTheCounter) {
  TLSetUpdateCounter(9);
  EXPECT_EQ(TLReadTradersFile(0), 0);
  EXPECT_EQ(Logged(10000874), (std::vector<std::string>{"Could not open trader limit file for "
                                                        "reading (" +
                                                        ListPath() + ")."}));
  EXPECT_EQ(TLGetUpdateCounter(), 9);
}

// A file announcing three traders but holding two keeps both, forces the counter to 1 and the
// load still reads both risk files.
TEST_F(TradersListFile, ShortFileKeepsWhatWasReadAndForcesAResync) {
  WriteList("4\n88\n3\nA; B; C; \nD; E; F; \n");
  kx_test::WriteText(m_dir.File("ABC.rsk"), "");
  kx_test::WriteText(m_dir.File("DEF.rsk"), "");
  EXPECT_EQ(TLReadTradersFile(0), 0);
  EXPECT_EQ(WalkKeys(), (std::vector<std::string>{"ABC", "DEF"}));
  EXPECT_EQ(TLGetUpdateCounter(), 1);
  EXPECT_EQ(Logged(10000878),
            (std::vector<std::string>{"Exception while reading " + ListPath() +
                                      ", Unexpected eof, update counter will be set to 1 to force "
                                      "a velmserv resync"}));

  TLClearTraderDatabase();
  EXPECT_EQ(TLLoadTraderDatabase(nullptr, 0), 1);
  EXPECT_EQ(Logged(10000870), (std::vector<std::string>{
                                  "underflow Exception loading ABC, corrupt file",
                                  "underflow Exception loading DEF, corrupt file",
                              }));
}

// Identifiers that cannot name a file are skipped before any path is formed from them.
TEST_F(TradersListFile, IdentifiersThatCannotNameAFileAreSkipped) {
  WriteList("4\n2\n2\n..; x; y; \nOK; G; T; \n");
  kx_test::WriteText(m_dir.File("OKGT.rsk"), "x");
  EXPECT_EQ(TLReadTradersFile(0), 1);
  EXPECT_EQ(WalkKeys(), (std::vector<std::string>{"OKGT"}));
  EXPECT_EQ(Logged(10000861).size(), 1u);
  EXPECT_TRUE(Logged(10000880).empty());
}

// One trader a line, of exactly three fields no longer than 11, 3 and 11 characters: a damaged
// line adds no trader (its tokens never reach the next line's trader, a field is never cut to
// name another trader), the damaged lines are counted in one log line and force a
// resynchronisation, and the next write holds only the whole lines' traders. An empty identifier
// is refused like any other that cannot name a file.
TEST_F(TradersListFile, DamagedLinesAddNoTraderAndAreNotWrittenBack) {
  WriteList(
      "4\n30\n10\nA; B; C; \nD; E; \nF; G; H; I; \n\nJ; K; L\r\nM; N O; P; \nM1; G1; ; \n"
      "MEMBER12CHAR; G; T; \nM; GRPX; T; \nM; G; TRADER12CHAR; \nMEMBER11CHA; GRP; TRADER11CHA; "
      "\n");
  for (const char* key : {"ABC", "JKL", "MEMBER11CHAGRPTRADER11CHA"})
    kx_test::WriteText(m_dir.File(std::string(key) + ".rsk"), "x");
  EXPECT_EQ(TLReadTradersFile(0), 1);
  EXPECT_EQ(WalkKeys(), (std::vector<std::string>{"ABC", "JKL", "MEMBER11CHAGRPTRADER11CHA"}));
  EXPECT_EQ(
      Logged(10000917),
      (std::vector<std::string>{"6 damaged lines of " + ListPath() +
                                " refused, update counter will be set to 1 to force a velmserv "
                                "resync"}));
  EXPECT_EQ(
      Logged(10000861),
      (std::vector<std::string>{"Invalid Trader Record discarded M:|M1| G:|G1| T:|| A:|| B:||"}));
  EXPECT_EQ(TLGetUpdateCounter(), 1);
  ASSERT_EQ(TLWriteTradersFile(), 1);
  EXPECT_EQ(kx_test::ReadText(ListPath()),
            "4\n1\n3\nA; B; C; \nJ; K; L; \nMEMBER11CHA; GRP; TRADER11CHA; \n");
}

// A listed trader whose risk file is missing or empty keeps "INVALID_ACCOUNT" and stays
// modified; the counter is forced to 1.
TEST_F(TradersListFile, MissingAndEmptyRiskFilesMarkTheTraderAndForceAResync) {
  WriteList("4\n30\n2\nM; G; MISSING; \nM; G; EMPTY; \n");
  kx_test::WriteText(m_dir.File("MGEMPTY.rsk"), "");
  EXPECT_EQ(TLLoadTraderDatabase(nullptr, 0), 1);
  EXPECT_EQ(TLGetUpdateCounter(), 1);
  EXPECT_EQ(Logged(10000880),
            (std::vector<std::string>{m_dir.File("MGMISSING.rsk") +
                                      " does not exist, update counter will be set to 1 to force a "
                                      "velmserv resync"}));
  EXPECT_EQ(Logged(10000879),
            (std::vector<std::string>{m_dir.File("MGEMPTY.rsk") +
                                      " has a length of zero, update counter will be set to 1 to "
                                      "force a velmserv resync"}));
  EXPECT_EQ(
      Logged(10000900),
      (std::vector<std::string>{"Could not open trader limit file 6.x for reading (MGMISSING)."}));
  EXPECT_EQ(Logged(10000870),
            (std::vector<std::string>{"underflow Exception loading MGEMPTY, corrupt file"}));
  for (const char* key : {"MGMISSING", "MGEMPTY"}) {
    const TraderDB* entry = TLFindTrader(key);
    ASSERT_NE(entry, nullptr);
    // The second holder of the marker account is shown as a duplicate.
    EXPECT_EQ(entry->stTrader.szBofAccount.rfind("INVALID_ACCOUNT", 0), 0u);
    EXPECT_EQ(entry->iIsModified, 1);
  }
}

// Traders saved with their risk files load back whole: limits sorted, unmodified.
TEST_F(TradersListFile, LoadOfASavedDirectoryGivesTheSameTable) {
  Add(Trader("M", "G", "T1", "A1", "alias"));
  Add(Trader("M", "G", "T2", "A2"));
  ASSERT_EQ(TLUpdateExchTrader("MGT1", Account(kExchA, "XM", "XG", "XT")), 1);
  ASSERT_TRUE(TLUpdateProductLimit("MGT1", Limit(kExchA, 1, "ZZZ", 5)));
  ASSERT_TRUE(TLUpdateProductLimit("MGT1", Limit(kExchA, 1, "AAA", 7)));
  TLSetTraderUpdateCounter("MGT1", 6);
  TLSetUpdateCounter(40);
  ASSERT_EQ(TLWriteTraderLimitFile("MGT1"), 1);
  ASSERT_EQ(TLWriteTraderLimitFile("MGT2"), 1);
  ASSERT_EQ(TLWriteTradersFile(), 1);
  const TraderDB before = *TLFindTrader("MGT1");

  TLClearTraderDatabase();
  TLSetUpdateCounter(0);
  EXPECT_EQ(TLLoadTraderDatabase(nullptr, 1), 1);
  EXPECT_EQ(TLGetUpdateCounter(), 40);
  // The verbose load traces to the risk-limits log.
  GetRiskLimitsLog().Flush(true);
  std::string trace;
  for (const auto& file : fs::directory_iterator(LogDir()))
    if (file.path().filename().string().find("_RiskLimits") != std::string::npos)
      trace += kx_test::ReadText(file.path());
  EXPECT_NE(trace.find("Reading 2 traders from " + ListPath()), std::string::npos) << trace;
  EXPECT_NE(trace.find("Trader MGT2 added from " + ListPath()), std::string::npos);
  EXPECT_NE(trace.find("Reading trader file " + m_dir.File("MGT1.rsk")), std::string::npos);
  EXPECT_EQ(WalkKeys(), (std::vector<std::string>{"MGT1", "MGT2"}));
  const TraderDB* after = TLFindTrader("MGT1");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->iIsModified, 0);
  EXPECT_EQ(after->iUpdateCounter, 6);
  EXPECT_EQ(after->stTrader.szBofAccount, "A1");
  ASSERT_EQ(after->pstProdLimits.size(), 2u);
  EXPECT_STREQ(after->pstProdLimits[0].stProdLimit.stProduct.prod_chr, "AAA");
  EXPECT_EQ(after->pstExchTraders.size(), 1u);
  EXPECT_TRUE(SameCredit(after->stCreditLimit, before.stCreditLimit));
}

TEST_F(TradersListFile, BackupIsOnePerProcessDateTheLaterCopyWinning) {
  TLBackupTradersFile();
  EXPECT_EQ(Logged(10000907),
            (std::vector<std::string>{ListPath() + " does not exist, no backup will be made"}));
  WriteList("4\n1\n0\n");
  TLBackupTradersFile();
  WriteList("4\n2\n0\n");
  TLBackupTradersFile();
  const std::string dated = m_dir.File("KXTraders_PROD_2025-03-15.dat");
  EXPECT_EQ(kx_test::ReadText(dated), "4\n2\n0\n");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir.Path())) ++files;
  EXPECT_EQ(files, 2u);
}

// Runs `read` on a thread; a read that is still blocked after a while (on a FIFO that no writer
// opens) counts as a failure and is set free by opening the FIFO's other end.
template <typename Read>
bool EndsWithoutAWriter(const std::string& fifo, Read read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

// A FIFO in place of the list, a risk file or a 6.x file is refused at once; a list past the size
// limit is neither read nor copied.
TEST_F(TradersListFile, SpecialAndOversizedFilesAreRefusedWithoutBlocking) {
  const std::string risk = m_dir.File("MGT.rsk");
  const std::string sixX = m_dir.File("MGT.dat");
  const struct {
    std::string fifo;
    std::function<void()> read;
  } cases[] = {
      {ListPath(), [] { EXPECT_EQ(TLReadTradersFile(0), 0); }},
      {ListPath(), [] { TLBackupTradersFile(); }},
      {risk, [] { EXPECT_EQ(TLReadTraderLimitFile("MGT", nullptr, 0), 0); }},
      {sixX, [] { EXPECT_FALSE(TLConvertTraderLimitFile6x("MGT")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fifo);
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    EXPECT_TRUE(EndsWithoutAWriter(c.fifo, c.read));
    fs::remove(c.fifo);
  }
  EXPECT_EQ(Logged(10000981), (std::vector<std::string>{
                                  "Refused " + ListPath() + ": not a regular file",
                                  "Refused " + ListPath() + ": not a regular file",
                                  "Refused " + risk + ": not a regular file",
                                  "Refused " + sixX + ": not a regular file",
                              }));
  EXPECT_EQ(Logged(10000908),
            (std::vector<std::string>{"Could not create a copy of " + ListPath()}));

  // A sparse list one byte past the limit.
  WriteList("4\n1\n0\n");
  fs::resize_file(ListPath(), kMaxRiskDataFileBytes + 1);
  EXPECT_EQ(TLReadTradersFile(0), 0);
  TLBackupTradersFile();
  EXPECT_FALSE(fs::exists(m_dir.File("KXTraders_PROD_2025-03-15.dat")));
  EXPECT_EQ(Logged(10000981).back(),
            "Refused " + ListPath() + ": larger than a file of its kind may be");
}

// A list file that cannot be replaced stays as it was and the failure is reported.
TEST_F(TradersListFile, FailedWriteLeavesTheOldFile) {
  fs::create_directory(ListPath());  // a rename cannot replace a directory by a file
  kx_test::WriteText(ListPath() + "/keep", "old");
  EXPECT_EQ(TLWriteTradersFile(), 0);
  EXPECT_EQ(Logged(10000876), (std::vector<std::string>{"Could not open trader file for writing"}));
  EXPECT_EQ(kx_test::ReadText(ListPath() + "/keep"), "old");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir.Path())) ++files;
  EXPECT_EQ(files, 1u) << "the temporary file is removed";
}

}  // namespace
}  // namespace kx_risk_test
