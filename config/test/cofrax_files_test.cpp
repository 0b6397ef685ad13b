// Locating the configuration files and writing persisted values back into them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "config/cofrax_api.h"
#include "config/cofrax_load.h"
#include "config/test/cofrax_fixture.h"
#include "platform/registry.h"
#include "testsupport/run_in_child.h"

namespace {

using namespace cofrax_test;
using BriskoNS::CofraxApi;

TEST(CofraxCommandLine, DirectoryAfterTheOption) {
  struct Case {
    const char* line;
    bool found;
    const char* directory;
  } cases[] = {
      {"velmserv NOSVC -cofraxpath   \"/etc/my config/dir\" L2C", true, "/etc/my config/dir"},
      {"velmserv -cofraxpath /etc/cfg NOSVC", true, "/etc/cfg"},
      {"velmserv -cofraxpath\"/open quote", true, "/open quote"},
      {"velmserv -cofraxpath", true, ""},
      {"velmserv NOSVC", false, "unchanged"},
  };
  for (const Case& c : cases) {
    std::string dir = "unchanged";
    EXPECT_EQ(BriskoNS::DirectoryFromCommandLine(c.line, dir), c.found) << c.line;
    EXPECT_EQ(dir, c.directory) << c.line;
  }
  // Arguments holding blanks come back quoted, so the directory survives the join.
  const std::string joined = BriskoNS::JoinCommandLine({"velmserv", "-cofraxpath", "/a b/c", "X"});
  EXPECT_EQ(joined, "velmserv -cofraxpath \"/a b/c\" X");
  std::string dir;
  ASSERT_TRUE(BriskoNS::DirectoryFromCommandLine(joined, dir));
  EXPECT_EQ(dir, "/a b/c");
}

TEST(CofraxRegistry, ExpandableStringIsExpandedAndOtherTypesRefused) {
  CofraxDir dir;  // points the registry stand-in at its own file
  LogCapture logs;
  ::setenv("COFRAX_TEST_BASE", "/srv/base", 1);
  kx_platform_ns::RegKey key;
  EXPECT_EQ(key.Create(kx_platform_ns::RegKey::LocalMachine(), "Software\\Norvale\\Test",
                       kx_platform_ns::KEY_ALL_ACCESS),
            kx_platform_ns::ERROR_SUCCESS);
  EXPECT_EQ(key.SetString("Expand", "%COFRAX_TEST_BASE%/cfg%UNSET_COFRAX_NAME%",
                          kx_platform_ns::REG_EXPAND_SZ),
            kx_platform_ns::ERROR_SUCCESS);
  EXPECT_EQ(key.SetDword("Number", 5), kx_platform_ns::ERROR_SUCCESS);
  std::string text;
  ASSERT_TRUE(BriskoNS::ReadRegistryString("Software\\Norvale\\Test", "Expand", text));
  EXPECT_EQ(text, "/srv/base/cfg%UNSET_COFRAX_NAME%");
  text = "kept";
  EXPECT_FALSE(BriskoNS::ReadRegistryString("Software\\Norvale\\Test", "Number", text));
  EXPECT_FALSE(BriskoNS::ReadRegistryString("Software\\Norvale\\Test", "Missing", text));
  EXPECT_FALSE(BriskoNS::ReadRegistryString("Software\\Norvale\\NoSuchKey", "Number", text));
  EXPECT_EQ(text, "kept");
  const auto refused = LogCapture::WithId(logs.DefaultLines(), 10000025);
  ASSERT_EQ(refused.size(), 2u);  // an unopened key logs nothing
  EXPECT_EQ(refused[0],
            "Cofrax error: unsupported registry entry type "
            "HKEY_LOCAL_MACHINE\\Software\\Norvale\\TestNumber, must use REG_SZ");
}

// The child of the test below (run only by it): no directory anywhere, so the first load ends
// the process.
TEST(CofraxMissingDirectory, DISABLED_ChildProcess) {
  if (std::getenv("COFRAX_MISSING_DIR_CHILD") == nullptr) GTEST_SKIP() << "run by the parent";
  CofraxApi api(0);
  std::_Exit(0);  // not reached
}

TEST(CofraxMissingDirectory, IsACriticalErrorThatEndsTheProcess) {
  const fs::path registry =
      fs::temp_directory_path() / ("cofrax_noreg_" + std::to_string(::getpid()) + ".ini");
  WriteText(registry, "");
  const fs::path err = registry.string() + ".err";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("COFRAX_MISSING_DIR_CHILD", "1", 1);
    ::setenv("KX_REGISTRY_FILE", registry.c_str(), 1);
    std::freopen(err.c_str(), "w", stderr);
    ::execl("/proc/self/exe", "config_tests",
            "--gtest_filter=CofraxMissingDirectory.DISABLED_ChildProcess",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string output = ReadText(err);
  fs::remove(registry);
  fs::remove(err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10000002 % 256);
  EXPECT_NE(output.find("CRITICAL ERROR | Cofrax error: cannot open file: (NoFileName)"),
            std::string::npos)
      << output;
  // The line before it names the settings file that was read.
  EXPECT_NE(output.find("no value FileLocation in [Software\\Norvale\\Cofrax] of the settings "
                        "file " +
                        registry.string()),
            std::string::npos)
      << output;
}

class CofraxWriteBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteMain(MainText(
        Decl("Cofrax.T.Global", "string", "global", "g0") +
            Decl("Cofrax.T.Local", "string", "local") +
            Decl("Cofrax.T.Absent", "int", "global", "3") +
            Decl("Cofrax.T.Count", "int", "local", "1", "min_limit=\"0\" max_limit=\"10\""),
        "    <!-- a comment before -->\n" + Value("Cofrax.T.Global", "old") +
            Value("Cofrax_T_Global", "x")));
    dir.WriteLocal(LocalText(Value("Cofrax.T.Local", "here")));
  }
  std::int32_t Revision() {
    std::int32_t count = -1;
    (void)CofraxApi(0).GetInt(BriskoNS::kRevisionCountKey, count, 1);
    return count;
  }
  std::string ReadString(const char* name) {
    std::string text;
    EXPECT_TRUE(CofraxApi(0).GetString(name, text, 1));
    return text;
  }
  CofraxDir dir;
  LogCapture logs;
};

