// Trader risk files: the committed bytes of a fixture trader, the 6.x conversion into the same
// bytes, what a reader refuses, the filter, and a save killed in the middle.
#include "risk/trader_limit_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "risk/test/risk_fixture.h"
#include "risk/trader_db.h"
#include "risk/trader_entry_updates.h"
#include "risk/traders_list_file.h"
#include "stream/object_stream.h"
#include "stream/protocol.h"

namespace kx_risk_test {
namespace {

namespace fs = std::filesystem;

// The directory of committed files is fixed at build time through KX_RISK_TEST_DATA.
fs::path DataFile(const std::string& name) { return fs::path(KX_RISK_TEST_DATA) / name; }

// Saves and loads risk files in the temporary directory of the base fixture. The committed files
// are only read or copied from, so a test may remove or overwrite what lies in its own directory.
class TraderLimitFile : public RiskTest {
 protected:
  // The file is named after the trader's joined key: member M6, group G and trader T6 give
  // M6GT6.rsk.
  std::string Rsk(const std::string& key) const { return m_dir.File(key + ".rsk"); }

  // The trader of the 6.x fixture, built through the table's own functions.
  static void AddFixtureTrader() {
    const LCTraderInfo info = Trader("M6", "G", "T6", "B1,B2", "AL");
    ASSERT_EQ(TLAddTrader(&info), 1);
    // The counter is saved with the trader, so it must be 21 both here and in the 6.x file for the
    // bytes to agree.
    TLSetTraderUpdateCounter("M6GT6", 21);
    LCCreditLimit credit;
    credit.iCredit = 5000;
    std::strcpy(credit.szCurrency, "EUR");
    credit.eTradingPermitted = LC_PERMITTED_YES;
    credit.eRiskCheck = LC_RISKCHECK_OFF;
    // Dates and times are spelled out because they end up in the saved bytes, which are compared
    // with a committed file.
    credit.stDate = {2, 3, 2019};
    credit.stTime = {4, 5, 6, 7};
    std::strcpy(credit.szWhoModified, "admin");
    credit.stIPAddress = Address("10.1.2.3");
    ASSERT_TRUE(TLSetCreditLimit("M6GT6", credit, 1));
    ASSERT_EQ(TLUpdateExchTrader("M6GT6", Account(kExchA, "XM", "XG", "XT")), 1);
    LCProductLimit fdax = Limit(kExchA, 1, "FDAX", 20, 1500);
    fdax.eTradeOut = LC_TRADEOUT_YES;
    fdax.iMaxOrdQty = 10;
    fdax.stDate = {1, 2, 2018};
    ASSERT_TRUE(TLUpdateProductLimit("M6GT6", fdax, 1));
    // A second product of another type, with a text of fifteen characters. It sorts behind FDAX
    // because its type is 2.
    LCProductLimit other = Limit(kExchA, 2, "ABCDEFGHIJKLMNO", 4);
    other.iMaxOrdQty = 3;
    other.stDate = {9, 9, 2017};
    ASSERT_TRUE(TLUpdateProductLimit("M6GT6", other, 1));
  }

