// Helpers of the trader-table tests: a fixed clock, data directory and address in place of the
// server core, a capture of the default logger, record builders, and a table emptied per test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "core/sys/critical_section_lock.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"
#include "risk/test/walk_keys.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_table.h"
#include "testsupport/gcc_false_warnings.h"
#include "testsupport/temp_dir.h"

namespace kx_risk_test {

using namespace kx_deprecated_core_ns;
using kx_coreutils_ns::KXDate;
using kx_coreutils_ns::KXTime;

inline constexpr int32_t kExchA = 7;
inline constexpr int32_t kExchB = 9;

// The directory of the risk-limits trace log, one for the whole test program.
inline std::string LogDir() {
  static kx_test::TempDir dir;
  return dir.Path().string() + "/";
}

class FixedEnvironment : public RiskEnvironment {
 public:
  void GetLocalDateTime(KXDate& date, KXTime& time) override {
    date = m_date;
    time = m_time;
  }
  KXDate GetProcessDate() override { return m_processDate; }
  std::string GetLogfileDir() override { return LogDir(); }
  std::string GetDatfileDir() override { return m_dir; }
  std::string GetEnvironmentName() override { return m_environment; }
  uint32_t GetLocalAddress() override { return inet_addr("192.168.7.21"); }

  KXDate m_date{31, 12, 2024};
  KXTime m_time{250, 9, 5, 14};
  KXDate m_processDate{15, 3, 2025};
  std::string m_dir;
  std::string m_environment = "PROD";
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

// Each test starts with an empty table, no audit period, the fixed environment and known
// exchanges kExchA and kExchB.
class RiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx_core_ns::AddExchangeId(kExchA);
    kx_core_ns::AddExchangeId(kExchB);
    m_env.m_dir = m_dir.Path().string() + "/";
    SetRiskEnvironment(&m_env);
    detail::ResetLocalAddressCache();
    TLCacheLocalAddress();
    TLCloseRiskAudit();
    TLClearTraderDatabase();
    kx_log::GetDefaultLogger().Flush(true);
    m_logStart = DefaultLog().Lines().size();
  }
  void TearDown() override {
    TLCloseRiskAudit();
    TLClearTraderDatabase();
    SetRiskEnvironment(nullptr);
  }

  // The texts of the lines logged since the test began under the identifier.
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

  kx_test::TempDir m_dir;
  FixedEnvironment m_env;
  size_t m_logStart = 0;
};

// The slot of a live trader, from the table walk; -1 when unknown.
inline int32_t SlotOf(const std::string& wanted) {
  char key[kTraderKeySize] = {};
  uint32_t cursor = 0;
  for (int more = TLGetFirstTrader(key, cursor); more != 0; more = TLGetNextTrader(key, cursor))
    if (wanted == key) return static_cast<int32_t>(cursor) - 1;
  return -1;
}

// Removes a live trader as the deletion of an administrator does.
inline void RemoveTrader(const std::string& key) {
  kx_coreutils_ns::CriticalSectionLock lock(TLGetTraderTableLock());
  TraderDB* entry = TLFindTrader(key.c_str());
  ASSERT_NE(entry, nullptr);
  TLRemoveTraderAt(entry, SlotOf(key));
}

inline LCTraderInfo Trader(const char* member, const char* group, const char* trader,
                           const std::string& accounts = "ACC", const char* alias = "") {
  LCTraderInfo info;
  // Identifiers of the fields' full width are cut to leave the terminating zero, on purpose.
  KX_GCC_FALSE_TRUNCATION_BEGIN
  std::strncpy(info.szMember, member, sizeof info.szMember - 1);
  std::strncpy(info.szGroup, group, sizeof info.szGroup - 1);
  std::strncpy(info.szTrader, trader, sizeof info.szTrader - 1);
  std::strncpy(info.szAlias, alias, sizeof info.szAlias - 1);
  KX_GCC_FALSE_WARNING_END
  info.szBofAccount = accounts;
  return info;
}

inline LCExchTrader Account(int32_t exchange, const char* member, const char* group,
                            const char* trader) {
  LCExchTrader account;
  account.iExchange = exchange;
  std::strncpy(account.szMember, member, sizeof account.szMember - 1);
  std::strncpy(account.szGroup, group, sizeof account.szGroup - 1);
  std::strncpy(account.szTrader, trader, sizeof account.szTrader - 1);
  return account;
}

inline LCProductLimit Limit(int32_t exchange, int32_t type, const char* chars, int32_t maxPos,
                            int32_t margin = 0) {
  LCProductLimit limit;
  limit.stProduct.srs_exch_id = exchange;
  limit.stProduct.prod_type = type;
  std::strncpy(limit.stProduct.prod_chr, chars, sizeof limit.stProduct.prod_chr);
  limit.iMaxPos = maxPos;
  limit.iTrdMargin = margin;
  return limit;
}

// Two credit limits with the same fields, stamp included.
inline bool SameCredit(const LCCreditLimit& a, const LCCreditLimit& b) {
  return a.iCredit == b.iCredit && a.eTradingPermitted == b.eTradingPermitted &&
         a.eIgnorePL == b.eIgnorePL && a.eRiskCheck == b.eRiskCheck &&
         a.stIPAddress.s_addr == b.stIPAddress.s_addr && a.stDate.m_day == b.stDate.m_day &&
         a.stDate.m_month == b.stDate.m_month && a.stDate.m_year == b.stDate.m_year &&
         a.stTime.m_millisecond == b.stTime.m_millisecond &&
         a.stTime.m_second == b.stTime.m_second && a.stTime.m_minute == b.stTime.m_minute &&
         a.stTime.m_hour == b.stTime.m_hour &&
         std::memcmp(a.szWhoModified, b.szWhoModified, sizeof a.szWhoModified) == 0 &&
         std::memcmp(a.szCurrency, b.szCurrency, sizeof a.szCurrency) == 0;
}

inline in_addr Address(const char* dotted) {
  in_addr address{};
  address.s_addr = inet_addr(dotted);
  return address;
}

// The trader of the limit-train fixture, MGT1: accounts on both exchanges, two product limits,
// trader counter 5, global counter 42.
inline void AddTrainFixtureTrader() {
  const LCTraderInfo info = Trader("M", "G", "T1", "A1", "alias");
  ASSERT_EQ(TLAddTrader(&info), 1);
  ASSERT_EQ(TLUpdateExchTrader("MGT1", Account(kExchA, "XM", "XG", "XT")), 1);
  ASSERT_EQ(TLUpdateExchTrader("MGT1", Account(kExchB, "YM", "YG", "YT")), 1);
  ASSERT_TRUE(TLUpdateProductLimit("MGT1", Limit(kExchA, 1, "FDAX", 20, 1500), 1));
  ASSERT_TRUE(TLUpdateProductLimit("MGT1", Limit(kExchB, 2, "ES", 30), 1));
  TLSetTraderUpdateCounter("MGT1", 5);
  TLSetUpdateCounter(42);
}

}  // namespace kx_risk_test
