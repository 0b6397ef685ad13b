// The trader-limit train with its header fields and bytes, an unknown trader, failed sends, the
// list merges of a received train, record acceptance, deletion and purge.
#include "risk/limit_transactions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "risk/test/recording_session.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_entry_updates.h"

namespace kx_risk_test {
namespace {

// Serves both as the address in a request and as the value expected back in the headers of the
// train.
const in_addr kRequester = Address("10.0.0.9");

// Gives the tests a request as a peer would send it and turns stored lists and sent messages into
// short values that one comparison can check. googletest builds a new fixture for each test, so
// m_session starts empty every time.
class LimitTransactions : public RiskTest {
 protected:
  static void AddFixtureTrader() { AddTrainFixtureTrader(); }
  static LCTraderLimit Request(const char* key) {
    LCTraderLimit request;
    request.szLimitTrader = key;
    // As a peer's request arrives: the requester's address as requestId and second address.
    request.requestId = static_cast<int32_t>(kRequester.s_addr);
    request.SetClientIP(kRequester);
    return request;
  }
  // Keeps the order of sending, so one comparison checks both which messages went out and their
  // sequence. A send that throws is not in m_sent and leaves no code here.
  static std::vector<int32_t> Codes(const RecordingSession& session) {
    std::vector<int32_t> codes;
    for (const SentMessage& sent : session.m_sent) codes.push_back(sent.trnCode);
    return codes;
  }
  // Writes exchange:trader and a space per account, in stored order, as in "7:LAST 9:YT ". The
  // lookup result is used unchecked, so the key must belong to an existing trader.
  static std::string Accounts(const char* key) {
    std::string text;
    for (const LCExchTraderDb& e : TLFindTrader(key)->pstExchTraders)
      text += std::to_string(e.stExchTrader.iExchange) + ":" + e.stExchTrader.szTrader + " ";
    return text;
  }
  // Writes product:maximum position per limit, as in "ES:31 ", and needs an existing trader just
  // like Accounts.
  static std::string Products(const char* key) {
    std::string text;
    for (const LCProductLimitDb& e : TLFindTrader(key)->pstProdLimits)
      text += std::string(e.stProdLimit.stProduct.prod_chr) + ":" +
              std::to_string(e.stProdLimit.iMaxPos) + " ";
    return text;
  }

