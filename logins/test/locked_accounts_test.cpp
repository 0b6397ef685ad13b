#include "logins/locked_accounts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "config/exchange_ids.h"
#include "logins/test/login_test_support.h"
#include "messages/server/account.h"
#include "stream/trn_code_values.h"
#include "testsupport/file_replacements.h"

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

// Identities a peer may send that the file cannot hold or that name no account: a blank, a ';'
// or a line break would corrupt or forge file lines.
struct BadIdentity {
  const char *member, *group, *trader;
};
const BadIdentity kBadIdentities[] = {{"MEM 1", "GRP", "TRD1"},  {"A;B", "GRP", "TRD1"},
                                      {"MEM1", "G;", "TRD1"},    {"MEM1", "GRP", "T\r\n5"},
                                      {"MEM1", "GRP", "T\n9 X"}, {"", "", ""},
                                      {"MEM1", "G\t", "TRD1"}};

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
  records.push_back(Record(5, "M,1", "", "T,1", "10.0.0.5"));  // a ',' fits a field
  const auto list =
      AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, static_cast<int32_t>(records.size()), records);
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  EXPECT_TRUE(LockAccount(5, "MEM2", "GRP", "TRD2", inet_addr("10.0.0.4")));
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    EXPECT_EQ(GetLockedAccountTable()[5].size(), 3u);
  }

  // Only the usable lock-outs are stored, and they are all there after a restart.
  ASSERT_EQ(SaveLockedAccounts(), 1);
  const std::string expected =
      "5 Exch_5 MEM1; GRP; TRD1; 50331658 10.0.0.3\r\n"
      "5 Exch_5 M,1; ; T,1; 83886090 10.0.0.5\r\n"
      "5 Exch_5 MEM2; GRP; TRD2; 67108874 10.0.0.4\r\n";
  EXPECT_EQ(ReadText(File()), expected);
  ClearLockedAccounts();
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.0.3"), 3);
  EXPECT_EQ(CountOf(5, "M,1", "", "T,1", "10.0.0.5"), 3);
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

// Counts a failed login here, as the login decision does; true when it locked the account.
bool CountFailure(int32_t exchange, const std::string& trader, uint32_t address) {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  LockedAccount* entry = nullptr;
  if (!FindLockedAccount(exchange, "MEM", "G", trader.c_str(), address, true, entry)) return false;
  return ++entry->count >= kLockOutCount;
}

size_t TableEntries() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  size_t entries = 0;
  for (const auto& [exchange, accounts] : GetLockedAccountTable()) entries += accounts.size();
  return entries;
}

TEST_F(LockedAccountsTest, PeersTakeAtMostTheirShareAndWhatThisServerCountsIsAlwaysStored) {
  const auto peer = [](int i) { return "P" + std::to_string(i); };
  const auto own = [](int i) { return "O" + std::to_string(i); };
  const auto counted = [](int i) { return "C" + std::to_string(i); };
  // A count of this server's, then more peer lock-outs than their share: the oldest of them give
  // way, never the count.
  ASSERT_FALSE(CountFailure(9, counted(0), 1));
  ASSERT_FALSE(CountFailure(9, counted(0), 1));
  const int peers = static_cast<int>(kMaxPeerLockedAccounts);
  for (int i = 0; i < peers + 10; ++i)
    ASSERT_TRUE(LockAccount(5, "MEM", "G", peer(i).c_str(), 1)) << i;
  EXPECT_EQ(CountOf(5, "MEM", "G", peer(9).c_str(), "1.0.0.0"), -1);
  EXPECT_EQ(CountOf(5, "MEM", "G", peer(10).c_str(), "1.0.0.0"), 3);
  EXPECT_EQ(CountOf(9, "MEM", "G", counted(0).c_str(), "1.0.0.0"), 2);

  // This server's own lock-outs fill the table.
  const int owns = static_cast<int>(kMaxLockedAccounts - kMaxPeerLockedAccounts) - 1;
  for (int i = 0; i < owns; ++i) {
    for (int n = 0; n < 3; ++n) ASSERT_EQ(CountFailure(6, own(i), 1), n == 2) << i;
  }
  ASSERT_EQ(TableEntries(), kMaxLockedAccounts);

  // Full: a new count takes the place of the oldest count, a new peer lock-out that of the
  // oldest peer lock-out; with no count left, the oldest peer lock-out gives way to a count.
  EXPECT_FALSE(CountFailure(9, counted(1), 1));
  EXPECT_EQ(CountOf(9, "MEM", "G", counted(0).c_str(), "1.0.0.0"), -1);
  EXPECT_TRUE(LockAccount(5, "MEM", "G", "NEWPEER", 1));
  EXPECT_EQ(CountOf(5, "MEM", "G", peer(10).c_str(), "1.0.0.0"), -1);
  EXPECT_FALSE(CountFailure(9, counted(1), 1));
  EXPECT_TRUE(CountFailure(9, counted(1), 1));  // locked out here
  EXPECT_FALSE(CountFailure(9, counted(2), 1));
  EXPECT_EQ(CountOf(5, "MEM", "G", peer(11).c_str(), "1.0.0.0"), -1);
  EXPECT_EQ(TableEntries(), kMaxLockedAccounts);

  // Nothing but this server's lock-outs: a failed login is still counted, past the bound, while
  // a peer's lock-out is refused and logged.
  ASSERT_TRUE(CountFailure(9, counted(2), 1) || CountFailure(9, counted(2), 1));
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    for (auto& [exchange, accounts] : GetLockedAccountTable()) {
      for (LockedAccount& account : accounts) account.source = AccountSource::kCounted;
    }
  }
  ASSERT_EQ(SaveLockedAccounts(), 1);
  struct stat before {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);
  const uint64_t refusedBefore = RefusedLockedAccounts();
  EXPECT_FALSE(LockAccount(5, "MEM", "G", "OVER", 1));
  EXPECT_EQ(RefusedLockedAccounts() - refusedBefore, 1u);
  const std::vector<std::string> refused = Logged(10000979);
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.back().find("the table holds 10000 accounts"), std::string::npos)
      << refused.back();
  EXPECT_FALSE(CountFailure(9, counted(3), 1));
  EXPECT_EQ(TableEntries(), kMaxLockedAccounts + 1);
  EXPECT_FALSE(CountFailure(9, counted(4), 1));  // in place of the previous count
  EXPECT_EQ(CountOf(9, "MEM", "G", counted(3).c_str(), "1.0.0.0"), -1);
  EXPECT_EQ(TableEntries(), kMaxLockedAccounts + 1);
  ASSERT_EQ(SaveLockedAccounts(), 1);
  struct stat after {};
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // nothing changed: not written again

  // The file's lock-outs never give way either; an unlock frees a place.
  ClearLockedAccounts();
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(TableEntries(), kMaxLockedAccounts);
  EXPECT_FALSE(LockAccount(5, "MEM", "G", "OVER", 1));
  const auto unlock =
      AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 1, {Record(6, "MEM", "G", "O0", "1.0.0.0")});
  EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
  EXPECT_TRUE(LockAccount(5, "MEM", "G", "OVER", 1));
}