  // Writes an object under the name the risk file reader expects, without going through the trader
  // table. Tests use it to put a wrong class, version or identity in place of a good file. The
  // stream closes on return, so the file is complete when it is read.
  static void WriteObject(const std::string& path, kx_stream_ns::Streamable& object) {
    std::fstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    kx_stream_ns::BinaryProto proto;
    kx_stream_ns::ObjectStream s(out, proto);
    s.InsertObject("traderStream", object);
  }
};

// The fixture trader's risk file is the committed file; its 6.x file converts into the same
// trader and so into the same bytes, and stays in place; the next read takes the risk file.
TEST_F(TraderLimitFile, FixtureTraderAndItsSixXFileGiveTheGoldenRiskFile) {
  AddFixtureTrader();
  ASSERT_EQ(TLWriteTraderLimitFile("M6GT6"), 1);
  const std::string golden = kx_test::ReadText(DataFile("trader_risk_golden.rsk"));
  // An empty golden file would match an empty risk file, so that is ruled out before the
  // comparison.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(kx_test::ReadText(Rsk("M6GT6")), golden);

  // With the risk file gone and the table empty, the next read has nothing but the 6.x file to
  // take the trader from.
  fs::remove(Rsk("M6GT6"));
  TLClearTraderDatabase();
  fs::copy_file(DataFile("trader_6x_fixture.dat"), m_dir.File("M6GT6.dat"));
  EXPECT_EQ(TLReadTraderLimitFile("M6GT6", nullptr, 0), 1);
  EXPECT_EQ(Logged(10000914),
            (std::vector<std::string>{"Converting trader limit file to 7.x (M6GT6)."}));
  // The conversion writes the risk file itself; no save is asked for here.
  EXPECT_EQ(kx_test::ReadText(Rsk("M6GT6")), golden);
  EXPECT_TRUE(fs::exists(m_dir.File("M6GT6.dat")));
  EXPECT_EQ(TLFindTrader("M6GT6")->iUpdateCounter, 21);

  TLClearTraderDatabase();
  EXPECT_EQ(TLReadTraderLimitFileChecked("M6GT6", nullptr, 0), 1);
  // The conversion line from the first read is still counted, so one line in total means the
  // second read converted nothing.
  EXPECT_EQ(Logged(10000914).size(), 1u) << "the risk file is read, not the 6.x file";
  EXPECT_EQ(TLFindTrader("M6GT6")->pstProdLimits.size(), 2u);
}

// The committed list and risk file of the fixture trader load into the trader that wrote them:
// saved again, both files come out byte for byte.
TEST_F(TraderLimitFile, CommittedFixtureDirectoryLoadsToTheSameTrader) {
  fs::copy_file(DataFile("traders_list_m6.dat"), m_dir.File("KXTraders_PROD.dat"));
  fs::copy_file(DataFile("trader_risk_golden.rsk"), Rsk("M6GT6"));
  EXPECT_EQ(TLLoadTraderDatabase(nullptr, 0), 1);
  EXPECT_EQ(WalkKeys(), std::vector<std::string>{"M6GT6"});
  // Loading goes through the same table but must not leave the trader looking as if it had changes
  // to save.
  EXPECT_EQ(TLFindTrader("M6GT6")->iIsModified, 0);
  // Both copies are removed, so the bytes compared below can only come from the two saves.
  fs::remove(Rsk("M6GT6"));
  fs::remove(m_dir.File("KXTraders_PROD.dat"));
  ASSERT_EQ(TLWriteTraderLimitFile("M6GT6"), 1);
  ASSERT_EQ(TLWriteTradersFile(), 1);
  EXPECT_EQ(kx_test::ReadText(Rsk("M6GT6")), kx_test::ReadText(DataFile("trader_risk_golden.rsk")));
  EXPECT_EQ(kx_test::ReadText(m_dir.File("KXTraders_PROD.dat")),
            kx_test::ReadText(DataFile("traders_list_m6.dat")));
}

TEST_F(TraderLimitFile, TraderWithEmptyListsReadsBackWithItsCreditLimitAndStamp) {
  const LCTraderInfo info = Trader("M", "G", "T", "ACC");
  ASSERT_EQ(TLAddTrader(&info), 1);
  // A copy is needed, because the entry it comes from goes away when the table is cleared.
  const LCCreditLimit credit = TLFindTrader("MGT")->stCreditLimit;
  ASSERT_EQ(TLWriteTraderLimitFile("MGT"), 1);
  TLClearTraderDatabase();
  m_env.m_date = {1, 1, 2030};  // a new entry would be stamped with this date
  ASSERT_EQ(TLReadTraderLimitFileChecked("MGT", nullptr, 0), 1);
  const TraderDB* entry = TLFindTrader("MGT");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->pstExchTraders.empty());
  EXPECT_TRUE(entry->pstProdLimits.empty());
  // A credit limit stamped anew while reading would carry the 2030 date and differ here.
  EXPECT_TRUE(SameCredit(entry->stCreditLimit, credit));
}

// Two servers that took the same change of an account at different moments each stamp the
// credit limit with their own clock: their files say the same limits. Any other difference, in
// the credit limit, an account, a product limit or the counter, is one; texts that do not decode
// compare byte for byte.
TEST_F(TraderLimitFile, TheSameLimitsAreToldApartOnlyByWhatTheySay) {
  const LCTraderInfo info = Trader("M", "G", "T", "ACC");
  ASSERT_EQ(TLAddTrader(&info), 1);
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "XM", "XG", "A1")), 1);
  ASSERT_TRUE(TLUpdateProductLimit("MGT", Limit(kExchA, 1, "FDAX", 20), 1));
  // Saves the trader as it stands now and returns the bytes, so later changes to the table do not
  // touch texts already taken.
  const auto file = [&] {
    EXPECT_EQ(TLWriteTraderLimitFile("MGT"), 1);
    return kx_test::ReadText(Rsk("MGT"));
  };
  const std::string before = file();
  // The account changed here at one moment, and at another.
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "XM", "XG", "A2")), 1);
  const std::string here = file();
  // Moves the clock by two seconds, so the next account change gets a stamp other than the one in
  // `here`.
  m_env.m_time.m_second = static_cast<uint8_t>(m_env.m_time.m_second + 2);
  // Setting A2 again would change nothing and leave the old stamp. Going back to A1 and then to A2
  // makes a real change at the new time and ends with the same account.
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "XM", "XG", "A1")), 1);
  ASSERT_EQ(TLUpdateExchTrader("MGT", Account(kExchA, "XM", "XG", "A2")), 1);
  const std::string there = file();
  // The bytes must differ, or the next check would not show that the stamp is ignored.
  ASSERT_NE(here, there);
  EXPECT_TRUE(TLSameTraderLimits(here, there));
  // `before` names account A1 and `here` names A2, a difference in the limits themselves and not
  // only in the stamp.
  EXPECT_FALSE(TLSameTraderLimits(before, here));

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"credit", [] { TLFindTrader("MGT")->stCreditLimit.iCredit = 9; }},
      {"modifier", [] { std::strcpy(TLFindTrader("MGT")->stCreditLimit.szWhoModified, "bob"); }},
      {"product",
       [] { ASSERT_TRUE(TLUpdateProductLimit("MGT", Limit(kExchA, 1, "FDAX", 21), 1)); }},
      {"counter", [] { TLSetTraderUpdateCounter("MGT", 5); }},
  };
  for (const Case& c : cases) {
    // A failed ASSERT inside the lambda leaves only the lambda; this wrapper makes it end the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(c.change());
    EXPECT_FALSE(TLSameTraderLimits(there, file())) << c.what;
  }
  EXPECT_TRUE(TLSameTraderLimits("not a risk file", "not a risk file"));
  EXPECT_FALSE(TLSameTraderLimits("not a risk file", "not a risk file either"));
  // Here one text is a real risk file and the other is empty, so they cannot say the same.
  EXPECT_FALSE(TLSameTraderLimits("", here));
}

