/*
 * Checks look-ups by value, name and position in the AEnum types, first against the built-in
 * tables and then with names added at run time through BriskoUpdater. Added names outlive the test
 * that sets them, so order matters: checks that a value is absent must run before the test that
 * adds it, which holds in GoogleTest's default order of declaration. A new test that adds values
 * belongs after those expecting them to be missing.
 */
#include "config/aenum_types.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <stdexcept>
#include <string>

namespace kx_core_ns {
namespace {

TEST(AEnumTypes, BuiltInTables) {
  // Every table is ascending, as the binary search needs.
  for (EnumStaticTable t :
       {AEnum_ExchIds::StaticTable(), AEnum_Services::StaticTable(), AEnum_ProdIDs::StaticTable(),
        AEnum_LoginTypes::StaticTable(), AEnum_Clients::StaticTable()}) {
    // Equal neighbours are allowed, since a table may hold several rows for one value.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i - 1].value, t[i].value);
  }
  EXPECT_EQ(AEnum_Services::StaticTable().size(), 24u);
  EXPECT_EQ(AEnum_Clients::StaticTable().size(), 54u);
  EXPECT_EQ(AEnum_ProdIDs::StaticTable().size(), 17u);

  // Includes values next to a table's edge: 998 has no name while 999 does. Product 20 is nameless
  // only until ServicesAndProductTypesExtendedAtRunTime names it "CRYPTO".
  struct Case {
    std::string actual;
    const char* expected;
  } cases[] = {
      {AEnum_ProdIDs(20).ToString(), ""},
      {AEnum_ProdIDs(30).ToString(), "ENERGY"},
      {AEnum_ProdIDs(37).ToString(), "AGGREGATOR"},
      {AEnum_LoginTypes(998).ToString(), ""},
      {AEnum_LoginTypes(999).ToString(), "KX_LOGIN_MIN"},
      {AEnum_LoginTypes(1003).ToString(), "KX_LOGIN_AUTH"},
      {AEnum_Clients(54).ToString(), ""},
      {AEnum_Services(24).ToString(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);

  // Starts non-empty to show that an unknown identifier clears the caller's string instead of
  // leaving old text in it.
  std::string out = "stale";
  EXPECT_STREQ(GetServiceName(-5, out), "");
  EXPECT_EQ(out, "");
  // Compares with the table's own text, so renaming a service needs no edit here, but the row
  // index and the identifier must agree.
  EXPECT_STREQ(GetServiceName(2, out), AEnum_Services::StaticTable()[2].text);
  EXPECT_STREQ(GetClientName(1, out), AEnum_Clients::StaticTable()[1].text);
}

TEST(AEnumTypes, EnumValueNameTakesTheLastNamedRowOfAValue) {
  // Value 2 has the rows "B", "C" and ""; the empty last one is passed over, leaving "C". 3 has
  // only a null text, 4 falls in a gap and 6 lies past the end, so these give "".
  constexpr EnumTableRow rows[] = {{1, "A"}, {2, "B"}, {2, "C"}, {2, ""}, {3, nullptr}, {5, "E"}};
  EXPECT_EQ(EnumValueName(rows, 2), "C");
  EXPECT_EQ(EnumValueName(rows, 3), "");
  EXPECT_EQ(EnumValueName(rows, 4), "");
  EXPECT_EQ(EnumValueName(rows, 5), "E");
  EXPECT_EQ(EnumValueName(rows, 6), "");
}

// The exchange identifiers before and after values are set at run time. One test, because the
// collection is process-wide and never forgets a value.
TEST(AEnumTypes, ExchangeIdsFromTheTableThenFromTheCollection) {
  EXPECT_EQ(AEnum_ExchIds(0).ToString(), "KX");
  EXPECT_EQ(AEnum_ExchIds(-1).ToString(), "Invalid Exchange ID");
  EXPECT_EQ(AEnum_ExchIds(5).ToString(), "");
  // Positions count from 0 over the ascending values -1, 0, 78, 79, so position 2 is 78 and
  // position 4 is the first to throw.
  EXPECT_EQ(AEnum_ExchIds::Count(), 4u);
  EXPECT_EQ(AEnum_ExchIds::MaxValue(), 79);
  EXPECT_EQ(AEnum_ExchIds::ValueAt(2), 78);
  EXPECT_EQ(AEnum_ExchIds::NameAt(3), "KXGLOBAL");
  EXPECT_THROW(AEnum_ExchIds::ValueAt(4), std::out_of_range);
  EXPECT_TRUE(AEnum_ExchIds::IsValid(78));
  EXPECT_FALSE(AEnum_ExchIds::IsValid(5));
  // 1234 is a marker: a failed look-up must leave the argument untouched.
  int32_t value = 1234;
  EXPECT_TRUE(AEnum_ExchIds::ValueByName("kxglobal", value, ::strcasecmp));
  EXPECT_EQ(value, 79);
  value = 1234;
  // Without strcasecmp the comparison is exact, so the lower-case text misses "KXGLOBAL".
  EXPECT_FALSE(AEnum_ExchIds::ValueByName("kxglobal", value));
  EXPECT_FALSE(AEnum_ExchIds::ValueByName("", value, ::strcasecmp));
  EXPECT_EQ(value, 1234);

  {
    BriskoNS::BriskoUpdater u("ExchIds");
    (void)u.Collection()->SetName(5, "FIVE");
    (void)u.Collection()->SetName(0, "ZERO");  // a configured name replaces the built-in one
    (void)u.Collection()->SetName(40, "");     // a member without a name
  }
  EXPECT_EQ(AEnum_ExchIds(5).ToString(), "FIVE");
  EXPECT_EQ(AEnum_ExchIds(0).ToString(), "ZERO");
  EXPECT_EQ(AEnum_ExchIds(79).ToString(), "KXGLOBAL");
  EXPECT_EQ(AEnum_ExchIds(40).ToString(), "");
  EXPECT_EQ(AEnum_ExchIds::Count(), 6u);  // -1, 0, 5, 40, 78, 79
  EXPECT_EQ(AEnum_ExchIds::MaxValue(), 79);
  EXPECT_EQ(AEnum_ExchIds::ValueAt(2), 5);
  EXPECT_EQ(AEnum_ExchIds::NameAt(0), "Invalid Exchange ID");
  EXPECT_EQ(AEnum_ExchIds::NameAt(2), "FIVE");
  EXPECT_THROW(AEnum_ExchIds::NameAt(6), std::out_of_range);
  // Membership does not depend on a name: 40 was set with an empty one, yet it is valid and
  // counted.
  EXPECT_TRUE(AEnum_ExchIds::IsValid(40));
  EXPECT_FALSE(AEnum_ExchIds::IsValid(6));
  EXPECT_TRUE(AEnum_ExchIds::ValueByName("quaril", value, ::strcasecmp));
  EXPECT_EQ(value, 78);
  EXPECT_TRUE(AEnum_ExchIds::ValueByName("five", value, ::strcasecmp));
  EXPECT_EQ(value, 5);
  // "ZERO" replaced the built-in name of 0, so the old name no longer finds it.
  EXPECT_FALSE(AEnum_ExchIds::ValueByName("KX", value));

  // A value added later is merged with the rest.
  (void)BriskoNS::BriskoUpdater("ExchIds").Collection()->SetName(100, "HUNDRED");
  EXPECT_EQ(AEnum_ExchIds::MaxValue(), 100);
  EXPECT_EQ(AEnum_ExchIds::Count(), 7u);
}

TEST(AEnumTypes, ServicesAndProductTypesExtendedAtRunTime) {
  EXPECT_EQ(AEnum_ProdIDs(20).ToString(), "");
  (void)BriskoNS::BriskoUpdater("ProdIDs").Collection()->SetName(20, "CRYPTO");
  EXPECT_EQ(AEnum_ProdIDs(20).ToString(), "CRYPTO");
  EXPECT_EQ(AEnum_ProdIDs(30).ToString(), "ENERGY");

  // Taken before 30 is added, to show that extending the collection leaves the name of another
  // service alone.
  const std::string builtIn = AEnum_Services(3).ToString();
  (void)BriskoNS::BriskoUpdater("Services").Collection()->SetName(30, "EXTRA");
  std::string out;
  EXPECT_STREQ(GetServiceName(30, out), "EXTRA");
  EXPECT_EQ(AEnum_Services(3).ToString(), builtIn);
}

}  // namespace
}  // namespace kx_core_ns
