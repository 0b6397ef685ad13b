// The all-traders list: chunks of at most 1247 characters that never split an item, applied on
// a second table to the same keys; what an administrator is shown; and the receiving side's
// handling of known, unknown, marked and over-long items.
#include "risk/all_traders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "risk/test/recording_session.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_entry_updates.h"
#include "stream/sar_array.h"

namespace kx_risk_test {
namespace {

class AllTraders : public RiskTest {
 protected:
  static void Add(const char* member, const char* group, const char* trader) {
    const LCTraderInfo info = Trader(member, group, trader, std::string("A") + member + trader);
    ASSERT_EQ(TLAddTrader(&info), 1);
  }
  static void Apply(const std::string& text, int32_t code, const char* adminMember = nullptr,
                    const char* adminGroup = nullptr, const char* adminTrader = nullptr) {
    kx_core_ns::SAR_char chars(kAllTradersTextSize);
    std::memcpy(chars.GetArray(), text.data(), text.size());
    kx_core_ns::Reply reply(&chars);
    reply.header.trnCode = code;
    EXPECT_EQ(TLApplyAllTradersList(reply, adminMember, adminGroup, adminTrader), 1);
  }
  std::vector<int32_t> Codes() const {
    std::vector<int32_t> codes;
    for (const SentMessage& sent : m_session.m_sent) codes.push_back(sent.trnCode);
    return codes;
  }
  static kx_core_ns::LoginReq Admin(const char* member, const char* group, const char* trader) {
    kx_core_ns::LoginReq admin;
    std::snprintf(admin.memberId, sizeof admin.memberId, "%s", member);
    std::snprintf(admin.groupId, sizeof admin.groupId, "%s", group);
    std::snprintf(admin.traderId, sizeof admin.traderId, "%s", trader);
    return admin;
  }

