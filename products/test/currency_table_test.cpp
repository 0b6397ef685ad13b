// The currency table: defaults in a fresh data directory, conversion of the older text file,
// golden bytes of the file and of the messaging form, the sender's name and address, a file
// that does not decode, received tables and the audit log.
#include "products/currency_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messages/trading/test/wire.h"
#include "products/currency_table_environment.h"
#include "products/test/logged_lines.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::CCurrencyTable;
using kx_core_ns::Currency;
using kx_products_test::LoggedLines;

const uint32_t kLocalAddress = htonl(0x0A000005);

// A data directory per test; one log directory for the process, where the audit log stays.
class TestEnvironment : public kx_core_ns::CurrencyTableEnvironment {
 public:
  // The directories and the environment name are returned from public fields at each call, so a
  // test can change them after the environment is installed and the next call sees the change.
  std::string GetDatfileDir() override { return datfileDir; }
  std::string GetLogfileDir() override { return logfileDir; }
  std::string GetEnvironmentName() override { return environmentName; }
  std::string GetModuleName() override { return "velmserv"; }
  uint32_t GetLocalAddress() override { return kLocalAddress; }
  int64_t NowMs() override { return 0; }
  // A function-local static lives until the process exits, so tests that each build their own
  // environment still share one log directory. A directory per test would vanish while the audit
  // log may still have its file open there.
  static const kx_test::TempDir& LogDir() {
    static const kx_test::TempDir dir;
    return dir;
  }
  std::string datfileDir;
  std::string logfileDir = LogDir().Path().string() + "/";
  std::string environmentName = "TEST";
};

// Gives each test a fresh data directory and installs an environment pointing at it. Tables that a
// test declares as locals are destroyed before TearDown, while the environment is still in place.
class CurrencyTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is set before the environment is installed, so the first lookup already finds
    // this test's path.
    environment.datfileDir = data.Path().string() + "/";
    kx_core_ns::SetCurrencyTableEnvironment(&environment);
  }
  // The environment is a member of the fixture and dies with it, so the pointer is reset here
  // before it can dangle into the next test.
  void TearDown() override { kx_core_ns::SetCurrencyTableEnvironment(nullptr); }
  std::string File(const std::string& name) const { return data.File(name); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }
  static std::vector<std::string> Names(const CCurrencyTable& table) {
    std::vector<std::string> names;
    table.ListCurrencies(names);
    return names;
  }

  kx_test::TempDir data;
  TestEnvironment environment;
  // Collects log lines for the whole test and, called with a message id, returns those logged
  // under it. Where a test needs a count from a later point it creates a second collector.
  LoggedLines logged;
};

Bytes FileBytes(const std::string& path) {
  const std::string text = kx_test::ReadText(path);
  return Bytes(text.begin(), text.end());
}

// Two currencies, one rate besides the diagonal, written by this process.
Bytes TwoCurrencyBytes(const std::string& sender, uint32_t address, int32_t count) {
  // Layout: header, attachment count 2, sender name, sender address, update count, primary
  // currency, then two rows. Each row is its currency, a pair count and the pairs of target and
  // rate. Rows and pairs stand in sorted order, EUR before USD, although USD is added first. The
  // rate 0.9 appears as 9000, a diagonal rate as 10000 and the unset EUR to USD rate as 0.
  return Cat({NamedHeader(289),
              {0x02},
              Entry(1, Text(sender)),
              Entry(2, U32Value(address)),
              Le32(static_cast<uint32_t>(count)),
              Chars("USD"),
              {0x02},
              Chars("EUR"),
              {0x02},
              Chars("EUR"),
              Le32(10000),
              Chars("USD"),
              Le32(0),
              Chars("USD"),
              {0x02},
              Chars("EUR"),
              Le32(9000),
              Chars("USD"),
              Le32(10000)});
}

// The in-memory twin of TwoCurrencyBytes; a change to one needs the same change in the other. The
// update count is assigned last, so it equals the argument whatever the calls before it did.
CCurrencyTable TwoCurrencies(int32_t count) {
  CCurrencyTable table;
  table.AddCurrency("USD");
  table.AddCurrency("EUR");
  table.SetRate("USD", "EUR", 0.9);
  table.SetPrimary("USD");
  table.m_iUpdCnt = count;
  return table;
}

