// Logging across processes: demo programs that log, alone and two at once into one shared file.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/sys/kx_date.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"

namespace {

pid_t Spawn(const std::vector<std::string>& args) { return kx_test::SpawnProgram(args); }

int Wait(pid_t pid) { return kx_test::WaitChild(pid).m_exitCode; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0, end;
  while ((end = text.find("\r\n", pos)) != std::string::npos) {
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  EXPECT_EQ(pos, text.size()) << "text after the last CR LF";
  return lines;
}

std::string Today() {
  kx_coreutils_ns::KXDate d{};
  kx_coreutils_ns::GetTodaysDate(d);
  char text[16];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d", d.m_year, d.m_month, d.m_day);
  return text;
}

class LogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KX_LOCK_DIR", m_locks.Path().c_str(), 1); }
  kx_test::TempDir m_dir;
  kx_test::TempDir m_locks;
};

TEST_F(LogProcessTest, DemoProgramGetsAll600LinesInOrderInTodaysFile) {
  pid_t pid = Spawn({KX_LOG_DEMO, m_dir.Path(), "DEMO", "600", "0", "1", "line"});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(Wait(pid), 0);
  auto lines = Lines(kx_test::ReadText(m_dir.File("DEMO_" + Today() + ".log")));
  ASSERT_EQ(lines.size(), 600u);
  const std::regex format(
      R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3} \| \d+ \| INFO \| 00000100 \| line (\d+))");
  for (int i = 0; i < 600; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
    EXPECT_EQ(std::stoi(m[1]), i);
  }
}

TEST_F(LogProcessTest, TwoProcessesShareOneFileWithoutBrokenLines) {
  constexpr int kEach = 3000;
  pid_t a = Spawn({KX_LOG_DEMO, m_dir.Path(), "SHARED", std::to_string(kEach), "1", "1", "alpha"});
  pid_t b = Spawn({KX_LOG_DEMO, m_dir.Path(), "SHARED", std::to_string(kEach), "1", "1", "beta"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(Wait(a), 0);
  ASSERT_EQ(Wait(b), 0);
  auto lines = Lines(kx_test::ReadText(m_dir.File("SHARED_" + Today() + ".log")));
  // A writer that fell behind reports its batch size once it passes 2000.
  std::erase_if(lines, [](const std::string& l) {
    return l.find("| Queue High Water Mark: ") != std::string::npos;
  });
  ASSERT_EQ(lines.size(), 2u * kEach);
  const std::regex format(
      R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3} \| DEMO/TEST \| \d+ \| INFO \| 00000100 \| (alpha|beta) (\d+))");
  std::map<std::string, int> next;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    ASSERT_EQ(std::stoi(m[2]), next[m[1]]++) << line;
  }
  EXPECT_EQ(next["alpha"], kEach);
  EXPECT_EQ(next["beta"], kEach);
}

}  // namespace