TEST_F(TraderLimitFile, UnknownTraderIsNotWrittenAndAFailedWriteKeepsTheOldFile) {
  EXPECT_EQ(TLWriteTraderLimitFile("NOBODY"), 0);
  EXPECT_EQ(Logged(10000868), (std::vector<std::string>{"Could not find Trader data (NOBODY)."}));
  EXPECT_FALSE(fs::exists(Rsk("NOBODY")));

  const LCTraderInfo info = Trader("M", "G", "T");
  ASSERT_EQ(TLAddTrader(&info), 1);
  // A directory standing where the risk file should go makes the write fail for whoever runs the
  // test, which file permissions would not do for root.
  fs::create_directory(Rsk("MGT"));
  EXPECT_EQ(TLWriteTraderLimitFile("MGT"), 0);
  EXPECT_EQ(Logged(10000869),
            (std::vector<std::string>{"Could not open trader limit file for writing (MGT)."}));
  EXPECT_TRUE(fs::is_directory(Rsk("MGT")));
}

// Files the reader refuses change nothing in the table: another version, another class, a cut
// file, an identity that cannot name a trader.
TEST_F(TraderLimitFile, RefusedFilesChangeNothing) {
  const LCTraderInfo info = Trader("M", "G", "T", "OLD");
  ASSERT_EQ(TLAddTrader(&info), 1);
  ASSERT_TRUE(TLUpdateProductLimit("MGT", Limit(kExchA, 1, "P1", 1), 1));
  ASSERT_EQ(TLWriteTraderLimitFile("MGT"), 1);
  // Kept in memory because the cases overwrite the file; the cut file is made from it.
  const std::string whole = kx_test::ReadText(Rsk("MGT"));
  // Clears the mark the setup left, so a mark found after a refused read would come from that
  // read.
  TLSetTraderModified("MGT", 0);

  // Each refused object carries account text NEW while the table holds OLD, so that field shows
  // whether anything was taken over. Version 9 is not kFileVersion, which is 10.
  TraderDBStream newer(9, Trader("M", "G", "T", "NEW"), 3, LCCreditLimit(), {}, {});
  // A plain LCTraderInfo can be written as a stream object too, so the file is readable but holds
  // the wrong class.
  LCTraderInfo foreign = Trader("M", "G", "T", "NEW");
  // Version and class are right here; only the member ".." makes the identity unacceptable.
  TraderDBStream pathName(TraderDBStream::kFileVersion, Trader("..", "G", "T", "NEW"), 3,
                          LCCreditLimit(), {}, {});
  struct Case {
    std::function<void()> write;
    unsigned id;
    std::string line;
  };
  // Each case replaces MGT.rsk and names the message id and the one line expected under it.
  // Cutting 20 bytes off the end leaves a good start, so the reader meets the problem only after
  // it has begun.
  const std::vector<Case> cases = {
      {[&] { WriteObject(Rsk("MGT"), newer); }, 10000875,
       "Version mismatch in trader limit file (MGT)."},
      {[&] { WriteObject(Rsk("MGT"), foreign); }, 10000875,
       "Wrong class LCTraderInfo in trader limit file (MGT)."},
      {[&] { kx_test::WriteText(Rsk("MGT"), whole.substr(0, whole.size() - 20)); }, 10000870,
       "underflow Exception loading MGT, corrupt file"},
      {[&] { WriteObject(Rsk("MGT"), pathName); }, 10000861,
       "Invalid Trader Record discarded M:|..| G:|G| T:|T| A:|| B:|NEW|"},
  };
  for (const Case& c : cases) {
    c.write();
    // Counts log lines from here on. Two cases share an id, and the second would otherwise see the
    // line of the first as well.
    m_logStart = DefaultLog().Lines().size();
    EXPECT_EQ(TLReadTraderLimitFileChecked("MGT", nullptr, 0), 0) << c.line;
    EXPECT_EQ(Logged(c.id), std::vector<std::string>{c.line});
    const TraderDB* entry = TLFindTrader("MGT");
    EXPECT_EQ(entry->stTrader.szBofAccount, "OLD");
    EXPECT_EQ(entry->iIsModified, 0);
    // The replacement objects have empty limit lists, so a list taken over from them would have
    // lost P1.
    EXPECT_EQ(entry->pstProdLimits.size(), 1u);
    EXPECT_EQ(TLGetTraderCount(), 1);
  }
}

