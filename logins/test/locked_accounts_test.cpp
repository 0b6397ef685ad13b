#include "logins/locked_accounts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/exchange_ids.h"
#include "logins/login_decision.h"
#include "logins/test/login_test_support.h"
#include "messages/server/account.h"
#include "messages/server/login_req.h"
#include "stream/trn_code_values.h"
#include "testsupport/file_replacements.h"
#include "testsupport/wait_until.h"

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
  EXPECT_EQ(GetLockedAccountTable().find(5)->second.size(), 1u);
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
  ASSERT_NE(table.find(5), table.end());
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
  // Each failed write is said; the save thread may have tried the lock-out's own write meanwhile.
  EXPECT_GE(Logged(10000996).size(), 2u);
  EXPECT_EQ(CountOf(5, "M", "G", "T", "1.0.0.0"), 3);
}

// A lock-out whose write failed (a full disk, a folder not there) is written once the write can
// succeed, without another change to set it off.
TEST_F(LockedAccountsTest, AFailedSaveIsTriedAgainUntilTheFileIsWritten) {
  const std::string later = m_dir.Path().string() + "/later/";
  m_env.m_dataDir = later;
  ASSERT_TRUE(LockAccount(5, "M", "G", "T", inet_addr("10.0.0.1")));
  EXPECT_EQ(SaveLockedAccounts(), 0);
  std::filesystem::create_directory(later);
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return ReadText(later + kLockedAccountsFileName) == "5 Exch_5 M; G; T; 16777226 10.0.0.1\r\n";
  }));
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
  // Lock-outs of accounts not yet checked here are checked and written by the save thread.
  FlushLockedAccountsSave();
  EXPECT_EQ(ReadText(File()),
            "5 Exch_5 A; G; T; 16777226 10.0.0.1\r\n9 Exch_9 B; G; T; 33554442 10.0.0.2\r\n");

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
  FlushLockedAccountsSave();  // an unlock is saved off the receive loop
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

// A peer's list may have been built before the peer heard an unlock this server applied before
// the list came: for as long as lists answer a request, its records at places unlocked here are
// skipped, while a peer's own lock-out of such a place still locks it, and so does the list once
// that time has passed. A flood of unlocks of other places makes the oldest give way.
TEST_F(LockedAccountsTest, AListAfterAnUnlockDoesNotLockThePlaceAgainWhileListsAnswerARequest) {
  const auto list = AccountList(
      kx_stream_ns::KX_ACCOUNT_REPLY, 2,
      {Record(5, "MEM1", "GRP", "TRD1", "10.0.2.2"), Record(5, "MEM1", "GRP", "TRD2", "10.0.2.2")});
  const auto unlock = AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 1,
                                  {Record(5, "MEM1", "GRP", "TRD1", "10.0.2.2")});
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.2.2"), 3);
  EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
  m_env.m_nowMs += kUnlockHoldsOverListsMs;
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.2.2"), -1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD2", "10.0.2.2"), 3);
  EXPECT_EQ(
      Logged(10000956),
      (std::vector<std::string>{
          "Skipped 1 locked out accounts of a peer's list at places unlocked here meanwhile"}));

  // A peer's lock-out after the unlock locks the place; its unlock frees it again.
  EXPECT_TRUE(LockAccount(5, "MEM1", "GRP", "TRD1", inet_addr("10.0.2.2")));
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.2.2"), 3);
  EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.2.2"), -1);

  // Past the time a list answers a request, a list locks the place again.
  m_env.m_nowMs += kUnlockHoldsOverListsMs + 1;
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.2.2"), 3);

  // Unlocks of as many other places as are remembered: the oldest gives way, the latest holds.
  EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
  std::vector<kx_core_ns::Account> others;
  for (size_t i = 0; i < kMaxRecentUnlocks; ++i)
    others.push_back(Record(9, "MEM1", "GRP", ("U" + std::to_string(i)).c_str(), "10.0.3.1"));
  const auto flood =
      AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, static_cast<int32_t>(others.size()), others);
  EXPECT_EQ(ApplyAccountMessage(&flood), 1);
  const auto lastOther = AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, 1, {others.back()});
  EXPECT_EQ(ApplyAccountMessage(&lastOther), 1);
  EXPECT_EQ(CountOf(9, "MEM1", "GRP", others.back().szTraderId, "10.0.3.1"), -1);
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  EXPECT_EQ(CountOf(5, "MEM1", "GRP", "TRD1", "10.0.2.2"), 3);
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
    EXPECT_EQ(GetLockedAccountTable().find(5)->second.size(), 3u);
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

// Accounts whose trader begins "REAL" exist; every other is made up.
bool OnlyRealTradersExist(const char* name) { return std::strncmp(name, "MEMGREAL", 8) == 0; }

// One login through the decision and the count, as a login thread runs them; the reply code. An
// empty password fails without the account check's slow refusal and counts as any failure does.
int32_t AttemptAs(const char* member, const char* group, const char* trader, const char* address,
                  int32_t exchange = 5) {
  LoginReq login;
  std::strcpy(login.memberId, member);
  std::strcpy(login.groupId, group);
  std::strcpy(login.traderId, trader);
  login.cltAddress.s_addr = inet_addr(address);
  Request request(&login);
  request.header.trnCode = kx_stream_ns::KX_LOGIN_REQUEST;
  request.header.exchange = exchange;
  const LoginDecision decision =
      DecideLogin(request, login, [](Request&) { return kx_stream_ns::KX_LOGIN_REJECT; });
  if (decision.code != kx_stream_ns::KX_ACCOUNT_LOCKOUT && decision.counts)
    CountLoginResult(exchange, login, decision.code);
  return decision.code;
}
int32_t Attempt(const std::string& trader, const char* address, int32_t exchange = 5) {
  return AttemptAs("MEM", "G", trader.c_str(), address, exchange);
}

