// The exchange-identifier table: layouts, look-ups, additions and reloads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/exchange_ids.h"
#include "config/runtime_enum_names.h"
#include "config/test/cofrax_fixture.h"
#include "core/host/kx_version.h"

namespace {

using namespace cofrax_test;
using namespace kx_core_ns;

// With no configured or added exchange in the table the sorted layout holds one entry per
// exchange, so its size is a count of entries.
TEST(ExchangeIdTable, BuiltInExchangesOnlyUseTheSortedLayout) {
  EXPECT_FALSE(ExchangeTableIsDirect());
  EXPECT_EQ(ExchangeTableSize(), 3u);  // 0, 78, 79; -1 is passed over
  EXPECT_STREQ(GetExchangeName(78), "QUARIL");
  EXPECT_STREQ(GetExchangeName(0), "KX");
  // Identifiers that are negative, fall in a gap or lie beyond the range all give an empty text
  // rather than a null pointer, so callers can use the result directly.
  for (int id : {-1, -7, 5, 32768, 100000}) EXPECT_STREQ(GetExchangeName(id), "") << id;
  EXPECT_FALSE(IsKnownExchangeId(-1));
  EXPECT_TRUE(IsKnownExchangeId(79));
  // Look-up by name ignores case: "quaril" finds QUARIL and "KxGlobal" finds KXGLOBAL. An unknown
  // or empty name gives -1.
  EXPECT_EQ(GetExchangeId("quaril"), 78);
  EXPECT_EQ(GetExchangeId("KxGlobal"), 79);
  EXPECT_EQ(GetExchangeId(""), -1);
  EXPECT_EQ(GetExchangeId("nowhere"), -1);
}

TEST(ExchangeIdTable, VersionTextsNameTheExchangeFromTheTable) {
  KXVersion version("1", "2", "3", "4", "today", "PROD", 78);
  std::string text;
  version.GetFullVersionText(text);
  // Only the text before the first carriage return is compared, so what follows it may change
  // without breaking this test.
  EXPECT_EQ(text.substr(0, text.find('\r')), "PROD 1.2.3.4 for exchange QUARIL.");
}

TEST(ExchangeIdTable, DirectTableGrowsForAnAddedExchange) {
  LogCapture logs;
  std::vector<std::pair<std::int32_t, std::string>> configured;
  // Sixty configured identifiers join 0, 78, 79 and -1, which makes the 64 members that tip the
  // table into the direct layout.
  for (int id = 1; id <= 60; ++id) configured.emplace_back(id, "EX" + std::to_string(id));
  BriskoNS::SetRuntimeEnumNames("ExchIds", configured);
  ASSERT_TRUE(ExchangeTableIsDirect());  // 64 members, largest 79 < 96
  // A direct table has a slot for each number from 0 to the largest identifier, so its size is 79
  // + 1 and not the number of exchanges.
  EXPECT_EQ(ExchangeTableSize(), 80u);
  EXPECT_STREQ(GetExchangeName(60), "EX60");
  // Keep a pointer from before the growth; it is compared again after the table has been enlarged.
  const char* held = GetExchangeName(60);

  // The addition enlarges the table to 200 + 1 slots and keeps the direct layout, although 200 is
  // far above the 96 that 64 members allowed when the table was built.
  AddExchangeId(200);
  EXPECT_TRUE(ExchangeTableIsDirect());
  EXPECT_EQ(ExchangeTableSize(), 201u);
  EXPECT_STREQ(GetExchangeName(200), "Exch_200");
  EXPECT_EQ(GetExchangeId("exch_200"), 200);
  AddExchangeId(200);  // known: nothing happens
  AddExchangeId(-1);
  AddExchangeId(40000);  // outside the table's range: refused before the enumeration
  EXPECT_EQ(ExchangeTableSize(), 201u);
  EXPECT_EQ(GetExchangeId("Exch_40000"), -1);
  EXPECT_STREQ(held, "EX60");  // names handed out stay valid

  const auto lines = logs.DefaultLines();
  const auto added = LogCapture::WithId(lines, 10001004);
  // Four of the calls above could have logged, but the repeated 200 is silent, which leaves one
  // addition and two refusals.
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], "Added exchange id Exch_200");
  EXPECT_EQ(added[1], "Ignored exchange id -1 outside 0..32767");
  EXPECT_EQ(added[2], "Ignored exchange id 40000 outside 0..32767");
}