  RecordingSession m_session;
};

TEST_F(AllTraders, EmptyTableAnswersWithBeginAndAnEmptyEnd) {
  TLSetUpdateCounter(17);
  EXPECT_EQ(TLSendAllTraders(m_session, "KXQEL.VS.VS.", 0x0A000009, nullptr), 1);
  ASSERT_EQ(Codes(), (std::vector<int32_t>{18376, 18381}));
  for (const SentMessage& sent : m_session.m_sent) {
    EXPECT_EQ(sent.subject, "KXQEL.VS.VS.0");
    EXPECT_EQ(sent.connectionId, 17);
    EXPECT_EQ(sent.requestId, 0x0A000009);
    EXPECT_EQ(sent.text, "");
  }
}

// 1,000 traders of 28-character items: chunks of 44 items, the END with the rest; applied on an
// emptied table they give the same keys, unmodified.
TEST_F(AllTraders, ThousandTradersSplitIntoWholeItemsAndApplyToTheSameKeys) {
  for (int i = 0; i < 1000; ++i) {
    char trader[12];
    std::snprintf(trader, sizeof trader, "TRADER%05d", i);
    Add("MEMBER00001", "GRP", trader);
  }
  const std::vector<std::string> keys = WalkKeys();
  ASSERT_EQ(TLSendAllTraders(m_session, "_INBOX.1", 1, nullptr), 1);
  ASSERT_EQ(m_session.m_sent.size(), 2u + 1000 / 44);
  EXPECT_EQ(m_session.m_sent.front().trnCode, 18376);
  EXPECT_EQ(m_session.m_sent.back().trnCode, 18381);
  for (size_t i = 1; i + 1 < m_session.m_sent.size(); ++i) {
    EXPECT_EQ(m_session.m_sent[i].trnCode, 18382);
    EXPECT_EQ(m_session.m_sent[i].text.size(), 44u * 28);
  }
  EXPECT_EQ(m_session.m_sent.back().text.size(), (1000 % 44) * 28u);

  TLClearTraderDatabase();
  for (const SentMessage& sent : m_session.m_sent) Apply(sent.text, sent.trnCode);
  EXPECT_EQ(WalkKeys(), keys);
  EXPECT_EQ(TLFindTrader(keys[0].c_str())->iIsModified, 0);
}

// Items that fill exactly 1247 characters stay in one chunk; the next starts the END's.
TEST_F(AllTraders, ItemsFillingExactly1247CharactersStayInOneChunk) {
  for (int i = 0; i < 44; ++i) {
    char trader[12];
    std::snprintf(trader, sizeof trader, "TRADER%05d", i);
    Add("MEMBER00001", "GRP", trader);  // 28 characters each: 1232
  }
  Add("M", "GGG", "T1234567");  // 15 characters: 1247
  Add("M", "G", "LAST");
  ASSERT_EQ(TLSendAllTraders(m_session, "_INBOX.1", 1, nullptr), 1);
  ASSERT_EQ(Codes(), (std::vector<int32_t>{18376, 18382, 18381}));
  EXPECT_EQ(m_session.m_sent[1].text.size(), 1247u);
  EXPECT_EQ(m_session.m_sent[2].text, "M,G,LAST;");
}

// A peer is shown every trader, those marked deleted by a running resynchronisation too; an
// administrator only those the visibility rules allow, a "KXORD" trader through its accounts.
TEST_F(AllTraders, PeersSeeEveryTraderAdministratorsWhatTheRulesAllow) {
  Add("M1", "G1", "T1");
  Add("M2", "G2", "T2");
  Add("KXORD9", "G9", "T9");
  ASSERT_EQ(TLUpdateExchTrader("KXORD9G9T9", Account(kExchA, "M2", "G2", "X")), 1);
  ASSERT_EQ(TLMarkAllTradersDeleted(), 1);
  ASSERT_EQ(TLSendAllTraders(m_session, "_INBOX.1", 1, nullptr), 1);
  EXPECT_EQ(m_session.m_sent.back().text, "M1,G1,T1;M2,G2,T2;KXORD9,G9,T9;");

  struct Case {
    kx_core_ns::LoginReq admin;
    std::string listed;
  };
  for (const Case& c : std::vector<Case>{
           {Admin("KXADM", "XXX", "ANY"), "M1,G1,T1;M2,G2,T2;KXORD9,G9,T9;"},
           {Admin("M1", "XXX", "ANY"), "M1,G1,T1;"},
           {Admin("M2", "G2", "MGR1"), "M2,G2,T2;KXORD9,G9,T9;"},
           {Admin("M2", "G2", "PLAIN"), ""},
           {Admin("NONE", "G", "T"), ""},
       }) {
    m_session.m_sent.clear();
    ASSERT_EQ(TLSendAllTraders(m_session, "_INBOX.1", 1, &c.admin), 1);
    ASSERT_EQ(Codes(), (std::vector<int32_t>{18376, 18381}));
    EXPECT_EQ(m_session.m_sent.back().text, c.listed) << c.admin.memberId << c.admin.traderId;
  }
}

TEST_F(AllTraders, FailedSendIsLoggedAndNoEndFollows) {
  Add("M1", "G1", "T1");
  m_session.m_failAt = 0;
  EXPECT_EQ(TLSendAllTraders(m_session, "_INBOX.1", 1, nullptr), 0);
  EXPECT_TRUE(m_session.m_sent.empty());
  EXPECT_EQ(Logged(10000839).size(), 1u);
}

// Listed traders lose their mark, unknown ones arrive unmodified; empty fields are skipped;
// over-long identifiers are logged and skipped rather than cut into another key; names that
// cannot name a file and traders the administrator may not see are not added.
TEST_F(AllTraders, AppliedItemsKeepAddOrSkipTraders) {
  Add("M", "G", "KEPT");
  Add("M", "G", "GONE");
  ASSERT_EQ(TLMarkAllTradersDeleted(), 1);
  // An item of more than three identifiers holds a ',' that no identifier may: refused whole.
  Apply("M,G,KEPT;;M,,G,NEW;MEMBER12CHAR,G,T;M,GRPX,T;M,G,TRADER12CHAR;..,G,T;M,G,;A,B,G,T;",
        18382);
  EXPECT_EQ(TLFindTrader("MGKEPT")->iDeleteFlag, 0);
  EXPECT_EQ(TLFindTrader("MGGONE")->iDeleteFlag, 1);
  ASSERT_NE(TLFindTrader("MGNEW"), nullptr);
  EXPECT_EQ(TLFindTrader("MGNEW")->iIsModified, 0);
  // An empty trader identifier is refused like any other that cannot name a file.
  EXPECT_EQ(TLFindTrader("MG"), nullptr);
  EXPECT_EQ(TLFindTrader("ABG"), nullptr);
  EXPECT_EQ(TLGetTraderCount(), 3);
  EXPECT_EQ(Logged(10000861).size(), 5u);
  EXPECT_EQ(Logged(10000884),
            std::vector<std::string>{
                "All traders item discarded, more than three identifiers: |A,B,G,T|"});

  Apply("M,G,HIDDEN;OTHER,G,SEEN;", 18381, "OTHER", "XXX", "ANY");
  EXPECT_EQ(TLFindTrader("MGHIDDEN"), nullptr);
  EXPECT_NE(TLFindTrader("OTHERGSEEN"), nullptr);
}

// Identifiers received in a list reach the log with their control bytes escaped, so that none of
// them can start a line of its own.
TEST_F(AllTraders, DiscardedItemsAreLoggedWithControlBytesEscaped) {
  Apply("M,G,A\nB;M,G,LONG\x01LONGLONGLONG;A,B\r,G,T;", 18382);
  EXPECT_EQ(Logged(10000861),
            (std::vector<std::string>{
                "Invalid Trader Record discarded M:|M| G:|G| T:|A\\x0AB| A:|| B:||",
                "All traders item discarded, identifiers too long: |M,G,LONG\\x01LONGLONGLONG|"}));
  EXPECT_EQ(Logged(10000884),
            std::vector<std::string>{
                "All traders item discarded, more than three identifiers: |A,B\\x0D,G,T|"});
}

}  // namespace
}  // namespace kx_risk_test
