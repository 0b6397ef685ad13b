#include "products/product_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/exchange_ids.h"

namespace kx_core_ns {
namespace {

constexpr int32_t kExch = 7;

class ProductTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddExchangeId(0);
    AddExchangeId(kExch);
    PTClearTables();
  }
  void TearDown() override { PTClearTables(); }
};

ProductRecord Record(int32_t type, const char* name) {
  ProductRecord r;
  r.id.srs_exch_id = kExch;
  r.id.prod_type = type;
  std::snprintf(r.id.prod_chr, sizeof r.id.prod_chr, "%s", name);
  std::strcpy(r.tickTable, "None");
  r.baseTick.n = 1;
  r.baseTick.d = 4;
  return r;
}

TickTable Table(const char* name, int bands) {
  TickTable t;
  std::snprintf(t.szName, sizeof t.szName, "%s", name);
  t.iNumEntries = bands;
  for (int i = 0; i < bands && i < TickTable::kMaxBands; ++i) {
    t.pTickItem[i].iPrice = 100 * (i + 1);
    t.pTickItem[i].iTicks = i + 1;
  }
  return t;
}

TEST_F(ProductTableTest, ChecksumOfFixtureTables) {
  EXPECT_EQ(PTGetChecksum(kExch), 0);  // no table
  ProductTable* t = _GetProductTable(kExch, PT_CREATE_TABLE);
  EXPECT_EQ(PTGetChecksum(kExch), 0);  // empty table

  ProductRecord zero;
  zero.id.srs_exch_id = kExch;
  zero.id.prod_type = 3;
  std::strcpy(zero.id.prod_chr, "AB");
  zero.baseTick.d = 0;
  ASSERT_EQ(PTAddProduct(t, zero), 1);
  EXPECT_EQ(PTGetChecksum(kExch), kExch + 3 + 'A' + 'B');

  // A tick table adds its bands in use; texts add their characters as signed bytes.
  ASSERT_EQ(PTAddTickTable(kExch, Table("T1", 2), true), 1);
  ProductRecord r = Record(1, "X");
  r.margin = 10;
  r.roundLot = 100;
  r.pointValue = 5;
  r.fractional = 1;
  std::strcpy(r.currency, "\xE9");
  ASSERT_EQ(PTAddProduct(t, r), 1);
  const int32_t expected = kExch + 3 + 'A' + 'B' + (100 + 1 + 200 + 2) + kExch + 1 + 'X' + 100 +
                           10 + 5 + 1 + 4 + 1 + (-23) + ('N' + 'o' + 'n' + 'e');
  EXPECT_EQ(PTGetChecksum(kExch), expected);
  EXPECT_EQ(PTGetProductCount(kExch), 2);
}

TEST_F(ProductTableTest, CheckProductRefusesBadRecords) {
  struct Case {
    const char* what;
    void (*spoil)(ProductRecord&);
  } cases[] = {
      {"unknown exchange", [](ProductRecord& r) { r.id.srs_exch_id = 31999; }},
      {"type 0", [](ProductRecord& r) { r.id.prod_type = 0; }},
      {"16-char name", [](ProductRecord& r) { std::memset(r.id.prod_chr, 'n', 16); }},
      {"4-char currency", [](ProductRecord& r) { std::memcpy(r.currency, "EURO", 4); }},
      {"unterminated alias", [](ProductRecord& r) { std::memset(r.alias, 'a', 16); }},
      {"line end in description", [](ProductRecord& r) { std::strcpy(r.description, "a\r\nb"); }},
      {"control in name", [](ProductRecord& r) { std::strcpy(r.id.prod_chr, "A\tB"); }},
  };
  EXPECT_EQ(PTCheckProduct(nullptr, kExch, kPTMarkAdd), 0);
  const ProductRecord good = Record(1, "OK");
  EXPECT_EQ(PTCheckProduct(&good, kExch, kPTMarkAdd), 1);
  for (const auto& c : cases) {
    ProductRecord r = good;
    c.spoil(r);
    EXPECT_EQ(PTCheckProduct(&r, kExch, kPTMarkAdd), 0) << c.what;
    EXPECT_EQ(PTSetProduct(&r, true), 0) << c.what;
  }
  EXPECT_EQ(PTGetProductCount(kExch), 0);
}

