#include "products/product_table_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/exchange_ids.h"
#include "products/product_table.h"
#include "testsupport/temp_dir.h"

namespace kx_core_ns {
namespace {

constexpr int32_t kExch = 7;

class ProductTableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddExchangeId(0);
    AddExchangeId(kExch);
    PTClearTables();
    PTSetFileDirectory(m_dir.Path().string() + "/");
    m_file = PTGetProdTableFileName(kExch, "TEST");
  }
  void TearDown() override { PTClearTables(); }
  std::string ExchangeLine(int count) {
    return "7 " + std::string(GetExchangeName(kExch)) + "; " + std::to_string(count) + "\r\n";
  }

  kx_test::TempDir m_dir;
  std::string m_file;
};

TEST_F(ProductTableFileTest, FileNames) {
  EXPECT_EQ(m_file, m_dir.Path().string() + "/KXProdTbl_" + GetExchangeName(kExch) + "_TEST.dat");
  EXPECT_EQ(PTGetProdTableFileName(-1, "TEST"),
            m_dir.Path().string() + "/KXProdTbl_Master_TEST.dat");
  EXPECT_EQ(PTGetProdTableTempFileName(kExch, "TEST"), m_file + "_tmp");
  EXPECT_EQ(PTGetProdTableFileName(31999, "TEST"), "");
  EXPECT_EQ(PTReadProdTableFile(31999, "TEST"), 0);
}

TEST_F(ProductTableFileTest, VersionTwoIsConvertedAndRewritten) {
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
  ProductEntry* e = t->products[1].count("FGBL") ? &t->products[1]["FGBL"] : nullptr;
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->record.description, "German Bund future");
  EXPECT_STREQ(e->record.tickTable, "T1");
  EXPECT_EQ(e->modified, 0);

  // Precision from the display type's denominator; out of range keeps the one before.
  const std::string golden = kx_test::ReadText(std::filesystem::path(KX_PRODUCTS_TEST_DATA) /
                                               "prod_table_version2_converted.dat");
  EXPECT_EQ(kx_test::ReadText(m_file), golden);

  // Reading the version-3 file back gives the same table and leaves the file as it is.
  const int32_t checksum = PTGetChecksum(kExch);
  PTClearTables();
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  EXPECT_EQ(PTGetChecksum(kExch), checksum);
  EXPECT_EQ(kx_test::ReadText(m_file), golden);
}

TEST_F(ProductTableFileTest, BadLinesAreDroppedByACleanupRewrite) {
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
  EXPECT_EQ(kx_test::ReadText(master), head + "-1 Master; 2\r\n" + a + b);  // no cleanup

  // A product of a served exchange joins the master table and is written with the others.
  ProductTable* t = _GetProductTable(kPTMasterExchange, PT_GET_TABLE);
  ProductRecord c = t->products[1]["A"].record;
  c.id.srs_exch_id = kExch;
  c.id.prod_type = 3;
  std::snprintf(c.id.prod_chr, sizeof c.id.prod_chr, "C");
  ASSERT_EQ(PTAddProduct(t, c), 1);
  ASSERT_EQ(PTWriteProdTableFile(kPTMasterExchange, "TEST"), 1);
  EXPECT_EQ(kx_test::ReadText(master),
            head + "-1 Master; 3\r\n" + a + b + "C; 3 0 1 0 0 1 0 0 1 1 USD; None; A; B;\r\n");
}

TEST_F(ProductTableFileTest, RefusedFiles) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"LF-only line ends", "3\n1\n0\n0\n7 X; 0\n"},
      {"wrong version", "4\r\n1\r\n0\r\n0\r\n"},
      {"truncated tick table", "3\r\n1\r\n0\r\n1\r\nT1; 3\r\n1 1\r\n"},
      {"bad exchange line", "3\r\n1\r\n0\r\n0\r\nx\r\n"},
  };
  for (const auto& c : cases) {
    kx_test::WriteText(m_file, c.text);
    EXPECT_EQ(PTReadProdTableFile(kExch, "TEST"), 0) << c.what;
  }
  std::remove(m_file.c_str());
  EXPECT_EQ(PTReadProdTableFile(kExch, "TEST"), 0);
}

TEST_F(ProductTableFileTest, ReadOnlyFileIsMadeWritableAndLongTablesSpanTheBuffer) {
  ProductTable* t = _GetProductTable(kExch, PT_CREATE_TABLE);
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
  ASSERT_EQ(::chmod(m_file.c_str(), 0444), 0);
  ASSERT_EQ(PTWriteProdTableFile(kExch, "TEST"), 1);
  const int32_t checksum = PTGetChecksum(kExch);
  PTClearTables();
  ASSERT_EQ(PTReadProdTableFile(kExch, "TEST"), 1);
  EXPECT_EQ(PTGetProductCount(kExch), 200);
  EXPECT_EQ(PTGetChecksum(kExch), checksum);
  EXPECT_EQ(PTWriteProdTableFile(99, "TEST"), 0);  // no table
}

}  // namespace
}  // namespace kx_core_ns