TEST(Currency, NamesByTheSystemsOwnCodes) {
  // Code 1 lies between two named codes and still has no name, so the codes have gaps. The codes
  // -1 and 173 check that values outside the named range give an empty name and not a failure.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "USD"}, {2, "EUR"}, {9, "AUD"}, {172, "ZAR"}, {1, ""}, {-1, ""}, {173, ""}};
  for (const auto& [code, name] : cases) EXPECT_EQ(Currency{code}.GetName(), name) << code;
}

// The process's table: the first call's table becomes it and a later call's table is dropped at
// once; a release destroys it and the next call makes another. An exit while a thread still uses
// the table, as the receive loop may, leaves it in place. Run in a child, whose files show each
// destruction.
TEST_F(CurrencyTable, TheFirstGivenTableIsTheInstanceUntilReleasedAndAnExitLeavesItInUse) {
  const std::string marker = File("destroyed");
  // The child can release the process-wide table and exit without touching the parent's state. It
  // reports through its exit status and through marker files, which outlive it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The destructor leaves a file behind, so a destruction can be seen even when it happens
    // during process exit. The body runs before the member holding the file name is destroyed.
    struct Marked : CCurrencyTable {
      std::string file;
      ~Marked() override { std::ofstream(file) << "gone"; }
    };
    auto made = [&](const std::string& name) {
      auto table = std::make_unique<Marked>();
      table->file = marker + name;
      table->AddCurrency("USD");
      return table;
    };
    auto first = made(".first");
    auto second = made(".second");
    const CCurrencyTable* instance = first.get();
    // The && operators fix the order: the first call installs its table, the second offers another
    // and must still return the first, and the third passes nothing. Only the address is compared,
    // since ownership has moved into the call.
    const bool same = &kx_core_ns::GetCurrencyTable(std::move(first)) == instance &&
                      &kx_core_ns::GetCurrencyTable(std::move(second)) == instance &&
                      &kx_core_ns::GetCurrencyTable() == instance;
    // Checked before the release, so the second marker can come only from the call that turned
    // that table down, and the first table must still be alive.
    const bool dropped = std::filesystem::exists(marker + ".second");
    const bool kept = !std::filesystem::exists(marker + ".first");
    kx_core_ns::ReleaseCurrencyTable();
    const bool released = std::filesystem::exists(marker + ".first");
    auto third = made(".at-exit");
    instance = third.get();
    const bool renewed = &kx_core_ns::GetCurrencyTable(std::move(third)) == instance;
    // _Exit skips static destructors, so a failed check ends the child at once. Status 1 stands
    // for a failed ownership check and 2 for a reader thread that never got going.
    if (!(same && dropped && kept && released && renewed)) std::_Exit(1);
    std::atomic<int> reads{0};
    // The thread loops for ever and is detached, so it is still reading the table while the exit
    // below runs.
    std::thread([&reads] {
      for (;;) {
        double rate = 0;
        (void)kx_core_ns::GetCurrencyTable().GetRate("USD", "USD", rate);
        reads.fetch_add(1);
      }
    }).detach();
    // Waits for one finished read. Otherwise the exit could come before the thread first used the
    // table, and the test would prove nothing.
    if (!kx_test::WaitUntil([&] { return reads.load() > 0; })) std::_Exit(2);
    // Unlike _Exit, this runs static destructors and exit handlers, the stage at which a table
    // with static lifetime would be destroyed under the reader.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED comes first because the exit status has a meaning only after a normal exit; a child
  // killed by a signal fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(marker + ".at-exit"));
}

