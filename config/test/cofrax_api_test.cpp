// Reading and changing settings through the facade, against a configuration directory.
#include <gtest/gtest.h>

#include "config/cofrax_api.h"
#include "config/cofrax_load.h"
#include "config/test/cofrax_fixture.h"
#include "core/hooks/core_hooks.h"
#include "core/hooks/setting_seam.h"

namespace {

using namespace cofrax_test;
using BriskoNS::CofraxApi;

class CofraxApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings differ on purpose: Int has a default and a file value, DefaultOnly has no file
    // value, Str is declared local but has its value in the main file, and Flag has no scope
    // element.
    dir.WriteMain(MainText(Decl("Cofrax.T.Int", "int", "global", "7") +
                               Decl("Cofrax.T.DefaultOnly", "int", "local", "4") +
                               Decl("Cofrax.T.Str", "string", "local", "dflt") +
                               Decl("Cofrax.T.Flag", "bool", "", "no"),
                           Value("Cofrax.T.Int", "42") + Value("Cofrax.T.Str", "from file")));
    dir.WriteLocal(LocalText(""));
  }
  // Members are constructed before SetUp runs, so the registry already points at this directory
  // and both loggers are captured before a test triggers the first load.
  CofraxDir dir;
  LogCapture logs;
};

TEST_F(CofraxApiTest, ReadsGiveTheValueOfTheWantedSourceWithItsCode) {
  CofraxApi api(0);
  ASSERT_TRUE(api.IsLoaded());
  std::int32_t value = 0, source = 0, scope = -1;
  // The third argument picks the source: 1 asks for the value in effect, 3 for the file's and 5
  // for the default. The source output then names where the value came from, here 3 for the file.
  EXPECT_TRUE(api.GetInt("Cofrax.T.Int", value, 1, &scope, &source));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(source, 3);
  EXPECT_EQ(scope, 1);
  EXPECT_TRUE(api.GetInt(std::string("Cofrax.T.Int"), value, 5, nullptr, &source));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(source, 5);

  // A wrong type or an empty level gives false and leaves the outputs; the scope flag is set.
  bool flag = true;
  scope = -1;
  // Values that no read would give, so that an output left alone can be told from one written.
  source = 99;
  EXPECT_FALSE(api.GetBool("Cofrax.T.Int", flag, 1, &scope, &source));
  EXPECT_TRUE(flag);
  EXPECT_EQ(scope, 1);
  EXPECT_EQ(source, 99);
  value = -5;
  // Asking for the file level alone does not fall back to the declared default of 4.
  EXPECT_FALSE(api.GetInt("Cofrax.T.DefaultOnly", value, 3));
  EXPECT_EQ(value, -5);
  EXPECT_FALSE(api.GetInt("Cofrax.T.Missing", value, 1));
  EXPECT_TRUE(api.GetBool("Cofrax.T.Flag", flag, 1, &scope));
  EXPECT_FALSE(flag);
  EXPECT_EQ(scope, 0);
}

TEST_F(CofraxApiTest, FirstSuccessfulReadOfAKeyIsLoggedOnce) {
  CofraxApi api(0);
  std::string text;
  std::int32_t value = 0;
  ASSERT_TRUE(api.GetString("Cofrax.T.Str", text, 1));
  ASSERT_TRUE(api.GetString("Cofrax.T.Str", text, 1));
  // The failed read of an empty level uses up the key's first report.
  ASSERT_FALSE(api.GetInt("Cofrax.T.DefaultOnly", value, 3));
  // This read succeeds, yet it adds no line because the failed one before it already counted as
  // the key's first. Four reads therefore leave a single line, the one for Cofrax.T.Str.
  ASSERT_TRUE(api.GetInt("Cofrax.T.DefaultOnly", value, 1));
  const auto got = LogCapture::WithId(logs.MainLines(), 10000032);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "Cofrax info: got Cofrax.T.Str from file as \"from file\"");
}

TEST_F(CofraxApiTest, RunTimeChangeIsReadBackAndLoggedButNotWritten) {
  CofraxApi api(0);
  // Both texts are taken together, so a write to either file would show in the comparison below.
  const std::string before = dir.ReadMain() + dir.ReadLocal();
  ASSERT_TRUE(api.SetString("Cofrax.T.Str", "changed", false));
  std::string text;
  std::int32_t source = 0;
  ASSERT_TRUE(api.GetString("Cofrax.T.Str", text, 1, nullptr, &source));
  EXPECT_EQ(text, "changed");
  EXPECT_EQ(source, 2);
  // SetString goes by the declared type, so an int setting refuses even a text that looks like a
  // number. The refusal also logs no line under the set message, hence the single one below.
  EXPECT_FALSE(api.SetString("Cofrax.T.Int", "5", false));
  EXPECT_EQ(dir.ReadMain() + dir.ReadLocal(), before);
  const auto set = LogCapture::WithId(logs.MainLines(), 10000031);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], "Cofrax info: set Cofrax.T.Str at runtime to\"changed\"");
}