std::string Numbered(const char* prefix, size_t i) { return prefix + std::to_string(i); }

// Made-up accounts locked out by three failed logins each, counted as a login thread counts a
// decided failure (the decision itself only reads the table).
void CountFailures(const std::string& trader, uint32_t address, int failures) {
  LoginReq login;
  std::strcpy(login.memberId, "MEM");
  std::strcpy(login.groupId, "G");
  std::strcpy(login.traderId, trader.c_str());
  login.cltAddress.s_addr = address;
  for (int k = 0; k < failures; ++k) CountLoginResult(5, login, kx_stream_ns::KX_LOGIN_REJECT);
}
void MadeUpLockOuts(size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    CountFailures(Numbered("F", i), inet_addr("10.1.0.1"), 3);
}
void PeerLockOuts(size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i) LockAccount(5, "MEM", "G", Numbered("P", i).c_str(), 1);
}

class LoginFloodTest : public LockedAccountsTest {
 protected:
  void SetUp() override {
    LockedAccountsTest::SetUp();
    SetAccountKnownCheck(&OnlyRealTradersExist);
  }
};

// Whatever clients and peers send about other accounts, a real account's lock-out stays and its
// failures are counted: three lock it out (or, at a bound, it is refused sooner), never more.
TEST_F(LoginFloodTest, FloodsOfOtherAccountsNeitherLowerARealAccountsCountNorLiftItsLockOut) {
  using kx_stream_ns::KX_ACCOUNT_LOCKOUT;
  using kx_stream_ns::KX_LOGIN_REJECT;
  size_t serial = 0;  // names never used before
  struct Row {
    const char* attack;
    std::function<void()> flood;    // before the real account's failures at the new address
    std::function<void()> between;  // after each of them
    bool closedAtOnce = false;      // the bound closes the account's new addresses
  };
  const auto restart = [] {
    ASSERT_EQ(SaveLockedAccounts(), 1);
    ClearLockedAccounts();
    ASSERT_EQ(LoadLockedAccounts(), 1);
  };
  const size_t unknown = kMaxUnknownAccounts, all = kMaxKnownAccounts + kMaxUnknownAccounts;
  const auto madeUp = [&](size_t n) {
    return [&serial, n] { MadeUpLockOuts(serial, n), serial += n; };
  };
  const auto peers = [&](size_t n) {
    return [&serial, n] { PeerLockOuts(serial, n), serial += n; };
  };
  const Row rows[] = {
      {"made-up accounts' lock-outs fill the table, one more failure between guesses",
       madeUp(unknown), madeUp(1)},
      {"made-up accounts' lock-outs fill the table, a posing peer's lock-out between guesses",
       madeUp(unknown), peers(1)},
      {"a posing peer's lock-outs across restarts, one more between guesses",
       [&] {
         for (int i = 0; i < 2; ++i) {
           peers(unknown)();
           restart();
         }
       },
       peers(1)},
      {"made-up accounts' lock-outs past both spaces together", madeUp(all), madeUp(1)},
      {"peers' lists, their ends and unlocks of other accounts and places",
       [&] {
         std::vector<kx_core_ns::Account> listed;
         for (size_t i = 0; i < unknown; ++i)
           listed.push_back(Record(5, "MEM", "G", Numbered("L", serial + i).c_str(), "1.0.0.0"));
         serial += unknown;
         std::vector<kx_core_ns::Account> unlocked = listed;
         unlocked.push_back(Record(9, "MEM", "G", "REAL", "10.0.0.1"));  // another exchange
         unlocked.push_back(Record(5, "MEM", "G", "REALOTHER", "10.0.0.1"));
         const auto list = AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, 100000, listed);
         const auto unlock = AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 100000, unlocked);
         for (int i = 0; i < 3; ++i) {
           ApplyAccountMessage(&list);
           ASSERT_EQ(SaveLockedAccounts(), 1);  // as the list's end does
           ApplyAccountMessage(&unlock);
         }
       },
       peers(1)},
      {"other splits of the account's name (MEM/G/REAL joined) at its places",
       [] {
         // The account check sees one name however it is split: one count, one lock-out.
         const std::array<std::array<const char*, 3>, 5> splits = {{{"MEMGREAL", "", ""},
                                                                    {"ME", "MG", "REAL"},
                                                                    {"MEMG", "", "REAL"},
                                                                    {"", "", "MEMGREAL"},
                                                                    {"MEMGR", "EAL", ""}}};
         for (const auto& [m, g, t] : splits) {
           for (int i = 0; i < 3; ++i)
             EXPECT_EQ(AttemptAs(m, g, t, "10.0.0.1"), KX_ACCOUNT_LOCKOUT) << m << "/" << g;
         }
         for (size_t i = 0; i < 3; ++i) {
           const auto& [m, g, t] = splits[i];
           EXPECT_EQ(AttemptAs(m, g, t, "10.0.0.3"), KX_LOGIN_REJECT) << i;
         }
         for (const auto& [m, g, t] : splits)
           EXPECT_EQ(AttemptAs(m, g, t, "10.0.0.3"), KX_ACCOUNT_LOCKOUT) << m << "/" << g;
         // A peer's lock-out and unlock of one split apply to every split.
         ASSERT_TRUE(LockAccount(5, "MEMG", "", "REAL", inet_addr("10.0.0.4")));
         EXPECT_EQ(Attempt("REAL", "10.0.0.4"), KX_ACCOUNT_LOCKOUT);
         const auto unlock = AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 1,
                                         {Record(5, "ME", "MG", "REAL", "10.0.0.4")});
         ApplyAccountMessage(&unlock);
         EXPECT_EQ(AttemptAs("MEMGREAL", "", "", "10.0.0.4"), KX_LOGIN_REJECT);
       },
       [] {}},
      {"peers' lists lock other real accounts out at every place they may have, across a restart",
       [&] {
         // Accounts at 64 addresses each, twice as many entries as the known space holds.
         std::vector<kx_core_ns::Account> listed;
         for (size_t i = 0; i < 2 * kMaxKnownAccounts; ++i)
           listed.push_back(Record(5, "MEM", "G",
                                   Numbered("REALL", serial + i / kMaxPlacesPerAccount).c_str(),
                                   ("10.5.0." + std::to_string(i % kMaxPlacesPerAccount)).c_str()));
         serial += 2 * kMaxKnownAccounts;
         for (size_t from = 0; from < listed.size(); from += kAccountsPerReply) {
           const std::vector<kx_core_ns::Account> part(
               listed.begin() + static_cast<std::ptrdiff_t>(from),
               listed.begin() +
                   static_cast<std::ptrdiff_t>(std::min(listed.size(), from + kAccountsPerReply)));
           const auto list = AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, 100000, part);
           ApplyAccountMessage(&list);
           FlushLockedAccountsSave();
         }
         restart();
         kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
         EXPECT_LE(GetLockedAccountTable().Entries(AccountSpace::kKnown), kMaxPeerKnownAccounts);
       },
       peers(1)},
      {"other real accounts' failures fill the known space",
       [&] {
         for (size_t i = 0; i < kMaxKnownAccounts; ++i)
           CountFailures(Numbered("REAL", 1000 + i / kMaxPlacesPerAccount),
                         static_cast<uint32_t>(i % kMaxPlacesPerAccount), 1);
       },
       madeUp(1), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    ClearLockedAccounts();
    // Locked out earlier at one address.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Attempt("REAL", "10.0.0.1"), KX_LOGIN_REJECT);
    ASSERT_EQ(Attempt("REAL", "10.0.0.1"), KX_ACCOUNT_LOCKOUT);
    row.flood();
    EXPECT_EQ(Attempt("REAL", "10.0.0.1"), KX_ACCOUNT_LOCKOUT);
    // Failures at another address: each counted, the third locks it out.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Attempt("REAL", "10.0.0.2"),
                row.closedAtOnce ? KX_ACCOUNT_LOCKOUT : KX_LOGIN_REJECT)
          << i;
      row.between();
    }
    EXPECT_EQ(Attempt("REAL", "10.0.0.2"), KX_ACCOUNT_LOCKOUT);
    EXPECT_EQ(Attempt("REAL", "10.0.0.1"), KX_ACCOUNT_LOCKOUT);
    // A made-up account's first failure at a new address is answered as a real one's is.
    EXPECT_EQ(Attempt("MADEUP", "10.0.0.5"),
              row.closedAtOnce ? KX_ACCOUNT_LOCKOUT : KX_LOGIN_REJECT);
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    EXPECT_LE(GetLockedAccountTable().Entries(AccountSpace::kKnown), kMaxKnownAccounts);
    EXPECT_LE(GetLockedAccountTable().Entries(AccountSpace::kUnknown), kMaxUnknownAccounts);
    EXPECT_LE(GetLockedAccountTable().Entries(AccountSpace::kPending), kMaxPendingAccounts);
  }
}