TEST_F(TraderLimitFile, FileOfAnotherTraderAppliesToTheTraderItNames) {
  const LCTraderInfo other = Trader("O", "G", "T", "ACC2");
  ASSERT_EQ(TLAddTrader(&other), 1);
  ASSERT_TRUE(TLUpdateProductLimit("OGT", Limit(kExchA, 1, "P1", 9), 1));
  ASSERT_EQ(TLWriteTraderLimitFile("OGT"), 1);
  // The name now says MGT while the contents still say OGT.
  fs::rename(Rsk("OGT"), Rsk("MGT"));
  TLClearTraderDatabase();
  const LCTraderInfo named = Trader("M", "G", "T", "ACC");
  ASSERT_EQ(TLAddTrader(&named), 1);
  EXPECT_EQ(TLReadTraderLimitFileChecked("MGT", nullptr, 0), 1);
  // The table was cleared and only MGT was added again, so OGT can be here only because the read
  // created it from the file.
  ASSERT_NE(TLFindTrader("OGT"), nullptr);
  EXPECT_EQ(TLFindTrader("OGT")->pstProdLimits.size(), 1u);
  // The trader asked for gets nothing from the file, although the read reports success.
  EXPECT_TRUE(TLFindTrader("MGT")->pstProdLimits.empty());
}

