/*
 * Exercises reading and writing of product table files against real files in a temporary
 * directory. A typical test writes a file as text, reads it into the process-wide tables, and then
 * checks the table, the file left on disk and the lines logged under one identifier. Round trips
 * compare the table's checksum before PTClearTables() with the one after reading the file again.
 * The refusal tests first load a good table, because a refused read or write has to leave the
 * earlier state alone. Two tests put a FIFO in the way and guard against a call that never
 * returns, one with a thread and one with a child process.
 */
#include "products/product_table_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/exchange_ids.h"
#include "products/product_table.h"
#include "products/test/logged_lines.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kx_core_ns {
namespace {

// The file texts spell this number out in ExchangeLine(), and the expected log lines end in "[7]",
// so a new value has to be changed there too.
constexpr int32_t kExch = 7;

class ProductTableFileTest : public ::testing::Test {
 protected:
  // The tables outlive a test, so they are cleared here as well as in TearDown(). The directory
  // needs its trailing slash because the file name is appended to it as it stands, and it must be
  // set before m_file is asked for.
  void SetUp() override {
    AddExchangeId(0);
    AddExchangeId(kExch);
    PTClearTables();
    PTSetFileDirectory(m_dir.Path().string() + "/");
    m_file = PTGetProdTableFileName(kExch, "TEST");
  }
  void TearDown() override { PTClearTables(); }
  // The count is the number of product lines that follow, good or bad; a file with more or fewer
  // lines is refused as a whole.
  std::string ExchangeLine(int count) {
    return "7 " + std::string(GetExchangeName(kExch)) + "; " + std::to_string(count) + "\r\n";
  }