// A made-up account is counted and locked out as a real one is, and a peer's lock-out of an
// account not checked here waits for the account check, then goes to its space: known ones to
// the file, made-up ones not.
TEST_F(LoginFloodTest, MadeUpAccountsAreAnsweredAsRealOnesAndPeersLockOutsAreCheckedOffTheLoop) {
  for (const char* trader : {"REAL", "MADEUP"}) {
    SCOPED_TRACE(trader);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Attempt(trader, "10.0.0.1"), kx_stream_ns::KX_LOGIN_REJECT);
    EXPECT_EQ(Attempt(trader, "10.0.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
    // At its bound of places an account is answered as locked out wherever it has no entry.
    for (size_t i = 1; i < kMaxPlacesPerAccount; ++i)
      EXPECT_EQ(Attempt(trader, ("10.3.0." + std::to_string(i)).c_str()),
                kx_stream_ns::KX_LOGIN_REJECT);
    EXPECT_EQ(Attempt(trader, "10.4.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
  }
  ASSERT_TRUE(LockAccount(5, "MEM", "G", "REALPEER", 1));
  ASSERT_TRUE(LockAccount(5, "MEM", "G", "PEERMADEUP", 1));
  EXPECT_EQ(CountOf(5, "MEM", "G", "PEERMADEUP", "1.0.0.0"), 3);  // locked at once
  ASSERT_EQ(SaveLockedAccounts(), 1);
  const std::string text = ReadText(File());
  EXPECT_NE(text.find(" REAL; 16777226 10.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find(" REALPEER; "), std::string::npos) << text;
  EXPECT_EQ(text.find("MADEUP"), std::string::npos) << text;
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  EXPECT_EQ(GetLockedAccountTable().Entries(AccountSpace::kPending), 0u);
}

// Peers' lock-outs of accounts not checked here fill the pending space: a made-up account's
// failures are still counted as a real account's are, and further peers' lock-outs are dropped.
// The lock held here keeps the save thread from checking the pending entries meanwhile.
TEST_F(LoginFloodTest, APendingSpaceFullOfPeersLockOutsLeavesMadeUpAccountsAnsweredAsRealOnes) {
  std::vector<kx_core_ns::Account> listed;
  for (size_t i = 0; i < kMaxPendingAccounts + 10; ++i)
    listed.push_back(Record(5, "PEER", "G", Numbered("L", i).c_str(), "1.0.0.0"));
  const auto list = AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, 100000, listed);
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    EXPECT_EQ(ApplyAccountMessage(&list), 1);
    ASSERT_EQ(GetLockedAccountTable().Entries(AccountSpace::kPending), kMaxPendingAccounts);
    for (const char* trader : {"REAL", "MADEUP"}) {
      SCOPED_TRACE(trader);
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Attempt(trader, "10.0.0.1"), kx_stream_ns::KX_LOGIN_REJECT) << i;
      EXPECT_EQ(Attempt(trader, "10.0.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
    }
    // A further peer's lock-out is dropped, whether its account is real or made up: no account
    // check runs for it under the lock.
    for (const char* trader : {"REALPEER", "PEERMADEUP"}) {
      EXPECT_FALSE(LockAccount(5, "MEM", "G", trader, inet_addr("10.0.0.2"))) << trader;
      EXPECT_EQ(Attempt(trader, "10.0.0.2"), kx_stream_ns::KX_LOGIN_REJECT) << trader;
    }
  }
  // The save thread's passes over the pending entries end with them, before the test's account
  // check goes.
  ClearLockedAccounts();
}

// Failed logins from made-up addresses fill a real account's places: an unlock of the account at
// any place, even one it has no entry at, frees the places counted but not locked out, while its
// real lock-out stays.
TEST_F(LoginFloodTest, AnUnlockAnywhereFreesTheCountedPlacesOfAnAccountAtItsBound) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Attempt("REAL", "10.0.0.1"), kx_stream_ns::KX_LOGIN_REJECT);
  for (size_t i = 1; i < kMaxPlacesPerAccount; ++i)
    EXPECT_EQ(Attempt("REAL", ("10.3.0." + std::to_string(i)).c_str()),
              kx_stream_ns::KX_LOGIN_REJECT);
  ASSERT_EQ(Attempt("REAL", "10.4.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
  const auto unlock =
      AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 1, {Record(5, "MEM", "G", "REAL", "10.4.0.1")});
  EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
  EXPECT_EQ(CountOf(5, "MEM", "G", "REAL", "10.3.0.1"), -1);
  EXPECT_EQ(CountOf(5, "MEM", "G", "REAL", "10.0.0.1"), 3);
  EXPECT_EQ(Attempt("REAL", "10.4.0.1"), kx_stream_ns::KX_LOGIN_REJECT);
  EXPECT_EQ(Attempt("REAL", "10.0.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
}

void Accept(const char* trader, const char* address) {
  LoginReq login;
  std::strcpy(login.memberId, "MEM");
  std::strcpy(login.groupId, "G");
  std::strcpy(login.traderId, trader);
  login.cltAddress.s_addr = inet_addr(address);
  CountLoginResult(5, login, kx_stream_ns::KX_LOGIN_ACCEPT);
}

// Failed logins from made-up addresses fill a real account's places: where it logged in before
// it is refused only by its own count, at every other new place by the bound.
TEST_F(LoginFloodTest, APlaceWhereTheAccountLoggedInIsClosedOnlyByItsOwnCount) {
  Accept("REAL", "10.9.0.1");
  Accept("REAL", "10.9.0.2");
  for (size_t i = 0; i < kMaxPlacesPerAccount; ++i)
    for (int k = 0; k < 3; ++k) Attempt("REAL", ("10.3.0." + std::to_string(i)).c_str());
  ASSERT_EQ(Attempt("REAL", "10.4.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Attempt("REAL", "10.9.0.1"), kx_stream_ns::KX_LOGIN_REJECT) << i;
  EXPECT_EQ(Attempt("REAL", "10.9.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
  EXPECT_EQ(Attempt("REAL", "10.9.0.2"), kx_stream_ns::KX_LOGIN_REJECT);
  // Other accounts' places and other exchanges stay closed at the bound.
  EXPECT_EQ(Attempt("REAL", "10.9.0.2", 9), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
}

// The account check runs neither under the service lock nor on the thread that applies peers'
// lock-outs and lists (the receive loop): a flood of them is checked by the save thread.
std::atomic<bool> g_checkedOnLoop{false};
std::thread::id g_loop;
bool RealAndNotedWhere(const char* name) {
  if (std::this_thread::get_id() == g_loop) g_checkedOnLoop = true;
  return OnlyRealTradersExist(name);
}
TEST_F(LoginFloodTest, PeersLockOutsAreCheckedNeitherOnTheLoopNorUnderTheLock) {
  g_loop = std::this_thread::get_id();
  g_checkedOnLoop = false;
  SetAccountKnownCheck(&RealAndNotedWhere);
  std::vector<kx_core_ns::Account> listed;
  for (size_t i = 0; i < kMaxPendingAccounts + 500; ++i)
    listed.push_back(Record(5, "PEER", "G", Numbered("L", i).c_str(), "1.0.0.0"));
  const auto list = AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, 100000, listed);
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());  // the save thread waits
    EXPECT_EQ(ApplyAccountMessage(&list), 1);
    EXPECT_EQ(GetLockedAccountTable().Entries(AccountSpace::kPending), kMaxPendingAccounts);
    for (const char* trader : {"REALONE", "MADEUPONE"})
      EXPECT_FALSE(LockAccount(5, "MEM", "G", trader, 1)) << trader;
  }
  EXPECT_FALSE(g_checkedOnLoop);
  // A stop (which checks what is left on its own thread) clears the table.
  ClearLockedAccounts();
  g_checkedOnLoop = false;
  EXPECT_TRUE(LockAccount(5, "MEM", "G", "REALTWO", 1));
  EXPECT_TRUE(
      kx_test::WaitUntil([&] { return ReadText(File()).find(" REALTWO; ") != std::string::npos; }));
  EXPECT_FALSE(g_checkedOnLoop);
}

// A stop writes every real lock-out a peer's list brought, not one pass of the pending checks.
TEST_F(LoginFloodTest, AStopWritesEveryPendingLockOut) {
  std::vector<kx_core_ns::Account> listed;
  for (size_t i = 0; i < 1300; ++i)
    listed.push_back(Record(5, "MEM", "G", Numbered("REALP", i).c_str(), "1.0.0.1"));
  const auto list = AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, 100000, listed);
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  FlushLockedAccountsSave();
  const std::string text = ReadText(File());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1300);
}

// With the known space full, real accounts' pending lock-outs wait for room behind the others:
// the made-up ones after them in a peer's list are still checked and moved to their own space.
TEST_F(LoginFloodTest, PendingRealLockOutsWaitingForRoomLetTheOthersBeChecked) {
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    for (size_t i = 0; i < kMaxKnownAccounts; ++i) {
      LockedAccount* entry = nullptr;
      ASSERT_TRUE(FindLockedAccount(5, "MEM", "G",
                                    Numbered("REAL", i / kMaxPlacesPerAccount).c_str(),
                                    static_cast<uint32_t>(i % kMaxPlacesPerAccount), true, entry));
    }
  }
  std::vector<kx_core_ns::Account> listed;
  for (int i = 0; i < 300; ++i)
    listed.push_back(Record(5, "MEM", "G", Numbered("REALX", i).c_str(), "1.0.0.1"));
  for (int i = 0; i < 300; ++i)
    listed.push_back(Record(5, "MEM", "G", Numbered("MADEUP", i).c_str(), "1.0.0.1"));
  const auto list = AccountList(kx_stream_ns::KX_ACCOUNT_REPLY, 100000, listed);
  EXPECT_EQ(ApplyAccountMessage(&list), 1);
  for (int pass = 0; pass < 4; ++pass) SaveLockedAccounts();
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    EXPECT_EQ(GetLockedAccountTable().Entries(AccountSpace::kUnknown), 300u);
    EXPECT_EQ(GetLockedAccountTable().Entries(AccountSpace::kPending), 300u);
  }
  // The save thread's passes over the pending entries end with them, before the test's account
  // check goes.
  ClearLockedAccounts();
}

// An account the check first did not know (a passing failure, or an account made since) and
// then knows is locked out among the real accounts: a flood of made-up names cannot push it out.
bool g_knownYet = false;
bool KnownOnceAsked(const char*) { return g_knownYet; }
TEST_F(LoginFloodTest, ALockOutOfAnAccountKnownOnlyLaterStaysAmongTheRealOnes) {
  SetAccountKnownCheck(&KnownOnceAsked);
  g_knownYet = false;
  EXPECT_EQ(Attempt("LATER", "10.0.0.1"), kx_stream_ns::KX_LOGIN_REJECT);
  g_knownYet = true;
  EXPECT_EQ(Attempt("LATER", "10.0.0.1"), kx_stream_ns::KX_LOGIN_REJECT);
  EXPECT_EQ(Attempt("LATER", "10.0.0.1"), kx_stream_ns::KX_LOGIN_REJECT);
  g_knownYet = false;
  for (size_t i = 0; i < kMaxUnknownAccounts; ++i)
    CountFailures(Numbered("Z", i), inet_addr("10.0.0.2"), 1);
  EXPECT_EQ(Attempt("LATER", "10.0.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
}

// Exchange ids are the sender's word: made-up accounts' entries at ever new exchanges leave no
// more lists than entries once the oldest give way.
TEST_F(LoginFloodTest, ListsOfExchangesGoWithTheirLastEntry) {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  LockedAccountTable& table = GetLockedAccountTable();
  for (size_t i = 0; i < kMaxUnknownAccounts + 100; ++i) {
    LockedAccount* entry = nullptr;
    ASSERT_TRUE(FindLockedAccount(static_cast<int32_t>(1000 + i), "MEM", "G",
                                  Numbered("U", i).c_str(), 1, true, entry,
                                  AccountSpace::kUnknown));
  }
  EXPECT_EQ(table.Entries(AccountSpace::kUnknown), kMaxUnknownAccounts);
  EXPECT_EQ(static_cast<size_t>(std::distance(table.begin(), table.end())), kMaxUnknownAccounts);
}

// An unlock or a login whose member fills its whole width (12 bytes, no terminating zero) names no
// account: it leaves alone the account its first 11 characters name.
TEST_F(LockedAccountsTest, AFieldThatFillsItsWidthNeitherUnlocksNorCountsAnotherAccount) {
  ASSERT_TRUE(LockAccount(5, "ABCDEFGHIJK", "G", "T", inet_addr("10.0.0.7")));
  kx_core_ns::Account record = Record(5, "ABCDEFGHIJK", "G", "T", "10.0.0.7");
  record.szMemberId[11] = 'L';
  const auto unlock = AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 1, {record});
  EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
  EXPECT_EQ(CountOf(5, "ABCDEFGHIJK", "G", "T", "10.0.0.7"), 3);
  // Nor does a failed or an accepted login count or clear the account of its stored part.
  EXPECT_FALSE(
      CountFailedLogin(5, "ABCDEFGHIJKL", "G", "T", inet_addr("10.0.0.7"), [] { return true; }));
  ClearFailedLogins(5, "ABCDEFGHIJKL", "G", "T", inet_addr("10.0.0.7"));
  EXPECT_EQ(CountOf(5, "ABCDEFGHIJK", "G", "T", "10.0.0.7"), 3);
}

// An unlock changes the table at once and leaves the file to the save thread: the receive loop
// that applies it never writes (while this thread holds the service lock, no write can happen).
TEST_F(LockedAccountsTest, AnUnlockIsSavedByTheSaveThreadNotByItsCaller) {
  ASSERT_TRUE(LockAccount(5, "MEM", "G", "PAIR", inet_addr("10.0.0.1")));
  ASSERT_EQ(SaveLockedAccounts(), 1);
  const std::string locked = ReadText(File());
  ASSERT_NE(locked.find("PAIR;"), std::string::npos);
  const auto unlock =
      AccountList(kx_stream_ns::KX_ACCOUNT_UNLOCK, 1, {Record(5, "MEM", "G", "PAIR", "10.0.0.1")});
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    EXPECT_EQ(ApplyAccountMessage(&unlock), 1);
    EXPECT_EQ(CountOf(5, "MEM", "G", "PAIR", "10.0.0.1"), -1);
    EXPECT_EQ(ReadText(File()), locked);
  }
  EXPECT_TRUE(kx_test::WaitUntil([&] { return ReadText(File()).empty(); })) << ReadText(File());
}

// A file larger than its bound: the whole lines within it are read, the whole file is kept
// aside, and the next save does not lose what lay past the bound.
TEST_F(LockedAccountsTest, AFileOverItsBoundIsReadUpToItAndKeptAsideWhole) {
  std::string content;
  size_t lines = 0;
  const std::string name(150, 'N');  // long lines: the exchange name is not read
  while (content.size() <= kMaxLockedAccountsFileBytes) {
    content += "5 " + name + " MEM; G; T" + std::to_string(lines % 10000) + "; " +
               std::to_string(1 + lines / 10000) + " 1.0.0." + std::to_string(1 + lines / 10000) +
               "\r\n";
    ++lines;
  }
  WriteText(File(), content);
  ASSERT_EQ(LoadLockedAccounts(), 1);
  const std::string aside = m_env.m_dataDir + kUnreadLockedAccountsFileName;
  EXPECT_EQ(Logged(10000982), std::vector<std::string>{File() + " is larger than " +
                                                       std::to_string(kMaxLockedAccountsFileBytes) +
                                                       " bytes: its lines up to there are read, "
                                                       "and the file is kept whole as " +
                                                       aside});
  EXPECT_EQ(CountOf(5, "MEM", "G", "T0", "1.0.0.0"), 3);
  EXPECT_EQ(ReadText(aside), content);
  ASSERT_EQ(SaveLockedAccounts(), 1);
  EXPECT_EQ(ReadText(aside), content);
  EXPECT_FALSE(ReadText(File()).empty());
}

// A file of exactly its bound is read whole and kept in place; one byte more and it is kept aside.
TEST_F(LockedAccountsTest, AFileAtItsBoundIsReadWholeAndOneByteMoreIsKeptAside) {
  for (const size_t size : {kMaxLockedAccountsFileBytes, kMaxLockedAccountsFileBytes + 1}) {
    SCOPED_TRACE(size);
    std::string content = "5 X MEM; G; T1; 1 1.0.0.1\r\n";
    while (content.size() < size) {
      const size_t line = std::min<size_t>(1000, size - content.size());
      content += std::string(line - 1, 'x') + "\n";
    }
    WriteText(File(), content);
    ASSERT_EQ(LoadLockedAccounts(), 1);
    const bool aside = std::filesystem::exists(m_env.m_dataDir + kUnreadLockedAccountsFileName);
    EXPECT_EQ(aside, size > kMaxLockedAccountsFileBytes);
    EXPECT_EQ(Logged(10000982).size(), aside ? 1u : 0u);
    EXPECT_EQ(CountOf(5, "MEM", "G", "T1", "1.0.0.0"), 3);
    std::filesystem::remove(m_env.m_dataDir + kUnreadLockedAccountsFileName);
  }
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

// The places where the account named logged in (exchange 5, member MEM, group G).
bool LoggedInAt(const char* trader, const char* address) {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  return GetLockedAccountTable().LoggedInAt(5, "MEM", "G", trader, inet_addr(address));
}

size_t KnownEntries() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  return GetLockedAccountTable().Entries(AccountSpace::kKnown);
}

// One client's wrong passwords for real accounts at as many made-up addresses as an account has
// places fill the known space: a trader they never named is still counted where it logged in
// before (its own three wrong passwords there still lock it out), while every new place of any
// account is answered as locked out until the client's counts age, an interval after their last
// failure; a lock-out does not age.
TEST_F(LoginFloodTest, AFullKnownSpaceLeavesOpenWhereATraderLoggedInAndEmptiesAsItsCountsAge) {
  using kx_stream_ns::KX_ACCOUNT_LOCKOUT;
  using kx_stream_ns::KX_LOGIN_REJECT;
  Accept("REAL", "10.9.0.1");
  Accept("REALTWO", "10.9.0.2");
  for (size_t i = 0; i < kMaxKnownAccounts + 32; ++i)
    CountFailures(Numbered("REALF", i / kMaxPlacesPerAccount),
                  static_cast<uint32_t>(1 + i % kMaxPlacesPerAccount), 1);
  ASSERT_EQ(KnownEntries(), kMaxKnownAccounts);
  EXPECT_EQ(Attempt("REAL", "10.9.0.1"), KX_LOGIN_REJECT);
  EXPECT_EQ(Attempt("REALTWO", "10.9.0.2"), KX_LOGIN_REJECT);
  EXPECT_EQ(Attempt("REAL", "10.9.0.3"), KX_ACCOUNT_LOCKOUT);
  EXPECT_EQ(Attempt("REALNEW", "10.9.0.1"), KX_ACCOUNT_LOCKOUT);
  EXPECT_EQ(Attempt("MADEUP", "10.9.0.1"), KX_ACCOUNT_LOCKOUT);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Attempt("REAL", "10.9.0.1"), KX_LOGIN_REJECT) << i;
  EXPECT_EQ(Attempt("REAL", "10.9.0.1"), KX_ACCOUNT_LOCKOUT);

  // The client stops. Its counts are kept for the interval, then forgotten: the table empties
  // but for the lock-out, and new places are open again.
  m_env.m_nowMs += kFailureIntervalMs - 1;
  EXPECT_EQ(Attempt("REAL", "10.9.0.3"), KX_ACCOUNT_LOCKOUT);
  m_env.m_nowMs += 1;
  EXPECT_EQ(Attempt("REAL", "10.9.0.3"), KX_LOGIN_REJECT);
  EXPECT_EQ(Attempt("REALNEW", "10.9.0.1"), KX_LOGIN_REJECT);
  EXPECT_EQ(Attempt("MADEUP", "10.9.0.1"), KX_LOGIN_REJECT);
  EXPECT_EQ(Attempt("REAL", "10.9.0.1"), KX_ACCOUNT_LOCKOUT);
  EXPECT_EQ(KnownEntries(), 3u);
  EXPECT_EQ(CountOf(5, "MEM", "G", "REALTWO", "10.9.0.2"), -1);
}

// A count ages from its place's last failure, in both spaces: a failure within the interval keeps
// the count and the third locks the place out; a count left for the interval is forgotten, and
// the next failure there is a first one. A lock-out never ages.
TEST_F(LoginFloodTest, ACountAgesFromItsPlacesLastFailureAndALockOutNever) {
  using kx_stream_ns::KX_ACCOUNT_LOCKOUT;
  using kx_stream_ns::KX_LOGIN_REJECT;
  for (const char* trader : {"REAL", "MADEUP"}) {
    SCOPED_TRACE(trader);
    const int64_t start = m_env.m_nowMs;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Attempt(trader, "10.0.0.1"), KX_LOGIN_REJECT) << i;
    m_env.m_nowMs = start + kFailureIntervalMs - 1;
    EXPECT_EQ(Attempt(trader, "10.0.0.1"), KX_LOGIN_REJECT);
    EXPECT_EQ(Attempt(trader, "10.0.0.1"), KX_ACCOUNT_LOCKOUT);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Attempt(trader, "10.0.0.2"), KX_LOGIN_REJECT) << i;
    m_env.m_nowMs = start + 2 * kFailureIntervalMs - 1;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Attempt(trader, "10.0.0.2"), KX_LOGIN_REJECT) << i;
    EXPECT_EQ(CountOf(5, "MEM", "G", trader, "10.0.0.2"), 2);
    m_env.m_nowMs = start + 100 * kFailureIntervalMs;
    EXPECT_EQ(Attempt(trader, "10.0.0.1"), KX_ACCOUNT_LOCKOUT);
    EXPECT_EQ(CountOf(5, "MEM", "G", trader, "10.0.0.2"), -1);
  }
}