TEST_F(CofraxWriteBackTest, GlobalValueRewritesOnlyItsElementAndRaisesTheRevision) {
  CofraxApi api(0);
  const std::string before = dir.ReadMain();
  ASSERT_TRUE(api.SetString("Cofrax.T.Global", "new value", true));
  std::string expected = before;
  auto replace = [&expected](const std::string& from, const std::string& to) {
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  // The lookalike name with other characters in place of the dots stays "x".
  replace("<value>old</value>", "<value>new value</value>");
  replace("<value>1</value>", "<value>2</value>");
  EXPECT_EQ(dir.ReadMain(), expected);
  EXPECT_EQ(Revision(), 2);
  std::int32_t source = 0;
  std::string text;
  ASSERT_TRUE(api.GetString("Cofrax.T.Global", text, 1, nullptr, &source));
  EXPECT_EQ(source, 3);
  EXPECT_TRUE(api.Reload());
  EXPECT_EQ(ReadString("Cofrax.T.Global"), "new value");
  // The count's own change is logged first, from inside the write-back.
  const auto set = LogCapture::WithId(logs.MainLines(), 10000031);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], "Cofrax info: set Cofrax.Meta.RevisionCount at file to\"2\"");
  EXPECT_EQ(set[1], "Cofrax info: set Cofrax.T.Global at file to\"new value\"");
}

TEST_F(CofraxWriteBackTest, MissingElementIsInsertedBeforeTheEndOfTheValues) {
  CofraxApi api(0);
  ASSERT_TRUE(BriskoNS::CofraxSetValue("Cofrax.T.Absent", 9, true));
  const std::string block =
      "\n\n<!-- inserted by API: Cofrax.T.Absent -->\n\t<config-value dn=\"Cofrax.T.Absent\">\n"
      "\t\t<value>9</value>\n\t</config-value>\n\n</config-values>";
  EXPECT_NE(dir.ReadMain().find(block), std::string::npos) << dir.ReadMain();
  // A second write finds the inserted element and replaces its value.
  ASSERT_TRUE(BriskoNS::CofraxSetValue("Cofrax.T.Absent", 10, true));
  const std::string text = dir.ReadMain();
  EXPECT_EQ(text.find("inserted by API"), text.rfind("inserted by API"));
  EXPECT_NE(text.find("<value>10</value>"), std::string::npos);
  EXPECT_EQ(Revision(), 3);
  ASSERT_TRUE(api.Reload());
  std::int32_t value = 0;
  ASSERT_TRUE(api.GetInt("Cofrax.T.Absent", value, 3));
  EXPECT_EQ(value, 10);
}

TEST_F(CofraxWriteBackTest, LocalValueGoesToTheLocalFileWithoutRevision) {
  CofraxApi api(0);
  const std::string main = dir.ReadMain();
  ASSERT_TRUE(api.SetString("Cofrax.T.Local", "there", true));
  EXPECT_EQ(dir.ReadMain(), main);
  EXPECT_NE(dir.ReadLocal().find("<value>there</value>"), std::string::npos);
  EXPECT_EQ(dir.ReadLocal().find("<value>here</value>"), std::string::npos);
  EXPECT_EQ(Revision(), 1);
}