TEST_F(CurrencyTable, RatesAreHeldTimesTenThousandAndMissingCurrenciesRefused) {
  CCurrencyTable table;
  EXPECT_TRUE(table.AddCurrency("USD"));
  EXPECT_TRUE(table.AddCurrency("EUR"));
  EXPECT_FALSE(table.AddCurrency("USD"));
  // Adding EUR as the second currency fills its row with both targets: 10000 to itself and 0,
  // meaning no rate yet, to USD.
  EXPECT_EQ(table.m_mapRows["EUR"], (CCurrencyTable::Row{{"EUR", 10000}, {"USD", 0}}));
  EXPECT_TRUE(table.SetRate("USD", "EUR", 0.12345));
  // 0.12345 times 10000 is 1234.5, which is stored as 1234 and so reads back as 0.1234 below.
  EXPECT_EQ(table.m_mapRows["USD"]["EUR"], 1234);  // floored
  double rate = -1;
  EXPECT_TRUE(table.GetRate("USD", "EUR", rate));
  EXPECT_DOUBLE_EQ(rate, 0.1234);
  // An unknown currency is refused as target and as source, and SetRate does not add it.
  EXPECT_FALSE(table.SetRate("USD", "GBP", 1));
  EXPECT_FALSE(table.SetRate("GBP", "USD", 1));
  EXPECT_FALSE(table.GetRate("GBP", "USD", rate));
  // The variable still held 0.1234 from the successful call, so a failed GetRate must itself have
  // set it to 0.
  EXPECT_EQ(rate, 0);
}

TEST_F(CurrencyTable, FreshDataDirectoryGetsTheTwentyDefaultsWrittenToTheFile) {
  CCurrencyTable table;
  EXPECT_TRUE(table.Load());
  EXPECT_EQ(logged(10000841), (std::vector<std::string>{"Creating currency table from defaults"}));
  EXPECT_EQ(table.m_iUpdCnt, 1);
  EXPECT_EQ(table.m_sPrimary, "USD");
  // Twenty rows of twenty targets: 10000 on the diagonal and 0 elsewhere.
  ASSERT_EQ(table.m_mapRows.size(), 20u);
  for (const auto& [from, row] : table.m_mapRows) {
    ASSERT_EQ(row.size(), 20u) << from;
    for (const auto& [to, rate] : row) EXPECT_EQ(rate, from == to ? 10000 : 0) << from << to;
  }
  EXPECT_TRUE(Exists("CurrencyTbl.dat"));

  // The next start reads the file.
  CCurrencyTable next;
  EXPECT_TRUE(next.Load());
  // Still the one line from the first table, which shows that the second load took its rates from
  // the file and did not create the defaults again.
  EXPECT_EQ(logged(10000841).size(), 1u);
  EXPECT_EQ(next.m_mapRows, table.m_mapRows);
  // The name came in with the file, where the first table's save had put this module's name.
  EXPECT_EQ(next.m_sSenderName, "velmserv");
}

TEST_F(CurrencyTable, WithoutDataDirectoryTheDefaultsStayInMemory) {
  environment.datfileDir.clear();
  CCurrencyTable table;
  // False although the table is filled: the result does not say whether the table can be used, so
  // a caller must not take it for an empty one.
  EXPECT_FALSE(table.Load());
  EXPECT_EQ(table.m_mapRows.size(), 20u);
  EXPECT_FALSE(table.Save());
}

TEST_F(CurrencyTable, OlderTextFileIsConvertedWithItsExactRatesThenRemoved) {
  // Header: ignored, count 12, ignored, primary EUR (2); then from, to, rate x 10000. Reading
  // ends at the first line that is not three integers; unknown codes are passed over.
  kx_test::WriteText(File("KXCurrencyTbl.dat"),
                     "7 12 0 2\n0 2 9000\n2 0 11111\n0 3 3\n0 99 5\n3 3 10000\nx y z\n0 4 7\n");
  CCurrencyTable table;
  EXPECT_TRUE(table.Load());
  EXPECT_EQ(logged(10000842),
            (std::vector<std::string>{"Converting currency table from 6x to 7x"}));
  // A converted file counts as a successful load, so the defaults are not created on top of it.
  EXPECT_TRUE(logged(10000841).empty());
  EXPECT_EQ(table.m_iUpdCnt, 12);
  EXPECT_EQ(table.m_sPrimary, "EUR");
  // CHF is there because code 3 occurs in the file. Code 99 adds nothing, and the currency of code
  // 4 is missing because its line follows the one that ended the reading.
  EXPECT_EQ(Names(table), (std::vector<std::string>{"CHF", "EUR", "USD"}));
  EXPECT_EQ(table.m_mapRows["USD"]["EUR"], 9000);
  EXPECT_EQ(table.m_mapRows["EUR"]["USD"], 11111);
  EXPECT_EQ(table.m_mapRows["USD"]["CHF"], 3);  // 3 / 10000 * 10000 floored would give 2
  EXPECT_EQ(table.m_mapRows["CHF"]["USD"], 0);
  EXPECT_FALSE(Exists("KXCurrencyTbl.dat"));

  // The old file is gone by now, so this load can succeed with the same rates only if the
  // conversion also wrote the new file.
  CCurrencyTable saved;
  EXPECT_TRUE(saved.Load());
  EXPECT_EQ(saved.m_mapRows, table.m_mapRows);
  EXPECT_EQ(saved.m_iUpdCnt, 12);
}

