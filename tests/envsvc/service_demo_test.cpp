// Runs the demo service in the console ("NOSVC L2C") and stops it with SIGINT.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>

#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) { return kx_test::ReadText(path); }

std::string Today() {
  const std::time_t now = std::time(nullptr);
  // The service's log names are matched by local date, so a UTC date would miss the files in the
  // hours when the two differ.
  std::tm local{};
  ::localtime_r(&now, &local);
  // A date such as 2024-01-31 takes 10 characters and the terminator, so 16 bytes hold it.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

TEST(ServiceDemo, ConsoleRunLogsToConsoleAndBothFilesAndStopsOnSigint) {
  // The holder has to outlive `dir`, which is only a reference to its path.
  kx_test::TempDir dirHolder;
  const std::filesystem::path& dir = dirHolder.Path();
  const pid_t pid =
      kx_test::SpawnProgram({KX_SERVICE_DEMO, "NOSVC", "l2c"},
                            {"NOTIFY_SOCKET", "KXDEMO_LOGDIR=" + dir.string(), "KXDEMO_ENV=demoenv",
                             "KX_REGISTRY_FILE=" + (dir / "registry.ini").string()},
                            (dir / "stdout").string());
  ASSERT_GT(pid, 0);
  // DemoMain logs this line after both loggers are set up. It tests its stop flag only after the
  // shared-log line, so even an immediate SIGINT leaves that line written.
  ASSERT_TRUE(kx_test::WaitUntil(
      [&] { return ReadAll(dir / "stdout").find("demo running") != std::string::npos; }));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const kx_test::ChildEnd end = kx_test::WaitChild(pid);
  ASSERT_TRUE(end.m_finished);
  // DemoMain returns 0 only once its loop has ended and logging is shut down; a failed logger
  // set-up returns 3.
  EXPECT_EQ(end.m_exitCode, 0);

  // Console: format 2, without message identifiers.
  const std::string console = ReadAll(dir / "stdout");
  EXPECT_NE(console.find("Starting up KXDEMO 1.2.3.4."), std::string::npos) << console;
  EXPECT_NE(console.find("Shutting down KXDEMO"), std::string::npos) << console;
  EXPECT_EQ(console.find("10000355"), std::string::npos) << console;

  // The private log: format 3, with message identifiers.
  const std::string main = ReadAll(dir / ("KXDEMO_" + Today() + ".log"));
  EXPECT_NE(main.find("10000355"), std::string::npos) << main;
  EXPECT_NE(main.find("Shutting down KXDEMO"), std::string::npos) << main;
  // This text goes through the default logger, so finding it here would mean the two logs are
  // mixed.
  EXPECT_EQ(main.find("demo on the shared log"), std::string::npos);

  // The shared log: format 0, naming the application and the environment.
  const std::string shared = ReadAll(dir / ("KX_" + Today() + ".log"));
  EXPECT_NE(shared.find("demo on the shared log"), std::string::npos) << shared;
  EXPECT_NE(shared.find("kx_service_demo"), std::string::npos) << shared;
  // The environment was passed as "demoenv"; the log shows it in upper case.
  EXPECT_NE(shared.find("DEMOENV"), std::string::npos) << shared;

  EXPECT_FALSE(std::filesystem::exists(dir / "registry.ini"));  // console runs leave no marks
}

}  // namespace