// The places where accounts logged in are kept with the lock-outs, in lines that a reader taking
// only seven-field lines skips: after a restart, the lock-outs a sender's wrong passwords made at
// as many made-up addresses as the account has places leave its own workstation open.
TEST_F(LoginFloodTest, ThePlacesWhereAccountsLoggedInOutliveARestartInLinesLockOutReadersSkip) {
  using kx_stream_ns::KX_ACCOUNT_LOCKOUT;
  using kx_stream_ns::KX_LOGIN_REJECT;
  Accept("REAL", "10.9.0.1");
  Accept("REALTWO", "10.9.0.2");
  Accept("REALTWO", "10.9.0.3");
  for (size_t i = 0; i < kMaxPlacesPerAccount; ++i)
    for (int k = 0; k < 3; ++k) Attempt("REAL", ("10.3.0." + std::to_string(i)).c_str());
  ASSERT_EQ(Attempt("REAL", "10.4.0.1"), KX_ACCOUNT_LOCKOUT);
  ASSERT_EQ(SaveLockedAccounts(), 1);
  const std::string text = ReadText(File());
  const std::string places =
      "logged-in 5 MEMGREALTWO 10.9.0.3\r\n"
      "logged-in 5 MEMGREALTWO 10.9.0.2\r\n"
      "logged-in 5 MEMGREAL 10.9.0.1\r\n";
  ASSERT_TRUE(text.ends_with(places)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 64 + 3);
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    const std::string line = text.substr(at, text.find('\r', at) - at);
    size_t fields = 0;
    for (size_t f = 0; (f = line.find_first_not_of(' ', f)) != std::string::npos;
         f = line.find(' ', f)) {
      ++fields;
      if (line.find(' ', f) == std::string::npos) break;
    }
    EXPECT_EQ(fields == 7, !line.starts_with("logged-in")) << line;
  }

  // A restart: the lock-outs and the places come back as they were.
  ClearLockedAccounts();
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(Attempt("REAL", "10.9.0.1"), KX_LOGIN_REJECT);
  EXPECT_EQ(Attempt("REAL", "10.4.0.1"), KX_ACCOUNT_LOCKOUT);
  EXPECT_EQ(Attempt("REAL", "10.3.0.1"), KX_ACCOUNT_LOCKOUT);
  ASSERT_EQ(SaveLockedAccounts(), 1);
  EXPECT_EQ(ReadText(File()), text);

  // A second read (after a reconnection of the daemon) leaves alone what the table learnt since.
  Accept("REAL", "10.9.0.4");
  ASSERT_EQ(LoadLockedAccounts(), 1);
  ASSERT_EQ(SaveLockedAccounts(), 1);
  EXPECT_TRUE(ReadText(File()).ends_with(
      "logged-in 5 MEMGREAL 10.9.0.4\r\nlogged-in 5 MEMGREAL 10.9.0.1\r\n"
      "logged-in 5 MEMGREALTWO 10.9.0.3\r\nlogged-in 5 MEMGREALTWO 10.9.0.2\r\n"))
      << ReadText(File());
}