TEST_F(CurrencyTable, FileAndMessagingFormAreTheGoldenBytesAndLeaveNoAttachments) {
  CCurrencyTable table = TwoCurrencies(5);
  // A foreign name is set first to show that saving replaces it with this module's own name and
  // address.
  table.m_sSenderName = "elsewhere";
  ASSERT_TRUE(table.Save());
  const Bytes golden = TwoCurrencyBytes("velmserv", kLocalAddress, 5);
  EXPECT_EQ(Hex(FileBytes(File("CurrencyTbl.dat"))), Hex(golden));
  EXPECT_EQ(table.m_sSenderName, "velmserv");
  EXPECT_EQ(table.m_iSenderAddress, kLocalAddress);
  // Name and address are written as attachments, which must be taken off again after each write.
  // Left in place, they would still be there when the table is next written.
  EXPECT_EQ(table.AttachmentCount(), 0u);
  // The messaging form has the same bytes as the file, so a change to the encoding affects both
  // stored tables and peers.
  EXPECT_EQ(Hex(Named(table)), Hex(golden));
  EXPECT_EQ(table.AttachmentCount(), 0u);
}

TEST_F(CurrencyTable, ReadingKeepsTheSendersNameAndAddressUntilTheNextWrite) {
  const uint32_t peer = htonl(0x0A000009);
  CCurrencyTable received;
  // The update count 8 and the peer's address differ from the local values, so a value filled in
  // locally would show up.
  ReadNamed(received, TwoCurrencyBytes("peerserv", peer, 8));
  EXPECT_EQ(received.m_sSenderName, "peerserv");
  EXPECT_EQ(received.m_iSenderAddress, peer);
  EXPECT_EQ(received.m_iUpdCnt, 8);
  EXPECT_EQ(received.AttachmentCount(), 0u);
  double rate = 0;
  EXPECT_TRUE(received.GetRate("USD", "EUR", rate));
  EXPECT_DOUBLE_EQ(rate, 0.9);

  // A table without the attachments keeps the sender it had, or comes from "Unknown".
  const Bytes bare = Cat({NamedHeader(289), {0x00}, Le32(3), Chars(""), {0x00}});
  // Read into the same object on purpose: count, primary and rows are replaced, while the sender
  // stays as the previous read left it.
  ReadNamed(received, bare);
  EXPECT_EQ(received.m_sSenderName, "peerserv");
  EXPECT_EQ(received.m_iSenderAddress, peer);
  EXPECT_EQ(received.m_iUpdCnt, 3);
  CCurrencyTable anonymous;
  ReadNamed(anonymous, bare);
  EXPECT_EQ(anonymous.m_sSenderName, "Unknown");
  EXPECT_TRUE(anonymous.m_mapRows.empty());

  // Saving a received table makes this process its sender, so the peer's name and address are lost
  // from the object here.
  ASSERT_TRUE(received.Save());
  EXPECT_EQ(received.m_sSenderName, "velmserv");
  EXPECT_EQ(received.m_iSenderAddress, kLocalAddress);
}

