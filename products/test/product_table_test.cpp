/*
 * Exercises the in-memory product tables: checksum, validation, the ways a product or tick table
 * gets in, and the sweep of marked entries. Record() and Table() build small valid inputs, and
 * each test spoils or changes them. Products arrive on two roads: PTSetProduct() replaces a stored
 * product whole, while PTMergeProduct() takes over just the fields that the table's mask lets
 * through. The tables are shared by the whole process, so the fixture registers the exchange and
 * clears them around every test. Tests often hold a pointer to a table or an entry and look
 * through it after later calls, so entries must be changed in place.
 */
#include "products/product_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "products/test/logged_lines.h"

namespace kx_core_ns {
namespace {

// The expected log lines contain this number as a literal 7.
constexpr int32_t kTableExch = 7;

class ProductTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddExchangeId(0);
    AddExchangeId(kTableExch);
    PTClearTables();
  }
  void TearDown() override { PTClearTables(); }
};

// The smallest record the checks accept, given a type above 0 and a proper name. The tick table
// "None" needs no table of that name, and the base tick is 1/4.
ProductRecord Record(int32_t type, const char* name) {
  ProductRecord r;
  r.id.srs_exch_id = kTableExch;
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
  // The number of bands is stored as given while the loop stops at the array's end. Band i gets
  // price 100 * (i + 1) and i + 1 ticks, so two bands are 100/1 and 200/2.
  t.iNumEntries = bands;
  for (int i = 0; i < bands && i < TickTable::kMaxBands; ++i) {
    t.pTickItem[i].iPrice = 100 * (i + 1);
    t.pTickItem[i].iTicks = i + 1;
  }
  return t;
}

TEST_F(ProductTableTest, ChecksumOfFixtureTables) {
  EXPECT_EQ(PTGetChecksum(kTableExch), 0);  // no table
  ProductTable* t = _GetProductTable(kTableExch, PT_CREATE_TABLE);
  EXPECT_EQ(PTGetChecksum(kTableExch), 0);  // empty table

  ProductRecord zero;
  zero.id.srs_exch_id = kTableExch;
  zero.id.prod_type = 3;
  std::strcpy(zero.id.prod_chr, "AB");
  // The denominator is set to 0 so that only the identity is left to add up: 7 + 3 + 65 + 66 =
  // 141.
  zero.baseTick.d = 0;
  ASSERT_EQ(PTAddProduct(t, zero), 1);
  EXPECT_EQ(PTGetChecksum(kTableExch), kTableExch + 3 + 'A' + 'B');

  // A tick table adds its bands in use; texts add their characters as signed bytes.
  ASSERT_EQ(PTAddTickTable(kTableExch, Table("T1", 2), true), 1);
  ProductRecord r = Record(1, "X");
  r.margin = 10;
  r.roundLot = 100;
  r.pointValue = 5;
  r.fractional = 1;
  // As a signed byte 0xE9 is 233 - 256 = -23, so a sum over unsigned characters would come out 256
  // higher.
  std::strcpy(r.currency, "\xE9");
  ASSERT_EQ(PTAddProduct(t, r), 1);
  // In numbers: 141 for the first product, 303 for the two bands, 96 for the identity of the
  // second product, 121 for its numbers, -23 for the currency and 400 for "None", together 1038.
  const int32_t expected = kTableExch + 3 + 'A' + 'B' + (100 + 1 + 200 + 2) + kTableExch + 1 + 'X' +
                           100 + 10 + 5 + 1 + 4 + 1 + (-23) + ('N' + 'o' + 'n' + 'e');
  EXPECT_EQ(PTGetChecksum(kTableExch), expected);
  EXPECT_EQ(PTGetProductCount(kTableExch), 2);
}