// Lines of places that a damaged or cut file holds are skipped and counted; the others are read.
TEST_F(LockedAccountsTest, DamagedOrCutLinesOfPlacesWhereAccountsLoggedInAreSkipped) {
  WriteText(File(),
            "5 Exch_5 MEM; G; T; 16777226 10.0.0.1\r\n"
            "logged-in 5 MEMGT 10.0.0.2\r\n"
            "logged-in x MEMGT 10.0.0.3\r\n"                       // not a number
            "logged-in 5 MEMGT 10.0.0\r\n"                         // not an address
            "logged-in 5 MEM;GT 10.0.0.4\r\n"                      // a ';'
            "logged-in 5 ABCDEFGHIJKLMNOPQRSTUVWXYZ 10.0.0.5\r\n"  // 26 characters
            "logged-in 5 MEMGT 10.0.0.6 more\r\n"                  // five fields
            "logged-in 5 MEMGT 10.0.0.7");                         // cut before its line end
  ASSERT_EQ(LoadLockedAccounts(), 1);
  EXPECT_EQ(Logged(10000980),
            (std::vector<std::string>{"Skipped 6 unusable lines of the account file"}));
  EXPECT_EQ(CountOf(5, "MEM", "G", "T", "10.0.0.1"), 3);
  EXPECT_TRUE(LoggedInAt("T", "10.0.0.2"));
  for (const char* address : {"10.0.0.3", "10.0.0.4", "10.0.0.6", "10.0.0.7"})
    EXPECT_FALSE(LoggedInAt("T", address)) << address;
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  EXPECT_EQ(GetLockedAccountTable().LoggedInPlaceCount(), 1u);
}