TEST_F(CurrencyTable, ShortOrOversizedDataIsRefused) {
  const Bytes whole = TwoCurrencyBytes("peerserv", 1, 8);
  CCurrencyTable table;
  // One byte short, so the last rate has only three of its four bytes and the read must throw.
  EXPECT_THROW(ReadNamed(table, Bytes(whole.begin(), whole.end() - 1)),
               kx_stream_ns::StreamUnderflow);
  // A row count no data could hold.
  const Bytes huge = Cat({NamedHeader(289), {0x00}, Le32(3), Chars(""), {0xFF, 0xFF, 0xFF, 0x7F}});
  // The count is 0x7FFFFFFF in little-endian order, with no row behind it. Reading must end in the
  // same underflow error as a short table.
  EXPECT_THROW(ReadNamed(table, huge), kx_stream_ns::StreamUnderflow);
}

TEST_F(CurrencyTable, FileThatDoesNotDecodeIsMovedAsideAndTheDefaultsServe) {
  const Bytes whole = TwoCurrencyBytes("velmserv", kLocalAddress, 5);
  // One content fails from its first bytes; the other begins as a valid table and breaks off
  // inside the last rate. The second pass also finds the first pass's .bad file in place and must
  // replace it.
  for (const std::string& content :
       {std::string("garbage"), std::string(whole.begin(), whole.end() - 3)}) {
    SCOPED_TRACE(content.size());
    kx_test::WriteText(File("CurrencyTbl.dat"), content);
    // A new collector for each pass, so the expected count of one does not include the line of the
    // pass before.
    LoggedLines since;
    CCurrencyTable table;
    EXPECT_FALSE(table.Load());
    EXPECT_EQ(since(10000836).size(), 1u);
    EXPECT_EQ(table.m_mapRows.size(), 20u);
    EXPECT_EQ(table.m_iUpdCnt, 1);
    EXPECT_EQ(table.m_sPrimary, "USD");
    // The defaults are used in memory but not written under the old name, so the next start finds
    // no file there.
    EXPECT_FALSE(Exists("CurrencyTbl.dat"));
    EXPECT_EQ(kx_test::ReadText(File("CurrencyTbl.dat.bad")), content);
  }
}

// A table too large for its file is not written: the file keeps the last table.
TEST_F(CurrencyTable, ATableLargerThanItsFileMayHoldIsNotWritten) {
  CCurrencyTable table = TwoCurrencies(3);
  ASSERT_TRUE(table.Save());
  const Bytes saved = FileBytes(File("CurrencyTbl.dat"));
  // The size grows with the square of the currencies: 402 rows of 402 targets are 161604 rates,
  // more than 640000 bytes at four bytes each.
  for (int i = 0; i < 400; ++i) table.AddCurrency("C" + std::to_string(i));
  LoggedLines since;
  EXPECT_FALSE(table.Save());
  EXPECT_EQ(since(10000836).size(), 1u);
  // Comparing the bytes shows that the refusal comes before the file is touched, not halfway
  // through writing.
  EXPECT_EQ(FileBytes(File("CurrencyTbl.dat")), saved);
}

TEST_F(CurrencyTable, ReceivedTableReplacesTheLocalOneOnlyWithAHigherCount) {
  CCurrencyTable local = TwoCurrencies(5);
  // GBP marks the incoming table, so a replacement shows in the row count. With a local count of
  // 5, the incoming counts 5 and 4 are refused and 6 is accepted.
  CCurrencyTable same = TwoCurrencies(5);
  same.AddCurrency("GBP");
  EXPECT_FALSE(local.ApplyReceived(same));
  same.m_iUpdCnt = 4;
  EXPECT_FALSE(local.ApplyReceived(same));
  EXPECT_EQ(local.m_mapRows.size(), 2u);
  // Neither refused table caused a write; the first file appears with the accepted one.
  EXPECT_FALSE(Exists("CurrencyTbl.dat"));

  same.m_iUpdCnt = 6;
  same.m_sSenderName = "peerserv";
  EXPECT_TRUE(local.ApplyReceived(same));
  EXPECT_EQ(Names(local), (std::vector<std::string>{"EUR", "GBP", "USD"}));
  EXPECT_EQ(local.m_iUpdCnt, 6);
  // A fresh load shows that ApplyReceived also saved what it took over, so the table survives a
  // restart.
  CCurrencyTable saved;
  ASSERT_TRUE(saved.Load());
  EXPECT_EQ(saved.m_mapRows, local.m_mapRows);
}

