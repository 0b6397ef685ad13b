/*
 * Tests how directory settings, the environment name and the simulated date are resolved, along
 * with helpers for text, module names and files. A directory getter reads its setting once, may
 * fall back to a directory beside the program and write that back, and then answers from a cache;
 * the fixture therefore clears the cache around each test. Settings come from a SettingMap and
 * file tests run in a TempDir, whereas environment variables and the module name belong to the
 * whole process.
 */
#include "core/sys/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/sys/kx_date.h"
#include "core/sys/sys_file.h"
#include "core/test/core_test_support.h"
#include "testsupport/temp_dir.h"

namespace {

namespace cu = kx_coreutils_ns;
using kx_core_test::LogCapture;
using kx_core_test::SettingMap;
using kx_test::TempDir;

class Directories : public ::testing::Test {
 protected:
  void SetUp() override { cu::ResetDirectoryCache(); }
  // Fallback directories are made beside the program, outside m_dir, so they are removed by name
  // here. Tests add the name before calling the getter, so cleanup also covers a test that stops
  // early; errors from removing what was not made are ignored.
  void TearDown() override {
    cu::ResetDirectoryCache();
    std::error_code ec;
    for (const char* d : m_created)
      std::filesystem::remove_all(cu::SysGetModuleDirectory() + "/" + d, ec);
  }
  SettingMap m_settings;
  TempDir m_dir;
  std::vector<const char*> m_created;
};

TEST_F(Directories, ExistingDirectoryGetsSeparatorAndMissingOneFallsBesideProgram) {
  m_settings.Set(cu::kLogfileDirSetting, m_dir.Path().string());
  EXPECT_EQ(std::string(cu::GetLogfileDir()), m_dir.Path().string() + "/");

  m_created.push_back("Datfiles");
  // A missing directory is not created. The getter makes Datfiles beside the program instead and
  // writes that path to the setting without the separator it appends to its result.
  m_settings.Set(cu::kDatfileDirSetting, (m_dir.Path() / "missing").string());
  const std::string expected = cu::SysGetModuleDirectory() + "/Datfiles";
  EXPECT_EQ(std::string(cu::GetDatfileDir()), expected + "/");
  EXPECT_TRUE(cu::SysIsDirectory(expected));
  EXPECT_EQ(m_settings.Get(cu::kDatfileDirSetting), expected);
  EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "missing"));

  // Resolved once: a later change of the setting is not seen.
  m_settings.Set(cu::kLogfileDirSetting, "/elsewhere");
  EXPECT_EQ(std::string(cu::GetLogfileDir()), m_dir.Path().string() + "/");
}

TEST_F(Directories, InvalidIsKeptLiterallyOtherSpellingsAreNames) {
  m_created.push_back("Config");
  m_settings.Set(cu::kConfigDirSetting, "invalid");
  EXPECT_STREQ(cu::GetConfigDir(), "invalid/");
  m_settings.Set(cu::kVelmConfigDirSetting, "INVALID");
  EXPECT_EQ(std::string(cu::GetVelmConfigDir()), cu::SysGetModuleDirectory() + "/Config/");
}

TEST_F(Directories, UnreadableOrRefusedSettingIsCritical) {
  LogCapture log;
  EXPECT_STREQ(cu::GetLogfileDir(), "");
  m_settings.Set(cu::kDatfileDirSetting, (m_dir.Path() / "missing").string());
  // The fallback has to store its new path in the setting. When that is refused, the getter
  // returns empty text and logs one line, just as for the setting that was never set.
  m_settings.RefuseWrites(true);
  m_created.push_back("Datfiles");
  EXPECT_STREQ(cu::GetDatfileDir(), "");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, -2);
  EXPECT_EQ(lines[0].id, 10000310u);
  EXPECT_EQ(lines[0].text, "could not set up Cofrax.Core.LogfileDir");
  EXPECT_EQ(lines[1].text, "could not set up Cofrax.Core.DatfileDir");
}