TEST_F(LockedAccountsTest, LockOutsOfMadeUpAccountsStopAtABoundThatTheFileHoldsAndReadsBack) {
  // This server's own lock-outs up to the bound, as failed logins of made-up accounts leave them
  // (taken as a file's lines, which is quicker than counting each).
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    for (size_t i = 0; i < kMaxStoredLockedAccounts; ++i) {
      LockedAccount* entry = nullptr;
      const std::string trader = "T" + std::to_string(i);
      ASSERT_TRUE(FindLockedAccount(100 + static_cast<int32_t>(i % 64), "MEM", "G", trader.c_str(),
                                    1, true, entry, AccountSource::kFile))
          << i;
      entry->count = kLockOutCount;
    }
  }
  ASSERT_EQ(SaveLockedAccounts(), 1);
  ClearLockedAccounts();
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(TableEntries(), kMaxStoredLockedAccounts);
  const size_t last = kMaxStoredLockedAccounts - 1;
  EXPECT_EQ(CountOf(100 + static_cast<int32_t>(last % 64), "MEM", "G",
                    ("T" + std::to_string(last)).c_str(), "1.0.0.0"),
            3);

  // Past it a real account is still counted and locked out, in the place of the oldest entry.
  EXPECT_FALSE(CountFailure(9, "REAL", 1));
  EXPECT_FALSE(CountFailure(9, "REAL", 1));
  EXPECT_TRUE(CountFailure(9, "REAL", 1));
  EXPECT_EQ(TableEntries(), kMaxStoredLockedAccounts);
  EXPECT_EQ(CountOf(100, "MEM", "G", "T0", "1.0.0.0"), -1);
  EXPECT_EQ(CountOf(9, "MEM", "G", "REAL", "1.0.0.0"), 3);
}

TEST_F(LockedAccountsTest, ABurstOfScheduledSavesIsWrittenInAFewWritesEndingWithTheLastState) {
  kx_test::FileReplacements replaced(m_dir.Path(), kLockedAccountsFileName);
  ASSERT_TRUE(replaced.Watching());
  constexpr int kLockOuts = 2000;
  for (int i = 0; i < kLockOuts; ++i) {
    ASSERT_TRUE(LockAccount(5, "MEM", "G", ("T" + std::to_string(i)).c_str(), 1));
    ScheduleLockedAccountsSave();
  }
  const std::string last = "T" + std::to_string(kLockOuts - 1) + ";";
  ASSERT_TRUE(kx_test::WaitUntil([&] { return ReadText(File()).find(last) != std::string::npos; }));
  // The file was replaced a few times, not once per lock-out.
  EXPECT_GE(replaced.Count(), 1u);
  EXPECT_LT(replaced.Count(), 50u);
  const std::string text = ReadText(File());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLockOuts);

  // A save still pending is written at once by a flush.
  ASSERT_TRUE(LockAccount(5, "MEM", "G", "FLUSHED", 1));
  ScheduleLockedAccountsSave();
  FlushLockedAccountsSave();
  EXPECT_NE(ReadText(File()).find("FLUSHED;"), std::string::npos);
}

}  // namespace