// Flushes the log and returns the text of the first file whose name begins with the audit prefix,
// or an empty string when there is none yet. Callers poll it, since an entry need not be in the
// file at once. The file also holds entries of earlier tests, so search for text that belongs to
// the test.
std::string AuditText() {
  kx_core_ns::GetCurrencyAuditLog().Flush(true);
  for (const auto& entry : std::filesystem::directory_iterator(TestEnvironment::LogDir().Path()))
    if (entry.path().filename().string().rfind("currency_audit", 0) == 0)
      return kx_test::ReadText(entry.path());
  return "";
}

TEST_F(CurrencyTable, AuditLogShowsEveryWriteAndReadWithTheRatesAboveZero) {
  CCurrencyTable table;
  table.AddCurrency("JPY");
  table.AddCurrency("KRW");
  // An unusual count, so the version in the expected line below can be told from other entries in
  // the shared log.
  table.m_iUpdCnt = 41;
  ASSERT_TRUE(table.Save());
  // Two currencies have four pairs, but the two cross rates are 0 and are left out, so the
  // diagonal pairs remain.
  const std::string sending =
      "\r\nSending currency table. See VelmServ log for destination\r\n"
      "JPY->JPY:1.000000  KRW->KRW:1.000000  ";
  EXPECT_TRUE(kx_test::WaitUntil([&] { return AuditText().find(sending) != std::string::npos; }))
      << AuditText();

  CCurrencyTable read;
  ASSERT_TRUE(read.Load());
  // Name, address and version come from the file just read. The address is the local one because
  // this process wrote the file.
  const std::string receiving =
      "\r\nReceived currency table from velmserv at 10.0.0.5 with version 41\r\n"
      "JPY->JPY:1.000000  KRW->KRW:1.000000  ";
  EXPECT_TRUE(kx_test::WaitUntil([&] { return AuditText().find(receiving) != std::string::npos; }))
      << AuditText();

  // Ten pairs to a line.
  CCurrencyTable wide;
  // Eleven currencies give eleven pairs above zero. In sorted order B1 is the tenth, so the line
  // break must fall between B1 and B2.
  for (const char* name : {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "B1", "B2"})
    wide.AddCurrency(name);
  wide.m_iUpdCnt = 42;
  ASSERT_TRUE(wide.Save());
  const std::string tenth = "A9->A9:1.000000  B1->B1:1.000000  \r\nB2->B2:1.000000  ";
  EXPECT_TRUE(kx_test::WaitUntil([&] { return AuditText().find(tenth) != std::string::npos; }))
      << AuditText();
}

TEST_F(CurrencyTable, AnAuditLogThatCouldNotStartIsStartedByTheNextTable) {
  // Each case takes away one thing the log needs, the environment name or the log directory, and
  // names the message expected for it.
  struct Case {
    const char* environmentName;
    bool withLogDirectory;
    unsigned id;
  } cases[] = {{"", true, 10000837}, {"TEST", false, 10000838}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    environment.environmentName = c.environmentName;
    environment.logfileDir =
        c.withLogDirectory ? TestEnvironment::LogDir().Path().string() + "/" : "";
    // The collector spans both cases, so the check is for one more line than before and not for a
    // fixed total.
    const size_t before = logged(c.id).size();
    CCurrencyTable table;
    EXPECT_EQ(logged(c.id).size(), before + 1);
    // A failed start must leave the logger in this state, since that is what lets a later table
    // try again.
    EXPECT_EQ(kx_core_ns::GetCurrencyAuditLog().GetState(), kx_log::Logger::kNotStarted);
  }
  environment.environmentName = "TEST";
  environment.logfileDir = TestEnvironment::LogDir().Path().string() + "/";
  // Constructing the table is enough to start the log; the state is checked before anything is
  // saved.
  CCurrencyTable table;
  EXPECT_NE(kx_core_ns::GetCurrencyAuditLog().GetState(), kx_log::Logger::kNotStarted);
  table.AddCurrency("JPY");
  ASSERT_TRUE(table.Save());
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return AuditText().find("Sending currency table. See VelmServ log for destination") !=
           std::string::npos;
  })) << AuditText();
}

}  // namespace
}  // namespace kx_trading_test