  RecordingSession m_session;
};

// 18375 opens the train and 18380 ends it. Between them stand the account list (18405, 18415,
// 18420) and the product list (18435, 18440, 18445), each as BEGIN, REPLY and END. Indexes into
// this list are what m_failAt refers to further down.
const std::vector<int32_t> kTrainCodes = {18375, 18405, 18415, 18420, 18435, 18440, 18445, 18380};

// Eight messages, every header carrying the trader's counter, the global counter, the request's
// requestId, this server's address and the requester's; the bytes are the committed train.
TEST_F(LimitTransactions, FixtureTraderTrainIsEightMessagesWithTheHeaderFieldsAndGoldenBytes) {
  AddFixtureTrader();
  EXPECT_EQ(TLSendTraderLimits(Request("MGT1"), m_session, "KXQEL.VS.VQ."), 1);
  // Has to be an ASSERT: the loop below indexes classes by message, and a ninth message would read
  // past its end.
  ASSERT_EQ(Codes(m_session), kTrainCodes);
  // REPLY and END of a list share a class (53 for accounts, 55 for products), so the list is sent
  // twice; both BEGIN messages and the final one are of class 51.
  const std::vector<uint16_t> classes = {97, 51, 53, 53, 51, 55, 55, 51};
  std::string train;
  for (size_t i = 0; i < m_session.m_sent.size(); ++i) {
    const SentMessage& sent = m_session.m_sent[i];
    SCOPED_TRACE(sent.trnCode);
    EXPECT_EQ(sent.subject, "KXQEL.VS.VQ.0");
    EXPECT_EQ(sent.classCode, classes[i]);
    EXPECT_EQ(sent.connectionId, 5);
    EXPECT_EQ(sent.nElements, 42);
    EXPECT_EQ(sent.requestId, static_cast<int32_t>(kRequester.s_addr));
    EXPECT_EQ(sent.ip, Address("192.168.7.21").s_addr);
    EXPECT_EQ(sent.clientIp, kRequester.s_addr);
    train += sent.bytes;
  }
  // The messages are joined without separators, so any change to their bytes or order also needs a
  // new golden file.
  EXPECT_EQ(train,
            kx_test::ReadText(std::filesystem::path(KX_RISK_TEST_DATA) / "limit_train_golden.dat"));
  EXPECT_EQ(Logged(10000863), (std::vector<std::string>{"Sending MGT1 LIMITS on KXQEL.VS.VQ."}));
}

TEST_F(LimitTransactions, UnknownTraderGetsOnlyTheEndOnTheInboxAsGiven) {
  TLSetUpdateCounter(42);
  EXPECT_EQ(TLSendTraderLimits(Request("NOBODY"), m_session, "_INBOX.3.1."), 0);
  ASSERT_EQ(Codes(m_session), (std::vector<int32_t>{18380}));
  // There is no trader to take a counter from, so connectionId stays 0, while the global counter
  // of 42 is still sent.
  EXPECT_EQ(m_session.m_sent[0].connectionId, 0);
  EXPECT_EQ(m_session.m_sent[0].nElements, 42);
  EXPECT_EQ(m_session.m_sent[0].subject, "_INBOX.3.1.0");
  EXPECT_EQ(Logged(10000864),
            (std::vector<std::string>{"Limit request failed: Could not locate trader: NOBODY"}));

  // Without a final dot the subject is used unchanged; with one, as above, a 0 is appended.
  m_session.m_sent.clear();
  TLSendTraderLimits(Request("NOBODY"), m_session, "_INBOX.3.1");
  EXPECT_EQ(m_session.m_sent.at(0).subject, "_INBOX.3.1");
}

// A list whose send fails ends with its log line; the train still ends and reports 0. A failure
// outside the lists ends the train there.
TEST_F(LimitTransactions, FailedSendsAreLoggedAndEndTheirPartOfTheTrain) {
  AddFixtureTrader();
  // The session compares this index with the number of messages recorded so far and resets it to
  // -1 when it throws. One send fails, the account list's END (18420) is skipped, and the product
  // list still goes out.
  m_session.m_failAt = 2;  // the account list's REPLY
  EXPECT_EQ(TLSendTraderLimits(Request("MGT1"), m_session, "KXQEL.VS.VQ."), 0);
  EXPECT_EQ(Codes(m_session), (std::vector<int32_t>{18375, 18405, 18435, 18440, 18445, 18380}));
  EXPECT_EQ(Logged(10000839).size(), 1u);

  // Clearing comes first because the failing index counts from the start of m_sent; with the
  // earlier messages left in, index 5 would never be met.
  m_session.m_sent.clear();
  m_session.m_failAt = 5;  // the product list's REPLY
  EXPECT_EQ(TLSendTraderLimits(Request("MGT1"), m_session, "KXQEL.VS.VQ."), 0);
  EXPECT_EQ(Codes(m_session), (std::vector<int32_t>{18375, 18405, 18415, 18420, 18435, 18380}));
  EXPECT_EQ(Logged(10000866),
            (std::vector<std::string>{"Publishing trader MGT1, publish refused"}));

  m_session.m_sent.clear();
  // The opening message belongs to no list, so its failure stops everything, including the final
  // 18380.
  m_session.m_failAt = 0;
  EXPECT_EQ(TLSendTraderLimits(Request("MGT1"), m_session, "KXQEL.VS.VQ."), 0);
  EXPECT_TRUE(m_session.m_sent.empty());
  // The log lines add up over the test: one from the account list and one from the opening
  // message. The product list's failure went to 10000866.
  EXPECT_EQ(Logged(10000839).size(), 2u);
}

// A received train: BEGIN marks, REPLY and END merge the same list twice with one result, a
// repeated exchange keeps its last account, and only END removes what the list left out.
TEST_F(LimitTransactions, ReceivedListsMergeTwiceAndPurgeWhatTheyLeftOutAtTheEnd) {
  AddFixtureTrader();
  const std::vector<LCExchTrader> accounts = {Account(kExchA, "XM", "XG", "FIRST"),
                                              Account(kExchA, "XM", "XG", "LAST")};
  // The order matters: marking flags all stored accounts, an update clears the flag of those it
  // names, and the purge removes what is still flagged. Exchange 9 is not in the list, so it stays
  // until the purge.
  ASSERT_EQ(TLMarkExchTradersDeleted("MGT1"), 1);
  EXPECT_EQ(TLUpdateExchTraders("MGT1", accounts), 1);
  EXPECT_EQ(TLUpdateExchTraders("MGT1", accounts), 1);
  EXPECT_EQ(Accounts("MGT1"), "7:LAST 9:YT ") << "kept until the end of the list";
  ASSERT_EQ(TLPurgeDeletedExchTraders("MGT1"), 1);
  EXPECT_EQ(Accounts("MGT1"), "7:LAST ");

  // The second limit has product type 0 and is discarded at each merge, which gives the two log
  // lines, while the call still returns 1.
  const std::vector<LCProductLimit> limits = {Limit(kExchB, 2, "ES", 31),
                                              Limit(kExchB, 0, "BAD", 1)};
  ASSERT_EQ(TLMarkProductLimitsDeleted("MGT1"), 1);
  EXPECT_EQ(TLUpdateProductLimits("MGT1", limits), 1);
  EXPECT_EQ(TLUpdateProductLimits("MGT1", limits), 1);
  ASSERT_EQ(TLPurgeDeletedProductLimits("MGT1"), 1);
  EXPECT_EQ(Products("MGT1"), "ES:31 ");
  EXPECT_EQ(Logged(10000890).size(), 2u) << "Bad product; Limit discarded";
}

TEST_F(LimitTransactions, TraderRecordsAreAcceptedRefusedOrDroppedForTheAdministrator) {
  TraderLimit record;
  record.stTraderInfo = Trader("M", "G", "T", "");
  record.stCreditLimit.iCredit = 900;
  EXPECT_EQ(TLAcceptTraderLimit(record), 0);
  EXPECT_EQ(
      Logged(10000861),
      (std::vector<std::string>{"Invalid Trader Record discarded M:|M| G:|G| T:|T| A:|| B:||"}));

  record.stTraderInfo = Trader("M", "G", "T", "ACC");
  // The record's member is M, not OTHER, so it is dropped, yet the result is 1. A return of 1
  // therefore does not prove that the trader was stored, and the lookup has to show it.
  EXPECT_EQ(TLAcceptTraderLimit(record, "OTHER", "G", "MGR1"), 1);
  EXPECT_EQ(TLFindTrader("MGT"), nullptr);
  EXPECT_EQ(Logged(10000862), (std::vector<std::string>{"Trader Record discarded Permission test "
                                                        "failed M:|M| G:|G| T:|T| A:|| B:|ACC|"}));

  // A trader name with path characters is refused with 0, like the record without accounts above.
  record.stTraderInfo = Trader("M", "G", "../T", "ACC");
  EXPECT_EQ(TLAcceptTraderLimit(record), 0);
  EXPECT_EQ(TLGetTraderCount(), 0);

  record.stTraderInfo = Trader("M", "G", "T", "ACC");
  // XXX differs from the record's group G and the record is still stored, unlike the one with the
  // wrong member.
  EXPECT_EQ(TLAcceptTraderLimit(record, "M", "XXX", "ANY"), 1);
  ASSERT_NE(TLFindTrader("MGT"), nullptr);
  EXPECT_EQ(TLFindTrader("MGT")->stCreditLimit.iCredit, 900);
}

TEST_F(LimitTransactions, DeletionAndPurgeRemoveTradersAndAuditThem) {
  for (const char* id : {"T1", "T2", "T3"}) {
    const LCTraderInfo info = Trader("M", "G", id, std::string("A") + id);
    ASSERT_EQ(TLAddTrader(&info), 1);
  }
  // Opened after the three traders were added, so the log holds only what happens from here on.
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0), 1);
  TrdLimitDel request;
  std::memcpy(request.szTrader, "MGT2", 4);
  std::memset(request.szAdmin, 'x', sizeof request.szAdmin);  // no zero after the key's field
  EXPECT_EQ(TLDeleteTrader(request), 1);
  EXPECT_EQ(TLDeleteTrader("MGT2"), 0);
  // All bytes are T, so the lookup must stop at the size of the field; reading on would run into
  // the x bytes of szAdmin.
  std::memset(request.szTrader, 'T', sizeof request.szTrader);  // a field without its zero
  EXPECT_EQ(TLDeleteTrader(request), 0);
  ASSERT_EQ(TLMarkAllTradersDeleted(), 1);
  const LCTraderInfo again = Trader("M", "G", "T3", "AT3");
  // MGT1 and MGT3 were marked. Adding MGT3 again clears its mark, so the purge takes only MGT1.
  ASSERT_EQ(TLAddTrader(&again), 1);  // listed again: no longer marked
  EXPECT_EQ(TLPurgeDeletedTraders(), 1);
  TLCloseRiskAudit();
  EXPECT_EQ(WalkKeys(), (std::vector<std::string>{"MGT3"}));
  const std::string audit = kx_test::ReadText(m_dir.Path() / "31_12_2024_Risk_Audit_PROD.dat");
  EXPECT_NE(audit.find("Deleted Trader:"), std::string::npos);
  size_t deletions = 0;
  // Searching on from one byte behind the last hit counts each entry once: MGT2 by request and
  // MGT1 by the purge.
  for (size_t at = audit.find("Deleted Trader:"); at != std::string::npos;
       at = audit.find("Deleted Trader:", at + 1))
    ++deletions;
  EXPECT_EQ(deletions, 2u);
}

}  // namespace
}  // namespace kx_risk_test
