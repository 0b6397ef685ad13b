// Runs the demo service in the console ("NOSVC L2C") and stops it with SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

TEST(ServiceDemo, ConsoleRunLogsToConsoleAndBothFilesAndStopsOnSigint) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kx_service_demo_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
  }
  env.push_back("KXDEMO_LOGDIR=" + dir.string());
  env.push_back("KXDEMO_ENV=demoenv");
  env.push_back("KX_REGISTRY_FILE=" + (dir / "registry.ini").string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = KX_SERVICE_DEMO, nosvc = "NOSVC", l2c = "l2c";
  char* argv[] = {program.data(), nosvc.data(), l2c.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadAll(dir / "stdout").find("demo running") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10000);
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Console: format 2, without message identifiers.
  const std::string console = ReadAll(dir / "stdout");
  EXPECT_NE(console.find("Starting up KXDEMO 1.2.3.4."), std::string::npos) << console;
  EXPECT_NE(console.find("Shutting down KXDEMO"), std::string::npos) << console;
  EXPECT_EQ(console.find("10000355"), std::string::npos) << console;

  // The private log: format 3, with message identifiers.
  const std::string main = ReadAll(dir / ("KXDEMO_" + Today() + ".log"));
  EXPECT_NE(main.find("10000355"), std::string::npos) << main;
  EXPECT_NE(main.find("Shutting down KXDEMO"), std::string::npos) << main;
  EXPECT_EQ(main.find("demo on the shared log"), std::string::npos);

  // The shared log: format 0, naming the application and the environment.
  const std::string shared = ReadAll(dir / ("KX_" + Today() + ".log"));
  EXPECT_NE(shared.find("demo on the shared log"), std::string::npos) << shared;
  EXPECT_NE(shared.find("kx_service_demo"), std::string::npos) << shared;
  EXPECT_NE(shared.find("DEMOENV"), std::string::npos) << shared;

  EXPECT_FALSE(std::filesystem::exists(dir / "registry.ini"));  // console runs leave no marks
  std::filesystem::remove_all(dir);
}

}  // namespace