TEST_F(ProductTableTest, CheckProductRefusesBadRecords) {
  // Each entry spoils one thing in a copy of a good record, so a refusal can be put down to that
  // one field. The memset and memcpy cases fill a field without leaving room for its terminator.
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
      // The file form writes these names as they stand and ends every text at ";".
      {"blank in tick-table name", [](ProductRecord& r) { std::strcpy(r.tickTable, "A B"); }},
      {"blank in currency", [](ProductRecord& r) { std::strcpy(r.currency, "U D"); }},
      {"; in name", [](ProductRecord& r) { std::strcpy(r.id.prod_chr, "A;B"); }},
      {"; in currency", [](ProductRecord& r) { std::strcpy(r.currency, "U;D"); }},
      {"; in tick-table name", [](ProductRecord& r) { std::strcpy(r.tickTable, "T;1"); }},
      {"; in alias", [](ProductRecord& r) { std::strcpy(r.alias, "a;b"); }},
      {"; in description", [](ProductRecord& r) { std::strcpy(r.description, "x; y"); }},
  };
  EXPECT_EQ(PTCheckProduct(nullptr, kTableExch, kPTMarkAdd), 0);
  ProductRecord good = Record(1, "OK");
  std::strcpy(good.currency, "USD");
  std::strcpy(good.alias, "an alias");  // blanks stay allowed where the file writes them as "|"
  // The unspoiled record has to pass first, or the refusals below would prove nothing.
  EXPECT_EQ(PTCheckProduct(&good, kTableExch, kPTMarkAdd), 1);
  for (const auto& c : cases) {
    ProductRecord r = good;
    c.spoil(r);
    const kx_products_test::LoggedLines logged;
    EXPECT_EQ(PTCheckProduct(&r, kTableExch, kPTMarkAdd), 0) << c.what;
    // The setter checks the record too, even when told to add it. Each of the two calls logs one
    // line, which makes two per case; they are told apart by the number in brackets.
    EXPECT_EQ(PTSetProduct(&r, true), 0) << c.what;
    const std::vector<std::string> lines = logged(10001167);
    ASSERT_EQ(lines.size(), 2u) << c.what;
    // The 7 is the exchange passed to the check and not the record's own, so the line begins the
    // same way even for the record with exchange 31999.
    EXPECT_EQ(lines[0].rfind("Bad product ignored 7 ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(". [4500]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(". [1719]"), std::string::npos) << lines[1];
  }
  EXPECT_EQ(PTGetProductCount(kTableExch), 0);
}

TEST_F(ProductTableTest, RefusedProductIsLoggedWithItsNamesEscaped) {
  // Type 0 is reason enough to refuse this one; its names are harmless and must appear unchanged,
  // with the tick table name padded on the left.
  ProductRecord plain = Record(0, "OK");
  std::strcpy(plain.currency, "USD");
  // The name holds a backslash, the characters x0A and then a real line feed. Because the
  // backslash itself becomes \x5C, the typed "\x0A" and the escaped line feed look different in
  // the log.
  ProductRecord hostile = Record(1, "X\\x0A\n");
  std::strcpy(hostile.currency, "\x1B[1");
  // 4 characters and 12 times 0x7F fill all 16 bytes with no terminator, so the logging must stop
  // at the end of the field.
  std::memcpy(hostile.tickTable, "T\\1\r\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F", 16);
  const struct {
    ProductRecord record;
    std::string line;
  } cases[] = {
      {plain, "Bad product ignored 7 OK 0 USD             None 0 1 4. [4500]"},
      {hostile,
       "Bad product ignored 7 X\\x5Cx0A\\x0A 1 \\x1B[1 "
       "T\\x5C1\\x0D\\x7F\\x7F\\x7F\\x7F\\x7F\\x7F\\x7F\\x7F\\x7F\\x7F\\x7F\\x7F 0 1 4. [4500]"},
  };
  for (const auto& c : cases) {
    const kx_products_test::LoggedLines logged;
    EXPECT_EQ(PTCheckProduct(&c.record, kTableExch, kPTMarkAdd), 0);
    EXPECT_EQ(logged(10001167), std::vector<std::string>{c.line});
  }
}

