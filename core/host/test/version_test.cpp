/*
 * Tests the version texts and the start and stop banners built from them. Full texts are compared
 * exactly, including the "\r\n" line ends, so a change of wording or layout shows up here. The
 * buffer variants are checked for cutting and termination, and the banners are read back through a
 * log capture.
 */
#include "core/host/kx_version.h"

#include <gtest/gtest.h>

#include "core/test/core_test_support.h"

namespace {

using kx_core_ns::KXVersion;

TEST(KXVersion, ServerFullTextHasThreeLines) {
  std::string text;
  kx_core_ns::GetServerVersion().GetFullVersionText(text);
  EXPECT_EQ(text,
            "VELMSERVER 7.17.72.40.\r\n"
            "VELMSERVER compiled: Thursday, November 30, 2017 10:07:13 AM\r\n"
            "* API Version: 7.9.2.570 Compiled: Wednesday, November 15, 2017 12:57:25 PM");
}

TEST(KXVersion, ExchangeAndExtraTextLines) {
  // The lookup is shared by the whole process, so the earlier one is kept and put back at the end;
  // otherwise later tests would see this one.
  auto previous =
      kx_core_ns::SetExchangeNameLookup([](int id) { return id == 3 ? std::string("XEUR") : "?"; });
  // Exchange id 3 is the only one the lookup names, so "XEUR" in the text proves that the id was
  // passed through.
  KXVersion version("1", "2", "3", "4", "today", "PROD", 3, "beta");
  std::string text;
  version.GetFullVersionText(text);
  EXPECT_EQ(text,
            "PROD 1.2.3.4 for exchange XEUR.\r\nPROD compiled: today\r\nPROD beta\r\n"
            "* API Version: 7.9.2.570 Compiled: Wednesday, November 15, 2017 12:57:25 PM");
  kx_core_ns::SetExchangeNameLookup(previous);
}

TEST(Version, ShortFormsDescriptionAndBuffers) {
  kx_coreutils_ns::Version version("7", "17", "72", "40", "d", "P");
  std::string text;
  version.GetShortVersion(text);
  EXPECT_EQ(text, "7.17.72");
  EXPECT_EQ(version.GetVersionString(), "7.17.72.40");

  char small[4] = {'x', 'x', 'x', 'x'};
  // Four bytes leave room for three characters and the terminator, so "7.17.72" is cut to "7.1".
  EXPECT_STREQ(version.GetShortVersion(small, 4), "7.1");
  char untouched[2] = {'u', 'v'};
  // A length of 0 leaves no room even for a terminator, so nothing may be written.
  version.GetVersion(untouched, 0);
  EXPECT_EQ(untouched[0], 'u');

  version.GetDescription(text);
  EXPECT_EQ(text, std::string("P 7.17.72.40.\r\nP compiled: d\r\n* ") +
                      kx_coreutils_ns::kBuiltInLegalNotice + "\r\n\r\n");
  // The no-resource constructor leaves every field empty.
  kx_coreutils_ns::Version fromModule;
  // Four empty fields are still joined by three dots.
  EXPECT_EQ(fromModule.GetVersionString(), "...");
}

TEST(Version, BannersGoToTheMainLog) {
  kx_core_test::LogCapture log;
  kx_core_ns::GetServerVersion().LogStartup();
  kx_core_ns::GetServerVersion().LogShutdown();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, kx_core_ns::CoreLogTarget::Main);
  EXPECT_EQ(lines[0].id, 10000355u);
  EXPECT_EQ(lines[0].severity, 2);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].text.rfind("Starting up VELMSERVER 7.17.72.40.\r\n", 0), 0u);
  EXPECT_EQ(lines[1].id, 10000356u);
  EXPECT_EQ(lines[1].text.rfind("Shutting down VELMSERVER", 0), 0u);
}

}  // namespace
