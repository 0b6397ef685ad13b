#include "logins/locked_accounts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/exchange_ids.h"
#include "logins/test/login_test_support.h"
#include "messages/server/account.h"
#include "stream/trn_code_values.h"

namespace {

using namespace kx_login_test;
using kx_test::ReadText;
using kx_test::WriteText;

class LockedAccountsTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    AddExchangeId(5);
    AddExchangeId(9);
  }
  std::string File() const { return m_env.m_dataDir + kLockedAccountsFileName; }
};

TEST_F(LockedAccountsTest, FileHoldsLockedOutEntriesWithTheAddressWordPrintedSigned) {
  EXPECT_TRUE(LockAccount(9, "MEM2", "G2", "T2", inet_addr("10.0.0.200")));
  EXPECT_TRUE(LockAccount(5, "MEM1", "GRP", "TRD1", inet_addr("10.0.0.1")));
  EXPECT_TRUE(LockAccount(77, "NONAME", "G", "T", inet_addr("10.0.0.3")));  // no exchange name
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    LockedAccount* entry = nullptr;
    ASSERT_TRUE(FindLockedAccount(5, "MEM1", "GRP", "TRD9", inet_addr("10.0.0.1"), true, entry));
    entry->count = 2;  // counted but not locked out: neither saved nor sent
  }
  ASSERT_EQ(SaveLockedAccounts(), 1);
  EXPECT_EQ(ReadText(File()),
            "5 Exch_5 MEM1; GRP; TRD1; 16777226 10.0.0.1\r\n"
            "9 Exch_9 MEM2; G2; T2; -939524086 10.0.0.200\r\n"
            "77  NONAME; G; T; 50331658 10.0.0.3\r\n");

  // A restart keeps every lock-out, the one without an exchange name too; a second load adds
  // nothing.
  ClearLockedAccounts();
  ASSERT_EQ(LoadLockedAccounts(), 1);
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.0.1"), 3);
  EXPECT_EQ(CountOf(9, "MEM2", "G2", "T2", "10.0.0.200"), 3);
  EXPECT_EQ(CountOf(77, "NONAME", "G", "T", "10.0.0.3"), 3);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD9", "10.0.0.1"), -1);
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  EXPECT_EQ(GetLockedAccountTable()[5].size(), 1u);
}

TEST_F(LockedAccountsTest, ReaderTakesOnlySevenFieldLinesAndCutsLongIdentifiers) {
  WriteText(File(),
            "5 Exch_5 MEM1; GRP; TRD1; 16777226 10.0.0.1\n"               // LF alone
            "5   Exch_5   ABCDEFGHIJKLMN; GROUP; T; 16777226 10.0.0.1\n"  // runs of blanks
            "5 Exch_5 SHORT; G; T; 16777226\n"                            // six fields
            "5 Exch_5 EXTRA; G; T; 16777226 10.0.0.1 more\n"              // eight fields
            "\n"
            "x Exch_5 ZERO; G; T; 1 0.0.0.1\r\n"        // non-numeric exchange
            "5 Exch_5 ;X; G; T; 16777226 10.0.0.1\n");  // member begins ';'
  ASSERT_EQ(LoadLockedAccounts(), 1);
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  const auto& table = GetLockedAccountTable();
  ASSERT_EQ(table.count(5), 1u);
  std::vector<std::string> seen;
  for (const auto& [exchange, accounts] : table) {
    for (const LockedAccount& a : accounts) {
      seen.push_back(std::to_string(exchange) + "|" + a.member + "|" + a.group + "|" + a.trader +
                     "|" + std::to_string(a.address) + "|" + std::to_string(a.count));
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"0|ZERO|G|T|1|3", "5|MEM1|GRP|TRD1|16777226|3",
                                      "5|ABCDEFGHIJK|GRO|T|16777226|3", "5||G|T|16777226|3"}));
}

