// Helpers of the login tests: an environment with its own data and configuration directories,
// settings, clock and clock rate in place of the server core, the default logger captured, and the
// login service's tables emptied per test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "core/sys/critical_section_lock.h"
#include "logins/kx_relay_config.h"
#include "logins/locked_accounts.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kx_login_test {

using namespace kx_core_ns;

class TestEnvironment : public LoginEnvironment {
 public:
  std::shared_ptr<kx_stream_ns::QELmSession> CreateSession() override {
    ++m_sessionsCreated;
    if (!m_makeSession) throw std::runtime_error("no messaging in this test");
    return m_makeSession();
  }
  std::string GetDatfileDir() override { return m_dataDir; }
  std::string GetConfigDir() override { return m_configDir; }
  uint32_t GetLocalAddress() override { return inet_addr("192.168.7.21"); }
  bool GetSetting(const char* name, std::string& value) override {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_settings.find(name);
    if (found == m_settings.end()) return false;
    value = found->second;
    return true;
  }
  // The server clock run `m_rate` times faster than real time.
  uint32_t RealMs(uint32_t ms) override { return ms / m_rate; }
  // The server clock's time, moved only by the test.
  int64_t NowMs() override { return m_nowMs; }

  void Set(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_settings[name] = value;
  }

  std::string m_dataDir, m_configDir;
  std::atomic<uint32_t> m_rate{1};
  std::atomic<int64_t> m_nowMs{1700000000000};
  std::atomic<int> m_sessionsCreated{0};
  std::function<std::shared_ptr<kx_stream_ns::QELmSession>()> m_makeSession;

 private:
  std::mutex m_lock;
  std::map<std::string, std::string> m_settings;
};

// The default logger's lines, captured once per process.
inline kx_log_test::CaptureStream& DefaultLog() {
  static std::shared_ptr<kx_log_test::CaptureStream> stream = [] {
    auto s = std::make_shared<kx_log_test::CaptureStream>();
    kx_log::GetDefaultLogger().Start(s, "TEST", "ENV");
    return s;
  }();
  return *stream;
}

// The table as a restart leaves it. A save still scheduled is written first, as the server's stop
// does: run later by the save thread, it would write the emptied table over the file.
inline void ClearLockedAccounts() {
  FlushLockedAccountsSave();
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  GetLockedAccountTable().clear();
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DefaultLog();
    m_env.m_dataDir = m_dir.Path().string() + "/";
    m_env.m_configDir = m_dir.Path().string() + "/";
    SetLoginEnvironment(&m_env);
    // Every account exists unless a test says otherwise.
    SetAccountKnownCheck([](const char*) { return true; });
    ClearLockedAccounts();
    ClearRelayExchangeMap();
    kx_log::GetDefaultLogger().Flush(true);
    m_logStart = DefaultLog().Lines().size();
  }
  void TearDown() override {
    FlushLockedAccountsSave();
    ClearLockedAccounts();
    ClearRelayExchangeMap();
    SetAccountKnownCheck(nullptr);
    SetLoginEnvironment(nullptr);
  }

  // The texts logged since the test began under the identifier.
  std::vector<std::string> Logged(unsigned id) {
    kx_log::GetDefaultLogger().Flush(true);
    const std::vector<std::string> lines = DefaultLog().Lines();
    std::vector<std::string> texts;
    for (size_t i = m_logStart; i < lines.size(); ++i) {
      if (lines[i].find(" | " + std::to_string(id) + " | ") != std::string::npos)
        texts.push_back(kx_log_test::TextOf(lines[i]));
    }
    return texts;
  }
  bool WaitLogged(unsigned id, size_t times = 1) {
    return kx_test::WaitUntil([&] { return Logged(id).size() >= times; });
  }
  int32_t CountOf(int32_t exchange, const char* member, const char* group, const char* trader,
                  const char* address) {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    LockedAccount* entry = nullptr;
    return FindLockedAccount(exchange, member, group, trader, inet_addr(address), false, entry)
               ? entry->count
               : -1;
  }

  kx_test::TempDir m_dir;
  TestEnvironment m_env;
  size_t m_logStart = 0;
};

}  // namespace kx_login_test