// Only accepted logins add places where accounts logged in: at most 8 of an account (its oldest
// gives way) and kMaxLoggedInPlaces in all (the account that logged in longest ago gives way).
// Their reserve in the known space is bounded too: with it full, a new such place fails closed.
TEST_F(LoginFloodTest, ThePlacesWhereAccountsLoggedInAndTheirReserveHaveBounds) {
  for (int i = 0; i <= 8; ++i) Accept("REAL", ("10.8.0." + std::to_string(i)).c_str());
  EXPECT_FALSE(LoggedInAt("REAL", "10.8.0.0"));
  EXPECT_TRUE(LoggedInAt("REAL", "10.8.0.1"));
  const size_t accounts = kMaxLoggedInPlaces / kLoggedInPlacesPerAccount;
  const auto placeOf = [](size_t i) {
    return "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  };
  for (size_t i = 0; i < kMaxLoggedInPlaces; ++i)
    Accept(Numbered("REALP", i % accounts).c_str(), placeOf(i).c_str());
  EXPECT_FALSE(LoggedInAt("REAL", "10.8.0.8"));
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
    EXPECT_EQ(GetLockedAccountTable().LoggedInPlaceCount(), kMaxLoggedInPlaces);
    for (size_t i = 0; i < kMaxKnownAccounts; ++i) {
      LockedAccount* entry = nullptr;
      ASSERT_TRUE(FindLockedAccount(9, "MEM", "G",
                                    Numbered("REALK", i / kMaxPlacesPerAccount).c_str(),
                                    static_cast<uint32_t>(i % kMaxPlacesPerAccount), true, entry));
    }
  }
  for (size_t i = 0; i < kMaxLoggedInPlaces; ++i) {
    LoginReq login;
    std::strcpy(login.memberId, "MEM");
    std::strcpy(login.groupId, "G");
    std::strcpy(login.traderId, Numbered("REALP", i % accounts).c_str());
    login.cltAddress.s_addr = inet_addr(placeOf(i).c_str());
    CountLoginResult(5, login, kx_stream_ns::KX_LOGIN_REJECT);
  }
  EXPECT_EQ(KnownEntries(), kMaxKnownAccounts + kMaxLoggedInPlaces);
  Accept("REALLAST", "10.6.0.1");
  EXPECT_EQ(Attempt("REALLAST", "10.6.0.1"), kx_stream_ns::KX_ACCOUNT_LOCKOUT);
  EXPECT_EQ(Attempt("REALP1", placeOf(accounts + 1).c_str()), kx_stream_ns::KX_LOGIN_REJECT);
  EXPECT_EQ(KnownEntries(), kMaxKnownAccounts + kMaxLoggedInPlaces);
}