  kx_test::TempDir m_dir;
  std::string m_file;
};

TEST_F(ProductTableFileTest, FileNames) {
  EXPECT_EQ(m_file, m_dir.Path().string() + "/KXProdTbl_" + GetExchangeName(kExch) + "_TEST.dat");
  // Exchange -1 is the master table and has a fixed name. An unregistered number such as 31999
  // gets an empty name, and reading it fails with 0.
  EXPECT_EQ(PTGetProdTableFileName(-1, "TEST"),
            m_dir.Path().string() + "/KXProdTbl_Master_TEST.dat");
  EXPECT_EQ(PTGetProdTableTempFileName(kExch, "TEST"), m_file + "_tmp");
  EXPECT_EQ(PTGetProdTableFileName(31999, "TEST"), "");
  EXPECT_EQ(PTReadProdTableFile(31999, "TEST"), 0);
}

TEST_F(ProductTableFileTest, VersionTwoIsConvertedAndRewritten) {
  // The head holds version 2, update counter 5, field mask 3 and one tick table of two bands. A
  // version-2 product line has nine numbers where version 3 has ten: the precision is missing and
  // is worked out from the display type, the seventh number. ZB has 15 there and BAD has 60, which
  // is out of range, yet BAD is kept as a product.
  kx_test::WriteText(m_file,
                     "2\r\n5\r\n3\r\n1\r\nT1; 2\r\n100 1\r\n200 2\r\n" + ExchangeLine(3) +
                         "FGBL; 1 10 1000 2 1 1 1 1 100 EUR; T1; Bund; German|Bund|future;\r\n"
                         "ZB; 2 0 5 0 1 1 15 1 32 USD; None; ZB; T-Bond;\r\n"
                         "BAD; 3 0 1 0 1 0 60 1 1 USD; None; X; Y;\r\n");
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  EXPECT_EQ(PTGetUpdateCounter(kExch), 5);
  EXPECT_EQ(PTGetFieldMask(kExch), 3);
  EXPECT_EQ(PTGetProductCount(kExch), 3);
  ProductTable* t = _GetProductTable(kExch, PT_GET_TABLE);
  EXPECT_EQ(t->fileBacked, 1);
  // Products are kept by type and then by name. The name is looked up with count() first, since
  // operator[] would insert an empty product and hide a missing one.
  ProductEntry* e = t->products[1].count("FGBL") ? &t->products[1]["FGBL"] : nullptr;
  ASSERT_NE(e, nullptr);
  // The file writes blanks in a text as "|", so that the line can be split at blanks; reading
  // turns them back.
  EXPECT_STREQ(e->record.description, "German Bund future");
  EXPECT_STREQ(e->record.tickTable, "T1");
  // A product loaded from the file does not count as modified, even when the file was converted.
  EXPECT_EQ(e->modified, 0);

  // Precision from the display type's denominator; out of range keeps the one before.
  const std::string golden = kx_test::ReadText(std::filesystem::path(KX_PRODUCTS_TEST_DATA) /
                                               "prod_table_version2_converted.dat");
  EXPECT_EQ(kx_test::ReadText(m_file), golden);

  // Reading the version-3 file back gives the same table and leaves the file as it is.
  const int32_t checksum = PTGetChecksum(kExch);
  // Without the clear the second read would start from the table already in memory, and an equal
  // checksum would prove nothing.
  PTClearTables();
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  EXPECT_EQ(PTGetChecksum(kExch), checksum);
  EXPECT_EQ(kx_test::ReadText(m_file), golden);
}

TEST_F(ProductTableFileTest, BadLinesAreDroppedByACleanupRewrite) {
  // The first name has 16 characters, one more than a name may have, and the second line has no
  // fields at all. Both still count towards the 3 announced, so the file is accepted, and the
  // rewrite lowers the count to 1.
  kx_test::WriteText(m_file, "3\r\n1\r\n0\r\n0\r\n" + ExchangeLine(3) +
                                 "ABCDEFGHIJKLMNOP; 1 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n"
                                 "garbage\r\n"
                                 "OK; 1 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n");
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  EXPECT_EQ(PTGetProductCount(kExch), 1);
  EXPECT_EQ(kx_test::ReadText(m_file), "3\r\n1\r\n0\r\n0\r\n" + ExchangeLine(1) +
                                           "OK; 1 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n");
}

// The master table's number is no exchange id: its products are still read, kept and written.
TEST_F(ProductTableFileTest, MasterTableKeepsAndWritesItsProducts) {
  const std::string master = PTGetProdTableFileName(kPTMasterExchange, "TEST");
  const std::string head = "3\r\n1\r\n0\r\n0\r\n";
  const std::string a = "A; 1 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n";
  const std::string b = "B; 2 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n";
  kx_test::WriteText(master, head + "-1 Master; 2\r\n" + a + b);
  ASSERT_EQ(PTReadProdTableFile(kPTMasterExchange, "TEST"), 1);
  EXPECT_EQ(PTGetProductCount(kPTMasterExchange), 2);
  // A rewrite would show here: the writer leaves the name after -1 empty, as the last check of
  // this test has it, so "Master" survives only while the file is untouched.
  EXPECT_EQ(kx_test::ReadText(master), head + "-1 Master; 2\r\n" + a + b);  // no cleanup

  // A product of a served exchange joins the master table and is written with the others.
  ProductTable* t = _GetProductTable(kPTMasterExchange, PT_GET_TABLE);
  // The copy keeps the prices and texts of A, so only the name and the type differ in the line
  // expected below.
  ProductRecord c = t->products[1]["A"].record;
  c.id.srs_exch_id = kExch;
  c.id.prod_type = 3;
  std::snprintf(c.id.prod_chr, sizeof c.id.prod_chr, "C");
  // The product belongs to exchange 7 but is added to the table of -1. Its line in the file does
  // not name its own exchange.
  ASSERT_EQ(PTAddProduct(t, c), 1);
  ASSERT_EQ(PTWriteProdTableFile(kPTMasterExchange, "TEST"), 1);
  EXPECT_EQ(kx_test::ReadText(master),
            head + "-1 ; 3\r\n" + a + b + "C; 3 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n");
}

// A refused file is logged with its reason and leaves the table as it was: counter, mask, tick
// tables and products.
TEST_F(ProductTableFileTest, RefusedFilesLeaveTheTableAsItWas) {
  // Counter 4 and mask 2 appear in none of the refused files below, so a value taken over from one
  // of them would be noticed.
  const std::string good = "3\r\n4\r\n2\r\n1\r\nT1; 1\r\n100 1\r\n" + ExchangeLine(1) +
                           "OK; 1 0 1 0 0 1 0 0 1 1 USD; T1; A; B;\r\n";
  const std::string product = "P; 1 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n";
  const std::string name = m_file;
  struct Case {
    const char* what;
    std::string text;
    unsigned id;
    std::string logged;
  } cases[] = {
      {"LF-only line ends", "3\n1\n0\n0\n7 X; 0\n", 10001108,
       "Unexpected end of product file " + name + " of length 15 on line 1 after reading 0 bytes"},
      {"wrong version", "4\r\n1\r\n0\r\n0\r\n", 10001113,
       "Wrong or no version in product table " + name + "; got 4 expected 2 or 3"},
      {"bad update counter", "3\r\nx\r\n", 10001114,
       "Error while reading update counter in product table " + name},
      {"bad field mask", "3\r\n1\r\nx\r\n", 10001115,
       "Error while reading field mask in product table " + name},
      {"bad tick table count", "3\r\n1\r\n0\r\nx\r\n", 10001116,
       "Error while reading tick table count in product table " + name},
      {"bad tick table name line", "3\r\n1\r\n0\r\n1\r\nT1;\r\n", 10001117,
       "Error while reading tick table name in product table " + name},
      {"bad tick table entry", "3\r\n1\r\n0\r\n1\r\nT1; 2\r\n1 1\r\nx\r\n", 10001118,
       "Error while reading tick table entry 1 in product table " + name},
      {"truncated tick table", "3\r\n1\r\n0\r\n1\r\nT1; 3\r\n1 1\r\n", 10001108,
       "Unexpected end of product file " + name + " of length 24 on line 6 after reading 19 bytes"},
      {"bad exchange line", "3\r\n1\r\n0\r\n0\r\nx\r\n", 10001119,
       "Error while reading exchange line in product table " + name},
      // The exchange line's product count does not match the lines that follow it.
      {"cut short", "3\r\n9\r\n0\r\n0\r\n" + ExchangeLine(3) + product + product, 10001108,
       "Unexpected end of product file " + name +
           " of length 107 on line 7 after reading 66 bytes"},
      {"a line more", "3\r\n9\r\n0\r\n0\r\n" + ExchangeLine(1) + product + product, 10001119,
       "Product table " + name + " holds 2 product lines where its exchange line announces 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The good file is loaded again for each case, so that one case cannot lean on what another
    // left behind.
    kx_test::WriteText(m_file, good);
    ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
    const int32_t checksum = PTGetChecksum(kExch);
    kx_test::WriteText(m_file, c.text);
    // Made after the good read, so that only lines of the refused read are compared.
    const kx_products_test::LoggedLines logged;
    EXPECT_EQ(PTReadProdTableFile(kExch, "TEST"), 0);
    EXPECT_EQ(logged(c.id), std::vector<std::string>{c.logged});
    // The checksum stands for products and tick tables; counter and mask are compared on their own
    // below.
    EXPECT_EQ(PTGetChecksum(kExch), checksum);
    EXPECT_EQ(PTGetProductCount(kExch), 1);
    EXPECT_EQ(PTGetUpdateCounter(kExch), 4);
    EXPECT_EQ(PTGetFieldMask(kExch), 2);
  }
  // With the file gone the open itself fails, which has its own identifier and names the exchange
  // at the end.
  std::remove(m_file.c_str());
  const kx_products_test::LoggedLines logged;
  EXPECT_EQ(PTReadProdTableFile(kExch, "TEST"), 0);
  EXPECT_EQ(logged(10001110),
            std::vector<std::string>{"Could not open product table " + name + " for reading [7]"});
}

// Names with blanks and texts with ";" never reach the file, so a table reads back as written.
TEST_F(ProductTableFileTest, TextsThatWouldSplitTheirLineNeverReachTheFile) {
  TickTable spaced;
  std::strcpy(spaced.szName, "A B");
  spaced.iNumEntries = 1;
  EXPECT_EQ(PTAddTickTable(kExch, spaced, true), 0);
  // The tick table was refused, so the table is created here for the products that follow.
  ProductTable* t = _GetProductTable(kExch, PT_CREATE_TABLE);
  ProductRecord r;
  r.id.srs_exch_id = kExch;
  r.id.prod_type = 1;
  // A blank in the product name is allowed; the first refusal comes from the tick table name "A
  // B". The faults are then mended one at a time, so the second refusal can only come from the ";"
  // in the description.
  std::strcpy(r.id.prod_chr, "P Q");
  std::strcpy(r.tickTable, "A B");
  std::strcpy(r.alias, "old alias");
  EXPECT_EQ(PTAddProduct(t, r), 0);
  std::strcpy(r.tickTable, "None");
  std::strcpy(r.description, "cut;here");
  EXPECT_EQ(PTAddProduct(t, r), 0);
  std::strcpy(r.description, "whole text");
  ASSERT_EQ(PTAddProduct(t, r), 1);
  ASSERT_EQ(PTWriteProdTableFile(kExch, "TEST"), 1);
  const int32_t checksum = PTGetChecksum(kExch);
  PTClearTables();
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  EXPECT_EQ(PTGetChecksum(kExch), checksum);
  // The name and both texts come back with their blanks, which shows that they did not split the
  // line.
  const ProductEntry& e = _GetProductTable(kExch, PT_GET_TABLE)->products[1]["P Q"];
  EXPECT_STREQ(e.record.alias, "old alias");
  EXPECT_STREQ(e.record.description, "whole text");
}

// A file larger than a table may be is refused from its size, without reading it.
TEST_F(ProductTableFileTest, AFileLargerThanATableMayBeIsRefused) {
  kx_test::WriteText(m_file, "3\r\n1\r\n0\r\n0\r\n" + ExchangeLine(0));
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  // 64 << 20 is 67108864, the largest size accepted, and one byte more is the smallest refused.
  // Growing the file by truncate() leaves a hole, so the test does not write 64 MiB.
  ASSERT_EQ(::truncate(m_file.c_str(), (off_t{64} << 20) + 1), 0);  // sparse
  const kx_products_test::LoggedLines logged;
  EXPECT_EQ(PTReadProdTableFile(kExch, "TEST"), 0);
  EXPECT_EQ(logged(10001111), std::vector<std::string>{"Product table " + m_file +
                                                       " of 67108865 bytes is larger than the "
                                                       "67108864 bytes a table file may hold [7]"});
}

// A table whose file would pass what the reader takes is not written (as the reader would refuse
// it at the next start): the file keeps the last table and nothing is left beside it.
TEST_F(ProductTableFileTest, ATableLargerThanItsFileMayHoldIsNotWritten) {
  kx_test::WriteText(m_file, "3\r\n1\r\n0\r\n0\r\n" + ExchangeLine(0));
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  const std::string saved = kx_test::ReadText(m_file);
  // 510 bytes a table in the file ("WIDE; 20" and 20 lines of two INT_MIN), so 140,000 tables
  // pass the 64 MiB.
  MarkedTickTable wide;
  std::strcpy(wide.table.szName, "WIDE");
  wide.table.iNumEntries = TickTable::kMaxBands;
  for (Tick& band : wide.table.pTickItem) band.iPrice = band.iTicks = INT32_MIN;
  // Set directly, because PTAddTickTable() refuses a table with all 20 bands in use and would not
  // take the same name twice. At 510 bytes each the 140,000 tables need 71,400,000 bytes.
  _GetProductTable(kExch, PT_GET_TABLE)->tickTables.assign(140000, wide);
  const kx_products_test::LoggedLines logged;
  EXPECT_EQ(PTWriteProdTableFile(kExch, "TEST"), 0);
  EXPECT_EQ(logged(10001180),
            std::vector<std::string>{"Product table " + m_file +
                                     " not written: more than the 67108864 bytes a table file "
                                     "may hold [7]"});
  EXPECT_TRUE(kx_test::ReadText(m_file) == saved);  // not printed: it may be 64 MiB
  // One entry in the directory means the product file alone: no half-written temporary file is
  // left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
  PTClearTables();
}

// A FIFO in the file's place is refused at once rather than waited on under the module lock.
TEST_F(ProductTableFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
  const kx_products_test::LoggedLines logged;
  // Opening a FIFO for reading normally waits until a writer opens it. The read therefore runs in
  // its own thread, and the test watches this flag with a time limit. The plain int result is
  // looked at only after join().
  std::atomic<bool> done{false};
  int result = -1;
  std::thread read([&] {
    result = PTReadProdTableFile(kExch, "TEST");
    done = true;
  });
  const bool blocked = !kx_test::WaitUntil([&] { return done.load(); });
  while (!done) {  // a blocked read is let go by a writer opening and closing the FIFO
    // With O_NONBLOCK this open fails at once while nobody has the FIFO open for reading, so it is
    // tried again every 5 ms until the read has returned.
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The join comes before the assertion, because a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  read.join();
  ASSERT_FALSE(blocked) << "the read waited for a writer of the FIFO";
  EXPECT_EQ(result, 0);
  const std::vector<std::string> lines = logged(10001111);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 compares the beginning only; the file mode that follows is left open.
  EXPECT_EQ(lines[0].rfind("Could not read product table; name='" + m_file + "' size=0 mode=", 0),
            0u);
}

// A negative display type in a version-2 file takes the denominator lookup's 1.
TEST_F(ProductTableFileTest, VersionTwoNegativeDisplayTypeTakesPrecisionOne) {
  // The seventh number, -3, is the display type.
  kx_test::WriteText(m_file, "2\r\n1\r\n0\r\n0\r\n" + ExchangeLine(1) +
                                 "N; 1 0 1 0 1 0 -3 1 1 USD; None; A; B;\r\n");
  const kx_products_test::LoggedLines logged;
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  EXPECT_TRUE(logged(10001120).empty());
  EXPECT_EQ(_GetProductTable(kExch, PT_GET_TABLE)->products[1]["N"].record.precision, 1);
}

TEST_F(ProductTableFileTest, ReadOnlyFileIsMadeWritableAndLongTablesSpanTheBuffer) {
  ProductTable* t = _GetProductTable(kExch, PT_CREATE_TABLE);
  // 200 products with 120-digit descriptions make a file of more than 24,000 bytes. The names P000
  // to P199 are distinct, and the types run through 1, 2 and 3.
  for (int i = 0; i < 200; ++i) {
    ProductRecord r;
    r.id.srs_exch_id = kExch;
    r.id.prod_type = 1 + i % 3;
    std::snprintf(r.id.prod_chr, sizeof r.id.prod_chr, "P%03d", i);
    std::snprintf(r.description, sizeof r.description, "%0120d", i);
    std::snprintf(r.tickTable, sizeof r.tickTable, "None");
    ASSERT_EQ(PTAddProduct(t, r), 1);
  }
  kx_test::WriteText(m_file, "old");
  // Write permission is taken away, so the writer has to restore it and says so once.
  ASSERT_EQ(::chmod(m_file.c_str(), 0444), 0);
  const kx_products_test::LoggedLines logged;
  ASSERT_EQ(PTWriteProdTableFile(kExch, "TEST"), 1);
  EXPECT_EQ(logged(10001171), std::vector<std::string>{"Product table file is now writable [7]"});
  ASSERT_EQ(PTWriteProdTableFile(kExch, "TEST"), 1);  // writable now: nothing to say
  // The same object still finds a single line after two writes, so the second write logged nothing
  // under this identifier.
  EXPECT_EQ(logged(10001171).size(), 1u);
  const int32_t checksum = PTGetChecksum(kExch);
  PTClearTables();
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  EXPECT_EQ(PTGetProductCount(kExch), 200);
  EXPECT_EQ(PTGetChecksum(kExch), checksum);
  EXPECT_EQ(PTWriteProdTableFile(99, "TEST"), 0);  // no table
}

// A FIFO left at the temporary file's name does not hold the writer: the table is written.
TEST_F(ProductTableFileTest, AFifoAtTheTemporaryNameDoesNotHoldTheWrite) {
  kx_test::WriteText(m_file, "3\r\n1\r\n0\r\n0\r\n" + ExchangeLine(1) +
                                 "OK; 1 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n");
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  const std::string written = kx_test::ReadText(m_file);
  // With the file removed, the comparison at the end can succeed only if the child wrote it anew.
  ASSERT_EQ(::unlink(m_file.c_str()), 0);
  ASSERT_EQ(::mkfifo((m_file + ".new").c_str(), 0600), 0);
  // A write stuck on the FIFO would hang the whole test program, so it runs in a child with a
  // limit of 20 seconds. Exit code 3 means that the write returned but failed.
  const auto end = kx_test::RunInChild(
      [] {
        if (PTWriteProdTableFile(kExch, "TEST") != 1) std::_Exit(3);
      },
      "", std::chrono::seconds(20));
  ASSERT_TRUE(end.m_finished) << "the write blocked on the FIFO";
  EXPECT_EQ(end.m_exitCode, 0);
  EXPECT_EQ(kx_test::ReadText(m_file), written);
  // The name is free again after the write: neither the FIFO nor a temporary file remains.
  EXPECT_FALSE(std::filesystem::exists(m_file + ".new"));
}

}  // namespace
}  // namespace kx_core_ns
