// The limit listener's debug log: its dated name in a log directory whose own dots stay, its
// heading, the audit entries it receives, and that it opens only while no audit or debug file is
// open, leaving the open one in use.
#include "risk/risk_debug_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/sys/environment.h"
#include "risk/test/risk_fixture.h"
#include "testsupport/temp_dir.h"

namespace kx_risk_test {
namespace {

namespace fs = std::filesystem;

class LogDirEnvironment : public FixedEnvironment {
 public:
  std::string GetLogfileDir() override { return m_logDir; }
  std::string m_logDir;
};

class RiskDebugLog : public RiskTest {
 protected:
  void SetUp() override {
    RiskTest::SetUp();
    m_logEnv.m_dir = m_env.m_dir;
    m_logEnv.m_logDir = (m_dir.Path() / "logs.v2").string() + "/";
    fs::create_directories(m_logEnv.m_logDir);
    SetRiskEnvironment(&m_logEnv);
  }
  fs::path DebugFile() const {
    std::string name = kx_coreutils_ns::SysGetModuleName() + "_31_12_2024_Risk";
    std::replace(name.begin(), name.end(), '.', '_');
    return fs::path(m_logEnv.m_logDir) / (name + ".log");
  }

  LogDirEnvironment m_logEnv;
};

TEST_F(RiskDebugLog, OpensDatedInTheLogDirectoryAndReceivesTheAuditEntries) {
  ASSERT_EQ(TLOpenRiskDebugLog("MGT1"), 1);
  EXPECT_TRUE(TLIsRiskAuditOpen());
  const LCTraderInfo first = Trader("M", "G", "T1");
  ASSERT_EQ(TLAddTrader(&first), 1);
  // A second open fails and leaves the first file open and in use.
  EXPECT_EQ(TLOpenRiskDebugLog("MGT2"), 0);
  const LCTraderInfo second = Trader("M", "G", "T2");
  ASSERT_EQ(TLAddTrader(&second), 1);
  EXPECT_EQ(TLCloseRiskDebugLog(), 1);
  EXPECT_FALSE(TLIsRiskAuditOpen());

  const std::string text = kx_test::ReadText(DebugFile());
  EXPECT_EQ(text.rfind("31.12.2024-", 0), 0u) << text;
  EXPECT_NE(text.find(" Updating Risk Parameters of MGT1\r\n" + std::string(78, '*') + "\r\n\r\n"),
            std::string::npos);
  EXPECT_LT(text.find("Added Trader: MGT1"), text.find("Added Trader: MGT2"));
  EXPECT_EQ(text.find("MGT2\r\n***"), std::string::npos);
  EXPECT_EQ(Logged(10000899), (std::vector<std::string>{"Could not open debug log for writing."}));
}

TEST_F(RiskDebugLog, RefusedWhileAnAuditPeriodIsOpenOrWithoutItsDirectory) {
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0), 1);
  EXPECT_EQ(TLOpenRiskDebugLog("MGT1"), 0);
  EXPECT_TRUE(TLIsRiskAuditOpen());
  TLCloseRiskAudit();
  EXPECT_FALSE(fs::exists(DebugFile()));

  m_logEnv.m_logDir = (m_dir.Path() / "absent").string() + "/";
  EXPECT_EQ(TLOpenRiskDebugLog("MGT1"), 0);
  EXPECT_FALSE(TLIsRiskAuditOpen());
  EXPECT_EQ(Logged(10000899),
            (std::vector<std::string>(2, "Could not open debug log for writing.")));
}

}  // namespace
}  // namespace kx_risk_test