TEST_F(TraderLimitFile, NeitherFileLogsBothOpenFailures) {
  // The directory holds neither MGT.rsk nor MGT.dat, so the fallback to the 6.x file fails too and
  // each attempt leaves its own line.
  EXPECT_EQ(TLReadTraderLimitFileChecked("MGT", nullptr, 0), 0);
  EXPECT_EQ(Logged(10000900),
            (std::vector<std::string>{"Could not open trader limit file 6.x for reading (MGT)."}));
  EXPECT_EQ(Logged(10000874),
            (std::vector<std::string>{"Could not open trader limit file for reading (MGT)."}));
}

TEST_F(TraderLimitFile, FilterDecidesWhichProductLimitsAreApplied) {
  const LCTraderInfo info = Trader("M", "G", "T", "ACC");
  ASSERT_EQ(TLAddTrader(&info), 1);
  ASSERT_TRUE(TLUpdateProductLimit("MGT", Limit(kExchA, 1, "P1", 1), 1));
  ASSERT_TRUE(TLUpdateProductLimit("MGT", Limit(kExchA, 1, "P2", 1), 1));
  ASSERT_EQ(TLWriteTraderLimitFile("MGT"), 1);
  TLClearTraderDatabase();
  // The filter is given the trader's key and one limit; 1 lets the limit in and 0 leaves it out.
  const TLProductLimitFilter onlyP2 = [](const char* key, const LCProductLimit& limit) {
    return std::string(key) == "MGT" && std::string(limit.stProduct.prod_chr) == "P2" ? 1 : 0;
  };
  ASSERT_EQ(TLReadTraderLimitFile("MGT", onlyP2, 0), 1);
  ASSERT_EQ(TLFindTrader("MGT")->pstProdLimits.size(), 1u);
  EXPECT_STREQ(TLFindTrader("MGT")->pstProdLimits[0].stProdLimit.stProduct.prod_chr, "P2");
  TLClearTraderDatabase();
  // Turning down each limit is not a failure: the read still returns 1 and the trader is there
  // with an empty list.
  ASSERT_EQ(TLReadTraderLimitFile(
                "MGT", [](const char*, const LCProductLimit&) { return 0; }, 0),
            1);
  EXPECT_TRUE(TLFindTrader("MGT")->pstProdLimits.empty());
}

// Cut or wrong 6.x files stop with the line of the record that was cut.
TEST_F(TraderLimitFile, SixXFailuresNameTheRecordThatWasCut) {
  const std::string fixture = kx_test::ReadText(DataFile("trader_6x_fixture.dat"));
  std::string version8 = fixture;
  // The version starts in the first byte of the file, so changing that byte alone is enough to
  // make it 8.
  version8[0] = 8;
  // No accounts and no limits: the counts 0 and 0 end the file.
  std::string noLists = fixture.substr(0, 648) + std::string(8, '\0');
  struct Case {
    std::string bytes;
    unsigned id;
    std::string line;
    // Serves as the expected result and also says whether a risk file must exist afterwards.
    bool converted;
  };
  // The cut points follow the order of the records. The credit limit ends at byte 648, so 600
  // falls inside it and 660 inside the first account, while 800 is far enough to reach the product
  // limits.
  const std::vector<Case> cases = {
      {version8, 10000902, "Bad version 8 in trader limit file (M6GT6).", false},
      {fixture.substr(0, 2), 10000901, "Error while reading Trader-File-Header (M6GT6).", false},
      {fixture.substr(0, 100), 10000903, "Error while reading LCTraderInfo_6x (M6GT6).", false},
      {fixture.substr(0, 600), 10000904, "Error while reading LC_CREDIT_LIMIT_6x (M6GT6).", false},
      {fixture.substr(0, 660), 10000905, "Error while reading LC_EXCH_TRADER_6x (M6GT6).", false},
      {fixture.substr(0, 800), 10000906, "Error while reading LC_PRODUCT_LIMIT_6x (M6GT6).", false},
      {noLists, 10000914, "Converting trader limit file to 7.x (M6GT6).", true},
  };
  for (const Case& c : cases) {
    TLClearTraderDatabase();
    // A risk file left from an earlier case would hide that a failed conversion wrote none.
    fs::remove(Rsk("M6GT6"));
    kx_test::WriteText(m_dir.File("M6GT6.dat"), c.bytes);
    m_logStart = DefaultLog().Lines().size();
    EXPECT_EQ(TLConvertTraderLimitFile6x("M6GT6"), c.converted) << c.line;
    EXPECT_EQ(Logged(c.id), std::vector<std::string>{c.line});
    EXPECT_EQ(fs::exists(Rsk("M6GT6")), c.converted);
  }
}