TEST_F(ProductTableTest, ReplaceRoad) {
  ProductRecord r = Record(1, "FDAX");
  EXPECT_EQ(PTSetProduct(&r, false), 1);
  EXPECT_EQ(PTGetProductCount(kExch), 0);  // not added
  ASSERT_EQ(PTSetProduct(&r, true), 1);
  ProductTable* t = _GetProductTable(kExch, PT_GET_TABLE);
  ProductEntry* e = PTFindProduct(t, r.id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->modified, 1);

  // Equal: only the delete mark clears.
  e->modified = 0;
  e->deleteMark = 1;
  EXPECT_EQ(PTSetProduct(&r, true), 1);
  EXPECT_EQ(e->modified, 0);
  EXPECT_EQ(e->deleteMark, 0);

  // Unknown tick table: kept unchanged.
  ProductRecord changed = r;
  changed.margin = 99;
  std::strcpy(changed.tickTable, "T9");
  EXPECT_EQ(PTSetProduct(&changed, true), 1);
  EXPECT_EQ(e->record.margin, 0);

  // Known tick table: replaced whole.
  ASSERT_EQ(PTAddTickTable(kExch, Table("T9", 1), true), 1);
  EXPECT_EQ(PTSetProduct(&changed, true), 1);
  EXPECT_EQ(e->record.margin, 99);
  EXPECT_STREQ(e->record.tickTable, "T9");
  EXPECT_EQ(e->modified, 1);
}

