// A fresh process with only a configuration directory and the real store: logging starts and
// every setting of the lower layers comes from the files, none from a built-in default.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kx_date.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the probe with its standard output in `outPath`; the exit status, or -1 when it did not
// end in time or was killed.
int RunProbe(const std::vector<std::string>& args, const std::string& outPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> ParseLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      values[line] = "!";
    } else {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

std::string Value(const std::string& dn, const std::string& text) {
  return "  <config-value dn=\"" + dn + "\">\n    <value>" + text + "</value>\n  </config-value>\n";
}

std::string Today() {
  kx_coreutils_ns::KXDate d{};
  kx_coreutils_ns::GetTodaysDate(d);
  char text[16];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d", d.m_year, d.m_month, d.m_day);
  return text;
}

TEST(FreshProcess, StartsLoggingAndReadsEverySettingFromItsConfigurationDirectory) {
  kx_test::TempDir root;
  const fs::path config = fs::path(root.Path()) / "config";
  const fs::path logs = fs::path(root.Path()) / "logs";
  const fs::path keyFile = fs::path(root.Path()) / "decrypt.key";
  fs::create_directories(config);
  fs::create_directories(logs);
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.xml", config / "cofrax.xml");
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", config / "cofrax.dtd");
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

  const std::string out = root.File("probe.out");
  ASSERT_EQ(RunProbe({KX_START_PROBE, "-cofraxpath", config.string()}, out), 0)
      << kx_test::ReadText(out);
  auto got = ParseLines(kx_test::ReadText(out));
  EXPECT_EQ(got["stream"], "started");
  EXPECT_EQ(got["severity"], "4");
  EXPECT_EQ(got["logdir"], logs.string() + "/");
  EXPECT_EQ(got["environment"], "UAT");
  EXPECT_EQ(got["Cofrax.Core.Messaging.Proximity-Specific.Local.Interface"], "127.0.0.1");
  EXPECT_EQ(got["Cofrax.Core.DecryptionKeyFile"], keyFile.string());
  EXPECT_EQ(got["Cofrax.Core.Accounts.PamService"], "velmserv-test");
  EXPECT_EQ(got["deciphered"], "Trader secret 0042");
  const std::string log = kx_test::ReadText((logs / ("PROBE_" + Today() + ".log")).string());
  EXPECT_NE(log.find("probe started"), std::string::npos) << log;
}

}  // namespace