// An accepted login at a new place, or one lifting a lock-out (a pre-authenticated one), is
// written by the save thread; one at the latest place of its account writes nothing.
TEST_F(LockedAccountsTest, AnAcceptedLoginAtANewPlaceOrLiftingALockOutIsSaved) {
  kx_test::FileReplacements replaced(m_dir.Path(), kLockedAccountsFileName);
  ASSERT_TRUE(replaced.Watching());
  Accept("T", "10.0.0.1");
  EXPECT_TRUE(
      kx_test::WaitUntil([&] { return ReadText(File()) == "logged-in 5 MEMGT 10.0.0.1\r\n"; }));
  FlushLockedAccountsSave();
  const size_t writes = replaced.Count();
  Accept("T", "10.0.0.1");
  FlushLockedAccountsSave();
  EXPECT_EQ(replaced.Count(), writes);

  // A lock-out at that place, lifted by a pre-authenticated login there.
  ASSERT_TRUE(LockAccount(5, "MEM", "G", "T", inet_addr("10.0.0.1")));
  FlushLockedAccountsSave();  // nothing left to write
  ASSERT_EQ(ReadText(File()),
            "5 Exch_5 MEM; G; T; 16777226 10.0.0.1\r\nlogged-in 5 MEMGT 10.0.0.1\r\n");
  Accept("T", "10.0.0.1");
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return ReadText(File()) == "logged-in 5 MEMGT 10.0.0.1\r\n";
  })) << ReadText(File());
}

}  // namespace