TEST_F(CofraxApiTest, NoLoadModeLeavesTheStoreUnloaded) {
  CofraxApi api(2);
  EXPECT_FALSE(api.IsLoaded());
  EXPECT_EQ(api.GetFilePath(), dir.Main().string());
  // Checked again because asking for the path must not start a load either.
  EXPECT_FALSE(api.IsLoaded());
}

TEST_F(CofraxApiTest, LockSettingsWaitForALoadThatOtherSettingsOfTheLowerLayersStart) {
  // The no-load reads of the lock settings give their defaults and leave the store unloaded.
  EXPECT_FALSE(kx_coreutils_ns::ConfigIsLoaded());
  // The result is the caller's fallback of -1, not the declared default of 7, since nothing has
  // been read from the files yet.
  EXPECT_EQ(kx_coreutils_ns::ConfigReadInt("Cofrax.T.Int", -1), -1);
  EXPECT_TRUE(kx_coreutils_ns::ConfigReadBool("Cofrax.T.Flag", true));
  EXPECT_FALSE(BriskoNS::IsCofraxLoaded());

  std::string text = "kept";
  // This read starts the load. From here on the same lock-setting reads give the stored values, 42
  // and false, in place of their fallbacks.
  ASSERT_TRUE(kx_core_ns::ReadStringSetting("Cofrax.T.Str", text));
  EXPECT_EQ(text, "from file");
  EXPECT_TRUE(kx_coreutils_ns::ConfigIsLoaded());
  std::int32_t number = 0;
  ASSERT_TRUE(kx_core_ns::ReadIntSetting("Cofrax.T.Int", number));
  EXPECT_EQ(number, 42);
  EXPECT_FALSE(kx_core_ns::ReadIntSetting("Cofrax.T.Str", number));
  EXPECT_EQ(kx_coreutils_ns::ConfigReadInt("Cofrax.T.Int", -1), 42);
  EXPECT_FALSE(kx_coreutils_ns::ConfigReadBool("Cofrax.T.Flag", true));
  EXPECT_TRUE(kx_core_ns::WriteRunTimeStringSetting("Cofrax.T.Str", "/run/dir"));
  EXPECT_FALSE(kx_core_ns::WriteRunTimeStringSetting("Cofrax.T.Int", "7"));
  std::int32_t source = 0;
  // A separate facade object sees the value written through the lower layer, with source 2 for run
  // time, because both work on one store.
  ASSERT_TRUE(CofraxApi(0).GetString("Cofrax.T.Str", text, 1, nullptr, &source));
  EXPECT_EQ(text, "/run/dir");
  EXPECT_EQ(source, 2);
}

TEST_F(CofraxApiTest, ARunTimeWriteOfTheLowerLayersLoadsTheStoreFirst) {
  // No facade object is created first, so the write itself has to bring the store up. Reading the
  // new text back shows that the load did not put "from file" over it.
  ASSERT_TRUE(kx_core_ns::WriteRunTimeStringSetting("Cofrax.T.Str", "/run/dir"));
  EXPECT_TRUE(BriskoNS::IsCofraxLoaded());
  std::string text;
  ASSERT_TRUE(kx_core_ns::ReadStringSetting("Cofrax.T.Str", text));
  EXPECT_EQ(text, "/run/dir");
}

TEST(CofraxSourceCodes, MapBothWays) {
  // Pairs of API code and internal level. Code 1, the value in effect, belongs to no single level
  // and gives -1, the same as the codes 0 and 4.
  const std::int32_t codes[][2] = {{5, 0}, {3, 1}, {2, 2}, {1, -1}, {0, -1}, {4, -1}};
  for (const auto& c : codes) EXPECT_EQ(BriskoNS::FromApiSource(c[0]), c[1]) << c[0];
  // Only the three real levels survive a round trip, as in 5 to 0 and back to 5. Code 1 becomes -1
  // and comes back as 0.
  const std::int32_t levels[][2] = {{0, 5}, {1, 3}, {2, 2}, {-1, 0}, {3, 0}};
  for (const auto& l : levels) EXPECT_EQ(BriskoNS::ToApiSource(l[0]), l[1]) << l[0];
}

}  // namespace
