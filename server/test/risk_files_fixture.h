// Pieces of the risk-file transfer tests: a data directory the risk module reads and writes,
// filled with traders, their risk files and the traders list; programs that stand in for zip or
// unzip first on PATH; and a server clock whose waits pass a thousand times faster.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "risk/test/risk_fixture.h"
#include "risk/test/walk_keys.h"
#include "risk/trader_limit_file.h"
#include "risk/traders_list_file.h"
#include "server/server_clock.h"
#include "testsupport/temp_dir.h"

namespace kx_server_test {

class RiskDataDir {
 public:
  explicit RiskDataDir(const std::filesystem::path& path) : m_path(path) {
    std::filesystem::create_directories(path);
    m_env.m_dir = path.string() + "/";
    kx_deprecated_core_ns::SetRiskEnvironment(&m_env);
    kx_deprecated_core_ns::TLClearTraderDatabase();
  }
  ~RiskDataDir() {
    kx_deprecated_core_ns::TLClearTraderDatabase();
    kx_deprecated_core_ns::SetRiskEnvironment(nullptr);
  }
  RiskDataDir(const RiskDataDir&) = delete;
  RiskDataDir& operator=(const RiskDataDir&) = delete;

  // Replaces the table by one trader per key (member, group: its first two characters; trader:
  // the rest), writes their risk files and the traders list with the counter.
  void Write(const std::vector<std::string>& keys, int32_t counter) {
    using namespace kx_deprecated_core_ns;
    TLClearTraderDatabase();
    for (const std::string& key : keys) {
      const LCTraderInfo info = kx_risk_test::Trader(
          key.substr(0, 1).c_str(), key.substr(1, 1).c_str(), key.substr(2).c_str());
      ASSERT_EQ(TLAddTrader(&info), 1) << key;
      ASSERT_EQ(TLWriteTraderLimitFile(key.c_str()), 1) << key;
    }
    TLSetUpdateCounter(counter);
    ASSERT_EQ(TLWriteTradersFile(), 1);
  }
  // The keys of the table, sorted.
  static std::vector<std::string> Keys() {
    std::vector<std::string> keys = kx_risk_test::WalkKeys();
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // The names of the directory's plain files and folders, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string File(const std::string& name) const { return (m_path / name).string(); }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  kx_risk_test::FixedEnvironment m_env;
};

// Scripts first on PATH while the object lives.
class FakePrograms {
 public:
  FakePrograms() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (m_dir.Path().string() + ":" + m_oldPath).c_str(), 1);
  }
  ~FakePrograms() { ::setenv("PATH", m_oldPath.c_str(), 1); }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // A program `name` that runs the shell text `body`.
  void Add(const std::string& name, const std::string& body) {
    const std::string path = m_dir.File(name);
    kx_test::WriteText(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }

 private:
  kx_test::TempDir m_dir;
  std::string m_oldPath;
};

// The system clock whose waits (program time-outs, timers) last a thousandth of their length.
class ShortWaitsClock : public kx_server_ns::SystemServerClock {
 public:
  uint32_t RealMs(uint32_t ms) override { return ms >= 1000 ? ms / 1000 : (ms ? 1 : 0); }
};

}  // namespace kx_server_test