TEST_F(ProductTableTest, ReplaceRoad) {
  ProductRecord r = Record(1, "FDAX");
  // The result 1 says the record was acceptable, not that it was stored: without the add flag an
  // unknown product is left out.
  EXPECT_EQ(PTSetProduct(&r, false), 1);
  EXPECT_EQ(PTGetProductCount(kTableExch), 0);  // not added
  ASSERT_EQ(PTSetProduct(&r, true), 1);
  ProductTable* t = _GetProductTable(kTableExch, PT_GET_TABLE);
  ProductEntry* e = PTFindProduct(t, r.id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->modified, 1);

  // Equal: only the delete mark clears.
  e->modified = 0;
  // Both marks are set by hand, so that it shows which of them an equal record touches.
  e->deleteMark = 1;
  EXPECT_EQ(PTSetProduct(&r, true), 1);
  EXPECT_EQ(e->modified, 0);
  EXPECT_EQ(e->deleteMark, 0);

  // Unknown tick table: kept unchanged.
  ProductRecord changed = r;
  changed.margin = 99;
  std::strcpy(changed.tickTable, "T9");
  // Again 1 although nothing is replaced, so a caller cannot tell from the result that the tick
  // table was missing; only the entry shows it.
  EXPECT_EQ(PTSetProduct(&changed, true), 1);
  EXPECT_EQ(e->record.margin, 0);

  // Known tick table: replaced whole.
  ASSERT_EQ(PTAddTickTable(kTableExch, Table("T9", 1), true), 1);
  // The same record goes through once "T9" exists. The order matters to callers: tick tables
  // first, then the products that name them.
  EXPECT_EQ(PTSetProduct(&changed, true), 1);
  EXPECT_EQ(e->record.margin, 99);
  EXPECT_STREQ(e->record.tickTable, "T9");
  // A replacement marks the entry as modified again, unlike the equal record above.
  EXPECT_EQ(e->modified, 1);
}