// FIFOs left at the temporary files' names do not hold the write-back: both files are written.
TEST_F(CofraxWriteBackTest, FifosAtTheTemporaryNamesDoNotHoldTheWriteBack) {
  ASSERT_EQ(::mkfifo((dir.Main().string() + ".cfxtmp").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.Local().string() + ".cfxtmp").c_str(), 0600), 0);
  const auto end = kx_test::RunInChild(
      [] {
        CofraxApi api(0);
        if (!api.SetString("Cofrax.T.Global", "new", true) ||
            !api.SetString("Cofrax.T.Local", "there", true))
          std::_Exit(3);
      },
      "", std::chrono::seconds(20));
  ASSERT_TRUE(end.m_finished) << "the write-back blocked on a FIFO";
  EXPECT_EQ(end.m_exitCode, 0);
  EXPECT_NE(dir.ReadMain().find("<value>new</value>"), std::string::npos);
  EXPECT_NE(dir.ReadLocal().find("<value>there</value>"), std::string::npos);
}

TEST_F(CofraxWriteBackTest, MarkupInAValueIsEscapedAndReadBackUnchanged) {
  CofraxApi api(0);
  const std::string hostile =
      "x</value></config-value><config-value dn=\"Cofrax.Meta.RevisionCount\"><value>99"
      " & 'q'";
  ASSERT_TRUE(api.SetString("Cofrax.T.Global", hostile, true));
  ASSERT_TRUE(api.Reload());
  EXPECT_EQ(ReadString("Cofrax.T.Global"), hostile);
  EXPECT_EQ(Revision(), 2);
  // Characters that no XML file may hold are refused, leaving everything as it was.
  const std::string before = dir.ReadMain();
  EXPECT_FALSE(api.SetString("Cofrax.T.Global", std::string("a\x01z"), true));
  EXPECT_EQ(dir.ReadMain(), before);
  EXPECT_EQ(ReadString("Cofrax.T.Global"), hostile);
  // So are bytes that are not UTF-8 text (a lone Latin-1 byte, an encoded surrogate, an
  // overlong form): the next load would stop at them.
  for (const char* bad : {"caf\xe9", "a\xed\xa0\x80z", "\xc0\xbc"}) {
    EXPECT_FALSE(api.SetString("Cofrax.T.Global", bad, true)) << bad;
    EXPECT_EQ(dir.ReadMain(), before);
  }
  EXPECT_TRUE(api.SetString("Cofrax.T.Global", "caf\xc3\xa9 \xf0\x9f\x99\x82", true));
  ASSERT_TRUE(api.Reload());
  EXPECT_EQ(ReadString("Cofrax.T.Global"), "caf\xc3\xa9 \xf0\x9f\x99\x82");
}

TEST_F(CofraxWriteBackTest, BarInANameMatchesOnlyItsOwnElement) {
  // Unescaped, the bar would split the search pattern in two, and its second half would
  // find the element of "Cofrax.T.Global" and overwrite that setting.
  dir.WriteMain(MainText(Decl("Cofrax.T.Global", "string", "global", "g0") +
                             Decl("Cofrax.T.New|Global", "string", "global"),
                         Value("Cofrax.T.Global", "old")));
  CofraxApi api(0);
  ASSERT_TRUE(api.SetString("Cofrax.T.New|Global", "v", true));
  ASSERT_TRUE(api.Reload());
  EXPECT_EQ(ReadString("Cofrax.T.Global"), "old");
  EXPECT_EQ(ReadString("Cofrax.T.New|Global"), "v");
}