TEST_F(LockedAccountsTest, FileProblemsAreReportedAndLeaveTheTableAndOldFile) {
  EXPECT_EQ(LoadLockedAccounts(), 0);
  EXPECT_EQ(Logged(10000995),
            (std::vector<std::string>{"Could not open account file for reading"}));

  ASSERT_EQ(SaveLockedAccounts(), 1);
  EXPECT_EQ(ReadText(File()), "");  // nothing locked out: an empty file

  ASSERT_TRUE(LockAccount(5, "M", "G", "T", 1));
  m_env.m_dataDir = m_dir.Path().string() + "/missing/";
  EXPECT_EQ(SaveLockedAccounts(), 0);
  m_env.m_dataDir.clear();
  EXPECT_EQ(SaveLockedAccounts(), 0);
  EXPECT_EQ(Logged(10000996).size(), 2u);
  EXPECT_EQ(CountOf(5, "M", "G", "T", "1.0.0.0"), 3);
}

kx_core_ns::Reply AccountList(int32_t code, int32_t claimed,
                              const std::vector<kx_core_ns::Account>& records) {
  auto* list = new kx_core_ns::SAR_Account(static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) list->GetArray()[i] = records[i];
  kx_core_ns::Reply reply;
  reply.SetPayload(list, false);
  reply.header.trnCode = code;
  reply.header.nElements = claimed;
  kx_core_ns::Reply copy(reply);  // the envelope owns its copy of the list
  delete list;
  return copy;
}

kx_core_ns::Account Record(int32_t exchange, const char* member, const char* group,
                           const char* trader, const char* address) {
  kx_core_ns::Account a;
  a.iExchange = exchange;
  std::strcpy(a.szMemberId, member);
  std::strcpy(a.szGroupId, group);
  std::strcpy(a.szTraderId, trader);
  a.iIPAddr = static_cast<int32_t>(inet_addr(address));
  return a;
}

TEST_F(LockedAccountsTest, PeerListsLockAndUnlocksRemoveWhateverTheCount) {
  // The header claims more records than the list carries: only the carried ones apply.
  const auto list =
      AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, 5,
                  {Record(5, "A", "G", "T", "10.0.0.1"), Record(9, "B", "G", "T", "10.0.0.2")});
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  EXPECT_EQ(CountOf(5, "A", "G", "T", "10.0.0.1"), 3);
  EXPECT_EQ(CountOf(9, "B", "G", "T", "10.0.0.2"), 3);
  EXPECT_FALSE(std::filesystem::exists(File()));  // a list is saved at its end message

  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    LockedAccount* entry = nullptr;
    ASSERT_TRUE(FindLockedAccount(5, "C", "G", "T", inet_addr("10.0.0.3"), true, entry));
    entry->count = 2;
  }
  const auto unlock =
      AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 3,
                  {Record(5, "A", "G", "T", "10.0.0.1"), Record(5, "C", "G", "T", "10.0.0.3"),
                   Record(42, "Z", "G", "T", "10.0.0.4")});
  EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
  EXPECT_EQ(CountOf(5, "A", "G", "T", "10.0.0.1"), -1);
  EXPECT_EQ(CountOf(5, "C", "G", "T", "10.0.0.3"), -1);
  EXPECT_EQ(ReadText(File()), "9 Exch_9 B; G; T; 33554442 10.0.0.2\r\n");

  // Other codes and messages without a list change nothing.
  const auto other =
      AccountList(kx_stream_ns::KX_ACCOUNT_END, 1, {Record(5, "D", "G", "T", "10.0.0.5")});
  EXPECT_EQ(ApplyAccountMessage(&other), 1);
  kx_core_ns::Reply empty;
  empty.header.trnCode = kx_stream_ns::KX_ACCOUNT_REPLY;
  EXPECT_EQ(ApplyAccountMessage(&empty), 1);
  EXPECT_EQ(ApplyAccountMessage(nullptr), 1);
  EXPECT_EQ(CountOf(5, "D", "G", "T", "10.0.0.5"), -1);
}

}  // namespace