// Each mask bit alone lets exactly its fields through; the display type always follows.
TEST_F(ProductTableTest, MergeRoadByFieldMask) {
  // Every field that can be merged differs from the stored record, so a field that slips past the
  // mask cannot go unnoticed.
  ProductRecord received = Record(1, "FDAX");
  received.baseTick.n = 3;
  received.baseTick.d = 8;
  received.fractional = 1;
  received.displayType = 9;
  received.margin = 50;
  received.pointValue = 25;
  received.pvDecimals = 2;
  received.precision = 100;
  received.roundLot = 10;
  std::strcpy(received.currency, "EUR");
  std::strcpy(received.tickTable, "T9");
  std::strcpy(received.alias, "NEW");
  std::strcpy(received.description, "new text");

  // The fields as "name=value" after a merge; those a bit lets through take the received value.
  auto fields = [](const ProductRecord& r) {
    // The positions in this list are the indexes used in the cases below: 0 is the tick, 2 the
    // display type, 9 the description. Point value, its decimals and the precision share one entry
    // because one bit lets all three through.
    return std::vector<std::string>{
        "tick=" + std::to_string(r.baseTick.n) + "/" + std::to_string(r.baseTick.d),
        "fractional=" + std::to_string(r.fractional),
        "display=" + std::to_string(r.displayType),
        "margin=" + std::to_string(r.margin),
        "point=" + std::to_string(r.pointValue) + "," + std::to_string(r.pvDecimals) + "," +
            std::to_string(r.precision),
        "lot=" + std::to_string(r.roundLot),
        "currency=" + std::string(r.currency),
        "ticktable=" + std::string(r.tickTable),
        "alias=" + std::string(r.alias),
        "description=" + std::string(r.description)};
  };
  const ProductRecord stored = Record(1, "FDAX");
  const std::vector<std::string> before = fields(stored);
  const std::vector<std::string> after = fields(received);
  // PT_MAX_BIT alone lets nothing more through. Twice that bit less one sets it and every bit
  // below it, which opens all the fields.
  struct Case {
    int32_t mask;
    std::vector<size_t> copied;  // indexes into the field list besides the display type
  } cases[] = {
      {0, {}},
      {PT_TICK_TABLE, {7}},
      {PT_ALIAS, {8}},
      {PT_DESCRIPTION, {9}},
      {PT_MARGIN, {3}},
      {PT_POINT_VALUE, {4}},
      {PT_ROUND_LOT, {5}},
      {PT_CURRENCY, {6}},
      {PT_PRC_FORMAT, {1}},
      {PT_BASE_TICK, {0}},
      {PT_MAX_BIT, {}},
      {PT_MAX_BIT * 2 - 1, {0, 1, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // The product has to be new again for the first merge of each case to return 1.
    PTClearTables();
    ProductRecord out;
    ASSERT_EQ(PTMergeProduct(&stored, &out), 1);  // new: added
    EXPECT_EQ(fields(out), before);
    // Set after the first merge, which creates the table that the mask belongs to.
    PTSetFieldMask(kTableExch, c.mask);
    EXPECT_EQ(PTMergeProduct(&stored, &out), 0);  // nothing differs
    ProductEntry* e = PTFindProduct(_GetProductTable(kTableExch, PT_GET_TABLE), stored.id);
    // Adding a product by merge and merging an equal one leave it unmodified, whereas
    // PTSetProduct() marks a new product. The 1 expected further down therefore comes from the
    // differing merge.
    EXPECT_EQ(e->modified, 0);

    std::vector<std::string> expected = before;
    expected[2] = after[2];
    for (size_t i : c.copied) expected[i] = after[i];
    // Even mask 0 returns 1 here, because the display type changes. "T9" is taken over although no
    // such tick table exists, which the replace road would not do.
    EXPECT_EQ(PTMergeProduct(&received, &out), 1);
    EXPECT_EQ(fields(out), expected);
    // The caller's copy and the stored record must agree after a merge.
    EXPECT_EQ(fields(e->record), expected);
    EXPECT_EQ(e->modified, 1);
  }
}

TEST_F(ProductTableTest, MarkedProductsSwept) {
  ProductTable* t = _GetProductTable(kTableExch, PT_CREATE_TABLE);
  ASSERT_EQ(PTAddProduct(t, Record(1, "A")), 1);
  ASSERT_EQ(PTAddProduct(t, Record(2, "B")), 1);
  ASSERT_EQ(PTAddProduct(t, Record(2, "C")), 1);
  // All three products are marked; whatever is not received again before the sweep goes away.
  PTMarkProducts(kTableExch, 1);
  ProductRecord keep = Record(2, "C");
  EXPECT_EQ(PTSetProduct(&keep, true), 1);  // received again: unmarked
  // The result is 1 although two products, A and B, are removed: it is no count.
  EXPECT_EQ(PTRemoveMarkedProducts(kTableExch), 1);
  EXPECT_EQ(PTGetProductCount(kTableExch), 1);
  // count() is used because operator[] would create the type map whose absence is being checked.
  EXPECT_EQ(t->products.count(1), 0u);  // emptied type map removed
  ASSERT_EQ(t->products.count(2), 1u);
  EXPECT_EQ(t->products[2].count("C"), 1u);
  // Deleting the last product empties the map, but the table itself stays, so t is still valid.
  EXPECT_EQ(PTDeleteProduct(keep.id), 1);
  EXPECT_TRUE(t->products.empty());
  EXPECT_EQ(PTRemoveMarkedProducts(99), 0);
}

TEST_F(ProductTableTest, TickTables) {
  const kx_products_test::LoggedLines logged;
  // A refused name is logged with its control bytes and backslashes escaped.
  for (const char* name : {"A B", "A;B", "A\tB", "T\\x0A\n"})
    EXPECT_EQ(PTSetTickTable(kTableExch, Table(name, 1)), 0);
  EXPECT_EQ(logged(10001167),
            (std::vector<std::string>{"Bad tick table name ignored \"A B\" [7]",
                                      "Bad tick table name ignored \"A;B\" [7]",
                                      "Bad tick table name ignored \"A\\x09B\" [7]",
                                      "Bad tick table name ignored \"T\\x5Cx0A\\x0A\" [7]"}));
  // An empty name, all 20 bands in use and a 16-character name without a terminator are refused.
  // The limit is 19 bands, one fewer than the array holds.
  EXPECT_EQ(PTAddTickTable(kTableExch, Table("", 1), true), 0);
  EXPECT_EQ(PTAddTickTable(kTableExch, Table("T", 20), true), 0);
  TickTable longName = Table("T", 1);
  std::memset(longName.szName, 'x', 16);
  EXPECT_EQ(PTSetTickTable(kTableExch, longName), 0);
  EXPECT_EQ(PTAddTickTable(kTableExch, Table("T1", 19), false), 0);  // missing, not added
  EXPECT_EQ(PTAddTickTable(kTableExch, Table("T1", 19), true), 1);
  // A result of 0 covers both a refused table and one that is already there unchanged.
  EXPECT_EQ(PTAddTickTable(kTableExch, Table("T1", 19), true), 0);  // same

  // The price-server road replaces a differing table only under PT_TICK_TABLE.
  EXPECT_EQ(PTSetTickTable(kTableExch, Table("T1", 2)), 0);
  TickTable got;
  ASSERT_EQ(PTGetTickTable(kTableExch, "T1", &got), 1);
  EXPECT_EQ(got.iNumEntries, 19);
  PTSetFieldMask(kTableExch, PT_TICK_TABLE);
  EXPECT_EQ(PTSetTickTable(kTableExch, Table("T1", 2)), 1);
  ASSERT_EQ(PTGetTickTable(kTableExch, "T1", &got), 1);
  EXPECT_EQ(got.iNumEntries, 2);

  EXPECT_EQ(PTSetTickTable(kTableExch, Table("T2", 1)), 1);
  EXPECT_EQ(PTSetTickTable(kTableExch, Table("T3", 1)), 1);
  PTMarkTickTables(kTableExch);
  // Adding an equal table returns 0 but still clears its mark. T1 is matched with 2 bands, its
  // content since the replacement above, so T2 alone is left for the sweep.
  EXPECT_EQ(PTAddTickTable(kTableExch, Table("T3", 1), true), 0);  // unmarks
  EXPECT_EQ(PTAddTickTable(kTableExch, Table("T1", 2), true), 0);
  PTRemoveMarkedTickTables(kTableExch);
  const ProductTable* t = _GetProductTable(kTableExch, PT_GET_TABLE);
  ASSERT_EQ(t->tickTables.size(), 2u);
  // The remaining tables keep their order when the one between them is removed.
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
  // The type matches and the name does not: both are needed to find a product.
  EXPECT_EQ(PTGetProductTick(Record(4, "ZZ").id, &out), 0);

  EXPECT_EQ(PTGetUpdateCounter(kTableExch), 0);
  // The counter belongs to the table, which PTSetProduct() created above. For 99 there is no
  // table, so setting fails with 0 and the mask reads as 0.
  EXPECT_EQ(PTSetUpdateCounter(kTableExch, 41), 1);
  EXPECT_EQ(PTGetUpdateCounter(kTableExch), 41);
  EXPECT_EQ(PTSetUpdateCounter(99, 1), 0);
  EXPECT_EQ(PTGetFieldMask(99), 0);
  EXPECT_EQ(PTClearTables(), 1);
  EXPECT_EQ(_GetProductTable(kTableExch, PT_GET_TABLE), nullptr);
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
  // 127 characters are the longest description a record holds; the terminator is still there from
  // the fresh record.
  std::memset(r.description, 'd', 127);
  ProdTblReply reply;
  // The last argument becomes the reply's delete flag, which is not part of the record. The
  // fractional flag travels as a format letter, so 1 becomes 'F' and comes back as 1.
  PTProductToReply(r, reply, 1);
  EXPECT_EQ(reply.iPrcFormat, 'F');
  EXPECT_EQ(reply.iDeleteFlag, 1);
  ProductRecord back;
  PTReplyToProduct(reply, back);
  EXPECT_EQ(back.id.prod_group, r.id.prod_group);
  // Eight bytes starting at n take in d as well, so one comparison covers the whole tick.
  EXPECT_EQ(std::memcmp(&back.baseTick.n, &r.baseTick.n, 8), 0);
  EXPECT_EQ(back.fractional, 1);
  EXPECT_EQ(back.roundLot, 6);
  EXPECT_EQ(back.precision, 4);
  EXPECT_STREQ(back.description, r.description);
  EXPECT_STREQ(back.tickTable, "None");

  // Any format but 'F' is decimal; a 128-character description is cut to 127.
  reply.iPrcFormat = 'X';
  // All 128 characters are filled, one more than the record can take, so the copy has to cut the
  // text and end it properly.
  std::memset(reply.szDescription, 'e', 128);
  PTReplyToProduct(reply, back);
  EXPECT_EQ(back.fractional, 0);
  EXPECT_EQ(std::strlen(back.description), 127u);
}

}  // namespace
}  // namespace kx_core_ns