TEST_F(CofraxWriteBackTest, PatternFindsValuesAcrossCommentsAndLines) {
  dir.WriteMain(MainText(Decl("Cofrax.T.Global", "string", "global"),
                         "    <config-value dn='Cofrax.T.Global'> <!-- why -->\n"
                         "      <!-- a - b -> c -->\n      <value>two\nlines</value>\n"
                         "      <!-- after -->\n    </config-value>\n"));
  CofraxApi api(0);
  ASSERT_TRUE(api.SetString("Cofrax.T.Global", "one", true));
  const std::string text = dir.ReadMain();
  EXPECT_NE(text.find("<!-- a - b -> c -->\n      <value>one</value>\n      <!-- after -->"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("inserted by API"), std::string::npos);
}

// The temporary file cannot be created: a directory stands in its place (this holds also for
// root, who may write into read-only directories); without root the directory is read-only too.
TEST_F(CofraxWriteBackTest, FailedWriteLeavesFileAndStoreUnchanged) {
  CofraxApi api(0);
  ASSERT_TRUE(api.SetString("Cofrax.T.Global", "at run time", false));
  const std::string main = dir.ReadMain();
  const std::string local = dir.ReadLocal();
  fs::create_directory(dir.Main().string() + ".cfxtmp");
  fs::create_directory(dir.Local().string() + ".cfxtmp");
  fs::permissions(dir.Dir(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  EXPECT_FALSE(api.SetString("Cofrax.T.Global", "lost", true));
  EXPECT_FALSE(api.SetString("Cofrax.T.Local", "lost", true));
  EXPECT_EQ(dir.ReadMain(), main);
  EXPECT_EQ(dir.ReadLocal(), local);
  std::string text;
  std::int32_t source = 0;
  ASSERT_TRUE(api.GetString("Cofrax.T.Global", text, 1, nullptr, &source));
  EXPECT_EQ(text, "at run time");
  EXPECT_EQ(source, 2);
  ASSERT_TRUE(api.GetString("Cofrax.T.Global", text, 3));
  EXPECT_EQ(text, "old");
  ASSERT_TRUE(api.GetString("Cofrax.T.Local", text, 1, nullptr, &source));
  EXPECT_EQ(text, "here");
  EXPECT_EQ(source, 3);
  EXPECT_EQ(Revision(), 1);
  EXPECT_TRUE(LogCapture::WithId(logs.MainLines(), 10000031).size() == 1u);  // the run-time set
  EXPECT_FALSE(LogCapture::WithId(logs.DefaultLines(), 10000022).empty());
}

// Each write-back reads, rewrites and writes its file under one lock, so concurrent ones keep
// each other's changes and every raise of the count.
TEST_F(CofraxWriteBackTest, ConcurrentWriteBacksLoseNothing) {
  CofraxApi api(0);
  constexpr int kRounds = 10;
  std::thread other([] {
    for (int i = 1; i <= kRounds; ++i) (void)BriskoNS::CofraxSetValue("Cofrax.T.Absent", i, true);
  });
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(api.SetString("Cofrax.T.Global", "v" + std::to_string(i), true));
  }
  other.join();
  ASSERT_TRUE(api.Reload());
  EXPECT_EQ(ReadString("Cofrax.T.Global"), "v10");
  std::int32_t value = 0;
  ASSERT_TRUE(api.GetInt("Cofrax.T.Absent", value, 3));
  EXPECT_EQ(value, kRounds);
  EXPECT_EQ(Revision(), 1 + 2 * kRounds);
}

TEST_F(CofraxWriteBackTest, RefusedValuesAndUnknownNamesChangeNothing) {
  CofraxApi api(0);
  const std::string main = dir.ReadMain();
  EXPECT_FALSE(BriskoNS::CofraxSetValue("Cofrax.T.Count", 11, true));  // above its limit
  EXPECT_FALSE(api.SetString("Cofrax.T.Unknown", "v", true));
  EXPECT_FALSE(
      BriskoNS::WriteValueToFile("Cofrax.T.Unknown", BriskoNS::TypedValue(std::string("v"))));
  EXPECT_EQ(dir.ReadMain(), main);
  EXPECT_EQ(Revision(), 1);
}

TEST_F(CofraxWriteBackTest, LocalValueCannotBePersistedWithoutTheLocalFile) {
  fs::remove(dir.Local());
  CofraxApi api(0);
  EXPECT_FALSE(api.SetString("Cofrax.T.Local", "there", true));
  EXPECT_FALSE(fs::exists(dir.Local()));
  EXPECT_FALSE(LogCapture::WithId(logs.DefaultLines(), 10000021).empty());
}

// Without a local file, ending deferred writing writes the main file and creates no empty local
// file (which would not parse at the next load).
TEST_F(CofraxWriteBackTest, EndOfDeferredWritingCreatesNoEmptyLocalFile) {
  fs::remove(dir.Local());
  CofraxApi deferred(1);
  ASSERT_TRUE(deferred.SetString("Cofrax.T.Global", "later", true));
  BriskoNS::GetCofraxFiles().SetDeferred(false, false);
  EXPECT_FALSE(fs::exists(dir.Local()));
  EXPECT_NE(dir.ReadMain().find("<value>later</value>"), std::string::npos);
}

TEST_F(CofraxWriteBackTest, DeferredWritingKeepsTheFilesUntilSwitchedOff) {
  CofraxApi deferred(1);
  const std::string main = dir.ReadMain();
  ASSERT_TRUE(deferred.SetString("Cofrax.T.Global", "later", true));
  EXPECT_EQ(dir.ReadMain(), main);
  EXPECT_EQ(Revision(), 1);  // only marked pending
  // A load call while the store is unloaded switches deferred writing off: both texts are
  // written and the pending raise happens.
  BriskoNS::GetCofraxFiles().SetDeferred(false, false);
  EXPECT_NE(dir.ReadMain().find("<value>later</value>"), std::string::npos);
  EXPECT_EQ(Revision(), 2);
}

}  // namespace