TEST_F(ProductTableTest, MergeRoadByFieldMask) {
  struct Case {
    int32_t mask;
    bool changed;
    int32_t margin, displayType, pointValue, baseD;
    const char* alias;
  } cases[] = {
      {0, true, 0, 9, 0, 4, ""},
      {PT_MARGIN, true, 50, 9, 0, 4, ""},
      {PT_POINT_VALUE | PT_ALIAS, true, 0, 9, 25, 4, "NEW"},
      {PT_BASE_TICK | PT_MAX_BIT, true, 0, 9, 0, 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    PTClearTables();
    ProductRecord r = Record(1, "FDAX");
    ProductRecord out;
    ASSERT_EQ(PTMergeProduct(&r, &out), 1);  // new: added
    EXPECT_STREQ(out.id.prod_chr, "FDAX");
    PTSetFieldMask(kExch, c.mask);
    // Nothing differs: no change.
    EXPECT_EQ(PTMergeProduct(&r, &out), 0);
    ProductEntry* e = PTFindProduct(_GetProductTable(kExch, PT_GET_TABLE), r.id);
    EXPECT_EQ(e->modified, 0);

    ProductRecord m = r;
    m.margin = 50;
    m.displayType = 9;
    m.pointValue = 25;
    m.baseTick.d = 8;
    std::strcpy(m.alias, "NEW");
    EXPECT_EQ(PTMergeProduct(&m, &out), c.changed ? 1 : 0);
    EXPECT_EQ(out.margin, c.margin);
    EXPECT_EQ(out.displayType, c.displayType);
    EXPECT_EQ(out.pointValue, c.pointValue);
    EXPECT_EQ(out.baseTick.d, c.baseD);
    EXPECT_STREQ(out.alias, c.alias);
  }
}

TEST_F(ProductTableTest, MarkedProductsSwept) {
  ProductTable* t = _GetProductTable(kExch, PT_CREATE_TABLE);
  ASSERT_EQ(PTAddProduct(t, Record(1, "A")), 1);
  ASSERT_EQ(PTAddProduct(t, Record(2, "B")), 1);
  ASSERT_EQ(PTAddProduct(t, Record(2, "C")), 1);
  PTMarkProducts(kExch, 1);
  ProductRecord keep = Record(2, "C");
  EXPECT_EQ(PTSetProduct(&keep, true), 1);  // received again: unmarked
  EXPECT_EQ(PTRemoveMarkedProducts(kExch), 1);
  EXPECT_EQ(PTGetProductCount(kExch), 1);
  EXPECT_EQ(t->products.count(1), 0u);  // emptied type map removed
  ASSERT_EQ(t->products.count(2), 1u);
  EXPECT_EQ(t->products[2].count("C"), 1u);
  EXPECT_EQ(PTDeleteProduct(keep.id), 1);
  EXPECT_TRUE(t->products.empty());
  EXPECT_EQ(PTRemoveMarkedProducts(99), 0);
}

TEST_F(ProductTableTest, TickTables) {
  EXPECT_EQ(PTAddTickTable(kExch, Table("", 1), true), 0);
  EXPECT_EQ(PTAddTickTable(kExch, Table("T", 20), true), 0);
  TickTable longName = Table("T", 1);
  std::memset(longName.szName, 'x', 16);
  EXPECT_EQ(PTSetTickTable(kExch, longName), 0);
  EXPECT_EQ(PTAddTickTable(kExch, Table("T1", 19), false), 0);  // missing, not added
  EXPECT_EQ(PTAddTickTable(kExch, Table("T1", 19), true), 1);
  EXPECT_EQ(PTAddTickTable(kExch, Table("T1", 19), true), 0);  // same

  // The price-server road replaces a differing table only under PT_TICK_TABLE.
  EXPECT_EQ(PTSetTickTable(kExch, Table("T1", 2)), 0);
  TickTable got;
  ASSERT_EQ(PTGetTickTable(kExch, "T1", &got), 1);
  EXPECT_EQ(got.iNumEntries, 19);
  PTSetFieldMask(kExch, PT_TICK_TABLE);
  EXPECT_EQ(PTSetTickTable(kExch, Table("T1", 2)), 1);
  ASSERT_EQ(PTGetTickTable(kExch, "T1", &got), 1);
  EXPECT_EQ(got.iNumEntries, 2);

  EXPECT_EQ(PTSetTickTable(kExch, Table("T2", 1)), 1);
  EXPECT_EQ(PTSetTickTable(kExch, Table("T3", 1)), 1);
  PTMarkTickTables(kExch);
  EXPECT_EQ(PTAddTickTable(kExch, Table("T3", 1), true), 0);  // unmarks
  EXPECT_EQ(PTAddTickTable(kExch, Table("T1", 2), true), 0);
  PTRemoveMarkedTickTables(kExch);
  const ProductTable* t = _GetProductTable(kExch, PT_GET_TABLE);
  ASSERT_EQ(t->tickTables.size(), 2u);
  EXPECT_STREQ(t->tickTables[0].table.szName, "T1");
  EXPECT_STREQ(t->tickTables[1].table.szName, "T3");
}

TEST_F(ProductTableTest, ProductTickAndCounters) {
  ProductRecord r = Record(4, "ZB");
  r.fractional = 1;
  r.displayType = 12;
  r.pointValue = 1000;
  ASSERT_EQ(PTSetProduct(&r, true), 1);
  ProductRecord out;
  ASSERT_EQ(PTGetProductTick(r.id, &out), 1);
  EXPECT_EQ(out.baseTick.d, 4);
  EXPECT_EQ(out.fractional, 1);
  EXPECT_EQ(out.displayType, 12);
  EXPECT_EQ(out.pointValue, 1000);
  EXPECT_STREQ(out.tickTable, "None");
  EXPECT_EQ(out.margin, 0);  // not copied
  EXPECT_EQ(PTGetProductTick(Record(4, "ZZ").id, &out), 0);

  EXPECT_EQ(PTGetUpdateCounter(kExch), 0);
  EXPECT_EQ(PTSetUpdateCounter(kExch, 41), 1);
  EXPECT_EQ(PTGetUpdateCounter(kExch), 41);
  EXPECT_EQ(PTSetUpdateCounter(99, 1), 0);
  EXPECT_EQ(PTGetFieldMask(99), 0);
  EXPECT_EQ(PTClearTables(), 1);
  EXPECT_EQ(_GetProductTable(kExch, PT_GET_TABLE), nullptr);
}

TEST_F(ProductTableTest, ReplyConversionRoundTrip) {
  ProductRecord r = Record(5, "FGBL");
  r.id.prod_group = {3};
  r.fractional = 1;
  r.margin = 1;
  r.pointValue = 2;
  r.pvDecimals = 3;
  r.precision = 4;
  r.displayType = 5;
  r.roundLot = 6;
  std::strcpy(r.currency, "EUR");
  std::strcpy(r.alias, "BUND");
  std::memset(r.description, 'd', 127);
  ProdTblReply reply;
  PTProductToReply(r, reply, 1);
  EXPECT_EQ(reply.iPrcFormat, 'F');
  EXPECT_EQ(reply.iDeleteFlag, 1);
  ProductRecord back;
  PTReplyToProduct(reply, back);
  EXPECT_EQ(back.id.prod_group, r.id.prod_group);
  EXPECT_EQ(std::memcmp(&back.baseTick.n, &r.baseTick.n, 8), 0);
  EXPECT_EQ(back.fractional, 1);
  EXPECT_EQ(back.roundLot, 6);
  EXPECT_EQ(back.precision, 4);
  EXPECT_STREQ(back.description, r.description);
  EXPECT_STREQ(back.tickTable, "None");

  // Any format but 'F' is decimal; a 128-character description is cut to 127.
  reply.iPrcFormat = 'X';
  std::memset(reply.szDescription, 'e', 128);
  PTReplyToProduct(reply, back);
  EXPECT_EQ(back.fractional, 0);
  EXPECT_EQ(std::strlen(back.description), 127u);
}

}  // namespace
}  // namespace kx_core_ns
