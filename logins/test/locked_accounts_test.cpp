#include "logins/locked_accounts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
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

// Identities a peer may send that the file cannot hold or a login could never use: a blank, a
// ';' or a line break would corrupt or forge file lines.
struct BadIdentity {
  const char *member, *group, *trader;
};
const BadIdentity kBadIdentities[] = {
    {"MEM 1", "GRP", "TRD1"},  {"A;B", "GRP", "TRD1"},    {"MEM1", "G;", "TRD1"},
    {"MEM1", "GRP", "T\r\n5"}, {"MEM1", "GRP", "T\n9 X"}, {"", "GRP", "TRD1"},
    {"..", "GRP", "TRD1"},     {"MEM1", "GRP", "../x"},   {"MEM1", "G\t", "TRD1"}};

// The refusal lines the process logs while its refusal count goes from `before` to `after`: the
// first ten, then one in every thousand.
size_t RefusalLines(uint64_t before, uint64_t after) {
  size_t lines = 0;
  for (uint64_t n = before + 1; n <= after; ++n) lines += n <= 10 || n % 1000 == 0 ? 1 : 0;
  return lines;
}

TEST_F(LockedAccountsTest, PeerLockOutsAndListsWithUnusableIdentitiesAreRefusedAndLogged) {
  const uint64_t before = RefusedLockedAccounts();
  std::vector<kx_core_ns::Account> records;
  for (const BadIdentity& bad : kBadIdentities) {
    EXPECT_FALSE(LockAccount(5, bad.member, bad.group, bad.trader, inet_addr("10.0.0.1")))
        << bad.member << "/" << bad.group << "/" << bad.trader;
    records.push_back(Record(5, bad.member, bad.group, bad.trader, "10.0.0.2"));
  }
  records.push_back(Record(5, "MEM1", "GRP", "TRD1", "10.0.0.3"));
  const auto list =
      AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, static_cast<int32_t>(records.size()), records);
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  EXPECT_TRUE(LockAccount(5, "MEM2", "GRP", "TRD2", inet_addr("10.0.0.4")));
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    EXPECT_EQ(GetLockedAccountTable()[5].size(), 2u);
  }

  // Only the usable lock-outs are stored, and they are all there after a restart.
  ASSERT_EQ(SaveLockedAccounts(), 1);
  const std::string expected =
      "5 Exch_5 MEM1; GRP; TRD1; 50331658 10.0.0.3\r\n"
      "5 Exch_5 MEM2; GRP; TRD2; 67108874 10.0.0.4\r\n";
  EXPECT_EQ(ReadText(File()), expected);
  ClearLockedAccounts();
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.0.3"), 3);
  EXPECT_EQ(CountOf(5, "MEM2", "GRP", "TRD2", "10.0.0.4"), 3);

  // Each refusal is counted and the first ones are logged, without the identity's control
  // characters.
  const uint64_t after = RefusedLockedAccounts();
  EXPECT_EQ(after - before, 2 * std::size(kBadIdentities));
  const std::vector<std::string> refused = Logged(10000979);
  EXPECT_EQ(refused.size(), RefusalLines(before, after));
  for (const std::string& line : refused) {
    EXPECT_NE(line.find("unusable identity"), std::string::npos) << line;
    for (char c : line) EXPECT_FALSE(std::iscntrl(static_cast<unsigned char>(c))) << line;
  }
}

TEST_F(LockedAccountsTest, AFileWithUnusableLinesIsReadWithALineSayingHowManyWereSkipped) {
  WriteText(File(),
            "5 Exch_5 MEM1; GRP; TRD1; 16777226 10.0.0.1\n"
            "garbage\n"
            "5 Exch_5 MEM\x01; GRP; TRD1; 16777226 10.0.0.1\n"
            "\x7f\xff\xfe binary junk that is not a line of this file at all\n");
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.0.1"), 3);
  EXPECT_EQ(Logged(10000980),
            (std::vector<std::string>{"Skipped 3 unusable lines of the account file"}));
  // A well-formed file reads without that line; a FIFO in its place is refused at once.
  ClearLockedAccounts();
  WriteText(File(), "5 Exch_5 MEM1; GRP; TRD1; 16777226 10.0.0.1\r\n");
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(Logged(10000980).size(), 1u);
  std::filesystem::remove(File());
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  EXPECT_EQ(LoadLockedAccounts(), 0);
  EXPECT_EQ(Logged(10000995),
            (std::vector<std::string>{"Could not open account file for reading"}));
}

TEST_F(LockedAccountsTest, TheTableIsBoundedAndLockOutsAreNeverDisplacedByCounts) {
  // A failure count that is not a lock-out, then lock-outs up to the bound.
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    LockedAccount* entry = nullptr;
    ASSERT_TRUE(FindLockedAccount(9, "CNT", "G", "T", 1, true, entry));
    entry->count = 2;
  }
  for (uint32_t i = 1; i < kMaxLockedAccounts; ++i)
    ASSERT_TRUE(LockAccount(5, "MEM", "G", ("T" + std::to_string(i)).c_str(), i)) << i;
  // The next one takes the place of the count; after that the table is full of lock-outs.
  EXPECT_TRUE(LockAccount(5, "MEM", "G", "NEW", 7));
  EXPECT_EQ(CountOf(9, "CNT", "G", "T", "1.0.0.0"), -1);
  ASSERT_EQ(SaveLockedAccounts(), 1);
  struct stat before {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);
  const uint64_t refusedBefore = RefusedLockedAccounts();

  for (uint32_t i = 0; i < 1200; ++i) {
    EXPECT_FALSE(LockAccount(5, "OVER", "G", ("T" + std::to_string(i)).c_str(), i)) << i;
    ASSERT_EQ(SaveLockedAccounts(), 1);  // as the server does after each peer lock-out
  }
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    LockedAccount* entry = nullptr;
    EXPECT_FALSE(FindLockedAccount(5, "NEWCNT", "G", "T", 1, true, entry));
    EXPECT_EQ(entry, nullptr);
  }
  EXPECT_EQ(CountOf(5, "MEM", "G", "T1", "1.0.0.0"), 3);
  EXPECT_EQ(CountOf(5, "MEM", "G", "NEW", "7.0.0.0"), 3);
  // Nothing changed: the file was not written again.
  struct stat after {};
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The refusals are counted; a few lines say so, one in a thousand once past the first ten.
  const uint64_t refusedAfter = RefusedLockedAccounts();
  EXPECT_EQ(refusedAfter - refusedBefore, 1201u);
  const std::vector<std::string> refused = Logged(10000979);
  ASSERT_EQ(refused.size(), RefusalLines(refusedBefore, refusedAfter));
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.back().find("the table holds 10000 accounts"), std::string::npos)
      << refused.back();

  // An unlock frees a place.
  const auto unlock =
      AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 1, {Record(5, "MEM", "G", "T1", "1.0.0.0")});
  EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
  EXPECT_TRUE(LockAccount(5, "OVER", "G", "T0", 0));
}

}  // namespace