TEST(Environment, NameIsUpperCaseAndSimulatedDateOnlyInSim) {
  SettingMap settings;
  char buffer[128] = "untouched";
  EXPECT_FALSE(cu::GetEnvironmentName(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "untouched");
  settings.Set(cu::kEnvironmentSetting, "prod");
  ASSERT_TRUE(cu::GetEnvironmentName(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "PROD");
  // PROD needs five bytes with its terminator, one more than this buffer has.
  char tiny[4] = "abc";
  EXPECT_FALSE(cu::GetEnvironmentName(tiny, sizeof tiny));

  ::setenv("KX_SIM_DATE", "20240305", 1);
  char date[32] = "x";
  EXPECT_FALSE(cu::GetSimulatedDateText(date));
  settings.Set(cu::kEnvironmentSetting, "sim");
  ASSERT_TRUE(cu::GetSimulatedDateText(date));
  EXPECT_STREQ(date, "20240305");
  // The date layer asks through the hook installed at load.
  EXPECT_EQ(cu::GetProcessDate()->m_year, 2024);
  ::setenv("KX_SIM_DATE", std::string(32, '2').c_str(), 1);
  EXPECT_FALSE(cu::GetSimulatedDateText(date));
  ::unsetenv("KX_SIM_DATE");
  EXPECT_FALSE(cu::GetSimulatedDateText(date));
  EXPECT_STREQ(date, "");
}

TEST(Environment, EnvTextHelpers) {
  ::setenv("KX_ENV_TEST", "value", 1);
  char buffer[8];
  // Filled with x so that the check of all eight bytes proves the padding: five characters of
  // value, then three zero bytes.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(cu::SysGetEnv("KX_ENV_TEST", buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("value\0\0\0", 8));
  EXPECT_EQ(cu::SysGetEnv("KX_ENV_TEST", buffer, 5), 0);  // no room for the terminator
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(cu::SysGetEnv("KX_ENV_UNSET_VARIABLE", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");

  // An unknown name keeps its percent signs, and the unpaired one at the end stays as it is.
  EXPECT_EQ(cu::SysExpandEnvironmentStrings("a%KX_ENV_TEST%b%KX_ENV_UNSET_VARIABLE%c%"),
            "avalueb%KX_ENV_UNSET_VARIABLE%c%");
  ::setenv("KX_ENV_LONG", std::string(600, 'l').c_str(), 1);
  EXPECT_EQ(cu::SysExpandEnvironmentStrings("%KX_ENV_LONG%"), "");

  char small[6];
  EXPECT_EQ(cu::SysFormat(small, sizeof small, "%d", 12345), 5);
  // 123456 needs seven bytes with its terminator and small has six, so the result is -1 while the
  // buffer still reads as a terminated 12345.
  EXPECT_EQ(cu::SysFormat(small, sizeof small, "%d", 123456), -1);
  EXPECT_STREQ(small, "12345");

  // Halves go up, not away from zero, as with floor(x + 0.5): 2.5 gives 3 and -2.5 gives -2.
  EXPECT_EQ(cu::RoundHalfUp(2.5), 3);
  EXPECT_EQ(cu::RoundHalfUp(-2.5), -2);
  EXPECT_EQ(cu::RoundHalfUp(2.49), 2);
}

TEST(Environment, ModuleNames) {
  std::string path;
  ASSERT_TRUE(cu::SysGetModulePath(path));
  EXPECT_EQ(cu::SysGetModuleDirectory() + "/kx_core_tests", path);
  EXPECT_EQ(cu::SysGetModuleBaseName(), "kx_core_tests");
  EXPECT_EQ(cu::SysGetModuleName(), "kx_core_tests");
  EXPECT_EQ(cu::SysSetModuleName(0, std::string(200, 'm').c_str()), 1);
  EXPECT_EQ(cu::SysGetModuleName(), std::string(127, 'm'));
  cu::SysSetModuleName("kx_core_tests");
  const int type = 4;
  cu::SetApplicationType(&type);
  EXPECT_EQ(*cu::GetApplicationType(), 4);
  EXPECT_EQ(cu::GetProcessIdCached(), static_cast<int>(::getpid()));
}

TEST(SysFile, CreateCopyMoveRemove) {
  TempDir dir;
  const std::string base = dir.Path().string();
  EXPECT_EQ(cu::SysCreateDirectoryPath(base + "\\a\\b"), 1);
  EXPECT_TRUE(cu::SysIsDirectory(base + "/a/b"));
  EXPECT_EQ(cu::SysCreateDirectoryPath(base + "/a/b"), 1);  // existing is success
  EXPECT_EQ(cu::SysCreateDirectoryPath("C:"), 0);
  EXPECT_EQ(cu::SysCreateDirectoryPath(""), 0);
  std::ofstream(base + "/file") << "x";
  EXPECT_EQ(cu::SysCreateDirectoryPath(base + "/file/sub"), 0);

  std::ofstream(base + "/src") << "source";
  std::ofstream(base + "/dst") << "target";
  EXPECT_FALSE(cu::SysFileCopy(base + "/src", base + "/dst", true));
  {
    std::ifstream in(base + "/dst");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "target");
  }
  EXPECT_TRUE(cu::SysFileCopy(base + "/src", base + "/dst", false));
  EXPECT_FALSE(cu::SysFileCopy("", base + "/dst", false));

  EXPECT_TRUE(cu::SysFileMove(base + "/src", base + "/moved", false));
  EXPECT_FALSE(std::filesystem::exists(base + "/src"));
  EXPECT_FALSE(cu::SysFileMove(base + "/src", base + "/moved", false));

  std::filesystem::permissions(base + "/moved", std::filesystem::perms::owner_read);
  // The result reports a change, not a state: a file that is already writable gives false, like a
  // missing one.
  EXPECT_TRUE(cu::SysFileMakeWritable(base + "/moved"));
  EXPECT_FALSE(cu::SysFileMakeWritable(base + "/moved"));
  EXPECT_FALSE(cu::SysFileMakeWritable(base + "/none"));

  EXPECT_TRUE(cu::SysFileRemove(base + "/moved"));
  EXPECT_TRUE(cu::SysFileRemove(base + "/moved"));

  int error = 0;
  EXPECT_EQ(cu::SysFileOpen((base + "/none/x").c_str(), "r", 0, &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  error = 0;
  // A null path gives null with error at 0, so a caller has to test the returned pointer, not
  // error.
  EXPECT_EQ(cu::SysFileOpen(nullptr, "r", 0, &error), nullptr);
  EXPECT_EQ(error, 0);
}

TEST(SysFile, FinderMatchesWholeNameIgnoringCase) {
  TempDir dir;
  for (const char* name : {"a.log", "B.LOG", "a.log.bak", "c.txt"})
    std::ofstream(dir.Path() / name) << "x";
  // The pattern has to cover the whole name, so a.log.bak is left out although it contains .log.
  cu::SysFileFinder finder(dir.Path().string(), ".*\\.LOG");
  std::vector<std::string> found;
  std::string name;
  while (finder.Next(name)) found.push_back(name);
  EXPECT_EQ(name, "");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"B.LOG", "a.log"}));

  // Without a directory to read, name keeps its content, whereas the end of a real search empties
  // it.
  cu::SysFileFinder missing((dir.Path() / "none").string(), ".*");
  name = "kept";
  EXPECT_FALSE(missing.Next(name));
  EXPECT_EQ(name, "kept");
}

}  // namespace
