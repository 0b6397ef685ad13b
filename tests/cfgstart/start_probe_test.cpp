// A fresh process with only a configuration directory and the real store: logging starts and
// every setting of the lower layers comes from the files, none from a built-in default.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Splits each line at its first '=', so "severity=4" gives "severity" -> "4" and a value may
// itself hold '='. A repeated name keeps its last value.
std::map<std::string, std::string> ParseLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      // A failed read arrives as "name!" and is stored under that whole text, so looking up the
      // plain name finds nothing.
      values.try_emplace(line, "!");
    } else {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

// The text goes into the XML unescaped, so callers must pass values without '<' or '&'.
std::string Value(const std::string& dn, const std::string& text) {
  return "  <config-value dn=\"" + dn + "\">\n    <value>" + text + "</value>\n  </config-value>\n";
}

TEST(FreshProcess, StartsLoggingAndReadsEverySettingFromItsConfigurationDirectory) {
  kx_test::TempDir root;
  const fs::path config = fs::path(root.Path()) / "config";
  const fs::path logs = fs::path(root.Path()) / "logs";
  const fs::path keyFile = fs::path(root.Path()) / "decrypt.key";
  fs::create_directories(config);
  fs::create_directories(logs);
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.xml", config / "cofrax.xml");
  // The local file written below names this DTD by a relative path, so it has to sit in the same
  // directory.
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", config / "cofrax.dtd");
  // These 24 characters are the key the probe's cipher bytes were made with; changing either one
  // alone breaks the "deciphered" check.
  kx_test::WriteText(keyFile.string(), "abcdefghijklmnopqrstuvwx\n");
  fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
  kx_test::WriteText(
      (config / "cofrax_local.xml").string(),
      "<?xml version=\"1.0\"?>\n<!DOCTYPE config-values SYSTEM \"cofrax.dtd\">\n"
      "<config-values>\n" +
          Value("Cofrax.Core.LogfileDir", logs.string()) +
          Value("Cofrax.Core.Velm.Environment", "uat") +
          Value("Cofrax.Core.LoggingSeverityLevel.AppSpecificLogFile", "4") +
          Value("Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", "127.0.0.1") +
          Value("Cofrax.Core.DecryptionKeyFile", keyFile.string()) +
          Value("Cofrax.Core.Accounts.PamService", "velmserv-test") + "</config-values>\n");

  // Kept outside the logs directory, which must end up holding exactly one file.
  const std::string out = root.File("probe.out");
  const pid_t probe =
      kx_test::SpawnProgram({KX_START_PROBE, "-cofraxpath", config.string()}, {}, out);
  ASSERT_GT(probe, 0);
  const kx_test::ChildEnd end = kx_test::WaitChild(probe);
  ASSERT_TRUE(end.m_finished && !end.m_signalled) << kx_test::ReadText(out);
  // The probe returns 3 when shutting down logging fails, so zero also covers the shutdown.
  ASSERT_EQ(end.m_exitCode, 0) << kx_test::ReadText(out);
  // Not const, because operator[] inserts an empty string for a missing name, which then fails its
  // comparison.
  auto got = ParseLines(kx_test::ReadText(out));
  EXPECT_EQ(got["stream"], "started");
  EXPECT_EQ(got["severity"], "4");
  // The directory is configured without a trailing slash but reported with one.
  EXPECT_EQ(got["logdir"], logs.string() + "/");
  EXPECT_EQ(got["environment"], "UAT");
  EXPECT_EQ(got["Cofrax.Core.Messaging.Proximity-Specific.Local.Interface"], "127.0.0.1");
  EXPECT_EQ(got["Cofrax.Core.DecryptionKeyFile"], keyFile.string());
  EXPECT_EQ(got["Cofrax.Core.Accounts.PamService"], "velmserv-test");
  EXPECT_EQ(got["deciphered"], "Trader secret 0042");
  // The main log is the program's own dated file in the configured directory.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
  // Stops here on any other count, since files[0] is used below.
  ASSERT_EQ(files.size(), 1u);
  // Searching backwards from position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(files[0].filename().string().rfind("PROBE_", 0), 0u) << files[0];
  const std::string log = kx_test::ReadText(files[0].string());
  EXPECT_NE(log.find("probe started"), std::string::npos) << log;
}

}  // namespace