// A process killed while it saves over and over leaves each file whole: old or new, never a
// part; what it leaves behind of a temporary file does not pass for a risk file.
TEST_F(TraderLimitFile, ProcessKilledDuringSavesLeavesEachFileOldOrNew) {
  const LCTraderInfo info = Trader("M", "G", "T", "ACC");
  ASSERT_EQ(TLAddTrader(&info), 1);
  // Two hundred limits make each save longer, which gives the kill more time to land in the middle
  // of one.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(TLUpdateProductLimit(
        "MGT", Limit(kExchA, 1, (std::string("P") + std::to_string(i)).c_str(), i), 1));
  // Both files exist whole before the child starts, so there is an old version to fall back on
  // from its first save.
  ASSERT_EQ(TLWriteTraderLimitFile("MGT"), 1);
  ASSERT_EQ(TLWriteTradersFile(), 1);

  // The child sends one byte after each finished round, which tells the parent how far the saves
  // have got.
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  // The child works on its own copy of the trader table but writes to the same directory as the
  // parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(progress[0]);
    for (int i = 0; i < 2000; ++i) {
      // Both counters get the round number, so each file tells afterwards which save it came from.
      TLSetTraderUpdateCounter("MGT", i);
      TLSetUpdateCounter(i);
      // _exit ends the child without running the test program's cleanup, which belongs to the
      // parent. Codes 2 and 3 separate a failed save from a failed report.
      if (TLWriteTraderLimitFile("MGT") != 1 || TLWriteTradersFile() != 1) ::_exit(2);
      if (::write(progress[1], "x", 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(progress[1]);
  char seen[64];
  ssize_t total = 0;
  // A read may bring up to 64 bytes at once, so the total can pass 300. By then rounds 0 to 299
  // are complete.
  while (total < 300) {
    const ssize_t n = ::read(progress[0], seen, sizeof seen);
    // The parent has closed its writing end, so a child that has ended makes read return 0 here
    // instead of blocking for good.
    ASSERT_GT(n, 0) << "the child stopped before it was killed";
    total += n;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  // Waiting makes sure the child is gone and writes nothing more before the files are examined.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(progress[0]);
  // A child that ended by itself was not interrupted, and the checks below would then prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status));

  TLClearTraderDatabase();
  // A value no round uses, so the counter read below must have come from the list file.
  TLSetUpdateCounter(-1);
  EXPECT_EQ(TLLoadTraderDatabase(nullptr, 0), 1);
  EXPECT_TRUE(Logged(10000878).empty());
  // This is the id logged for a corrupt risk file, as in RefusedFilesChangeNothing.
  EXPECT_TRUE(Logged(10000870).empty());
  const int32_t listCounter = TLGetUpdateCounter();
  // At least 300 rounds were reported, the last of them numbered 299 or higher, and a finished
  // save must not be lost.
  EXPECT_GE(listCounter, 299);
  const TraderDB* entry = TLFindTrader("MGT");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->pstProdLimits.size(), 200u);
  // Each file holds one of the two last saves.
  EXPECT_GE(entry->iUpdateCounter, listCounter - 1);
  // The risk file is saved first in each round. A kill between the two saves of round 350 leaves
  // 350 in the risk file and 349 in the list.
  EXPECT_LE(entry->iUpdateCounter, listCounter + 1);
  // A temporary file cut short by the kill may remain; a file under any other name fails the test.
  for (const auto& file : fs::directory_iterator(m_dir.Path())) {
    const std::string name = file.path().filename().string();
    EXPECT_TRUE(name == "MGT.rsk" || name == "KXTraders_PROD.dat" ||
                name.find(".tmp") != std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace kx_risk_test