TEST(ExchangeIdTable, SortedTableStaysSortedWhenAnExchangeIsAdded) {
  // The first addition belongs after 79 and the second between 0 and 78, so both an insertion at
  // the end and one in the middle must keep the order that look-ups rely on.
  AddExchangeId(30000);
  EXPECT_FALSE(ExchangeTableIsDirect());
  EXPECT_EQ(ExchangeTableSize(), 4u);
  EXPECT_STREQ(GetExchangeName(30000), "Exch_30000");
  EXPECT_STREQ(GetExchangeName(79), "KXGLOBAL");
  AddExchangeId(5);
  EXPECT_STREQ(GetExchangeName(5), "Exch_5");
  EXPECT_STREQ(GetExchangeName(78), "QUARIL");
}

TEST(ExchangeIdTable, ReloadRebuildsFromTheConfiguration) {
  CofraxDir dir;
  dir.WriteLocal(LocalText(""));
  dir.WriteMain(MainText(
      "", "", "<enum-type name=\"ExchIds\"><enum auxstr=\"ONE\" value=\"1\"/></enum-type>"));
  // This look-up makes the table exist before the configuration is read, so the name "ONE" can
  // only arrive through the explicit reload.
  EXPECT_STREQ(GetExchangeName(1), "");  // built before any load
  ASSERT_TRUE(ReloadExchangeIds());
  EXPECT_STREQ(GetExchangeName(1), "ONE");
  EXPECT_FALSE(ExchangeTableIsDirect());  // 5 members, largest 79
  // A reload that fails leaves the table as it was.
  dir.WriteMain("<brisko-config>");
  // The main file now holds an unclosed element, so the reload reports failure and the name from
  // the earlier load must still be found.
  EXPECT_FALSE(ReloadExchangeIds());
  EXPECT_STREQ(GetExchangeName(1), "ONE");
}

// Three readers check names while this thread alternates additions and reloads. A configured name
// must be there at every moment, while an added one may be missing until its addition is visible.
TEST(ExchangeIdTable, LookUpsDuringReloadsAndAdditionsAlwaysGiveAValidName) {
  CofraxDir dir;
  dir.WriteLocal(LocalText(""));
  std::string enums = "<enum-type name=\"ExchIds\">";
  for (int id = 1; id <= 60; ++id) {
    enums += "<enum auxstr=\"EX" + std::to_string(id) + "\" value=\"" + std::to_string(id) + "\"/>";
  }
  dir.WriteMain(MainText("", "", enums + "</enum-type>"));
  ASSERT_TRUE(ReloadExchangeIds());
  ASSERT_TRUE(ExchangeTableIsDirect());

  // Readers look up configured and added exchanges while the table grows and is rebuilt.
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (int id = 1; id <= 100; ++id) {
          // 78 and 79 carry built-in names that fit neither pattern below, so the range between
          // configured and added exchanges is left out.
          if (id > 60 && id <= 80) continue;
          const std::string name = GetExchangeName(id);
          const std::string number = std::to_string(id);
          const bool valid =
              id <= 60 ? name == "EX" + number : name.empty() || name == "Exch_" + number;
          if (!valid) ++wrong;
        }
      }
    });
  }
  bool reloaded = true;
  for (int id = 81; id <= 100; ++id) {
    AddExchangeId(id);
    // The reload stands first in the condition so that it still runs after an earlier one has
    // failed.
    reloaded = ReloadExchangeIds() && reloaded;
  }
  // Readers leave their loop only when they see this flag, so it must be set before they are
  // joined.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(ExchangeTableIsDirect());
  // The configuration files do not list 100, so finding it after the last reload shows that a
  // rebuild keeps exchanges added at run time.
  EXPECT_STREQ(GetExchangeName(100), "Exch_100");
}

}  // namespace
