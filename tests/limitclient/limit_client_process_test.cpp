// The client end of the limit protocol through the kxmd stand-in: a scripted server in the test
// program records what the component sends and answers it with synthetic trains. A queued load
// asks for one trader at a time and applies the answering train (audited in the debug log); an
// update notice reloads only the traders in use; a time-out retries the head after the others;
// the start-of-day upload sends limits, positions and the validation in protocol order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messages/server/login_req.h"
#include "messages/trading/position.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/ls_trd_limit_db_callback.h"
#include "risk/test/recording_session.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_limit.h"
#include "risk/trd_limit_del.h"
#include "stream/carriers.h"
#include "stream/sar_array.h"
#include "stream/trn_code_values.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/wait_until.h"

namespace kx_risk_test {
namespace {

namespace fs = std::filesystem;
using namespace kx_stream_ns;
using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_core_ns::SAR_char;
using kx_test::WaitUntil;

constexpr const char* kToServer = "_LOCAL.KXQEL.Client2Velmora";
constexpr const char* kPositions = "KXQEL.PS.0";
constexpr const char* kAdmin = "KXQEL.VQ.VS.0";
const in_addr kServer = Address("10.1.1.5");
const in_addr kOtherServer = Address("10.1.1.6");
const std::vector<int32_t> kTrainCodes = {18375, 18405, 18415, 18420, 18435, 18440, 18445, 18380};

struct Seen {
  SentMessage message;
  std::string replySubject;
  int32_t exchange = 0;
  std::vector<int32_t> nets;  // net positions of a position list
};

// The scripted server: what reaches its subjects, in arrival order.
class ServerSide : public NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const QELmSubject& subject, QELmSender* reply, Streamable* object,
              const QELmInbox&) override {
    Seen seen;
    seen.message = Describe(subject.ToString(), *object);
    if (reply != nullptr) seen.replySubject = reply->GetSubject().ToString();
    if (auto* request = dynamic_cast<kx_core_ns::Request*>(object))
      seen.exchange = request->header.exchange;
    if (auto* carrier = dynamic_cast<Reply*>(object)) {
      if (auto* list = carrier->PayloadAs<kx_core_ns::SAR_Position>()) {
        for (uint32_t i = 0; i < list->GetSize(); ++i)
          seen.nets.push_back(list->GetArray()[i].net_position);
      }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(std::move(seen));
  }
  std::vector<Seen> On(const std::string& subject) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Seen> out;
    for (const Seen& s : m_seen)
      if (s.message.subject == subject) out.push_back(s);
    return out;
  }
  bool WaitCount(const std::string& subject, size_t count) {
    return WaitUntil([&] { return On(subject).size() >= count; });
  }

 private:
  std::mutex m_lock;
  std::vector<Seen> m_seen;
};

// The event callback's calls: (code, value).
std::mutex g_eventLock;
std::vector<std::pair<int32_t, int32_t>> g_events;
void RecordEvent(const void*, int32_t code, int32_t value, int32_t extra) {
  EXPECT_EQ(extra, -1);
  std::lock_guard<std::mutex> lock(g_eventLock);
  g_events.emplace_back(code, value);
}
std::vector<std::pair<int32_t, int32_t>> Events() {
  std::lock_guard<std::mutex> lock(g_eventLock);
  return g_events;
}

std::vector<std::string> Texts(const std::vector<Seen>& seen) {
  std::vector<std::string> texts;
  for (const Seen& s : seen) texts.push_back(s.message.text);
  return texts;
}

std::vector<int32_t> Codes(const std::vector<Seen>& seen) {
  std::vector<int32_t> codes;
  for (const Seen& s : seen) codes.push_back(s.message.trnCode);
  return codes;
}

class LimitClient : public RiskTest {
 protected:
  void SetUp() override {
    RiskTest::SetUp();
    ASSERT_TRUE(m_daemon.Started()) << m_daemon.LogText();
    setenv("KXM_SMQ_REQUEST_PORT", std::to_string(m_daemon.Port()).c_str(), 1);
    setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
    kxm::KXMStartParams params;
    ASSERT_TRUE(kx_stream_ns::detail::QELmInit(m_library, &params));
    m_server = std::make_unique<QELmSession>("", "10400", "ignored", 0);
    m_client = std::make_unique<QELmSession>("", "10400", "ignored", 0);
    for (const char* subject : {kToServer, kPositions, kAdmin})
      ASSERT_NE(m_server->CreateListener(subject, m_serverSide).Entry(), nullptr);
    m_serverLoop = std::thread([this] { QELmSession::Run(m_server.get()); });
    m_clientLoop = std::thread([this] { QELmSession::Run(m_client.get()); });
    ASSERT_TRUE(WaitUntil([&] {
      return m_server->GetReceiver()->ReceiveLoopThreadId() != 0 &&
             m_client->GetReceiver()->ReceiveLoopThreadId() != 0;
    }));
    TLAttachLimitClient(*m_client);
    TLRegisterLimitEventCallback(&RecordEvent);
    std::lock_guard<std::mutex> lock(g_eventLock);
    g_events.clear();
  }
  void TearDown() override {
    TLDetachLimitClient();
    SetLimitClientClock(nullptr);
    m_serverSide.CloseAndWait(true);
    for (QELmSession* session : {m_server.get(), m_client.get()})
      if (session != nullptr && session->IsInitialized()) session->Stop();
    for (std::thread* loop : {&m_serverLoop, &m_clientLoop})
      if (loop->joinable()) loop->join();
    m_server.reset();
    m_client.reset();
    RiskTest::TearDown();
  }

  void SendTo(const std::string& inbox, Streamable& message) {
    QELmSender sender = m_server->CreateSender(inbox);
    sender.Send(message);
  }
  template <typename T>
  void SendFromServer(const std::string& inbox, T& message, int32_t code) {
    message.trnCode = code;
    message.SetIP(kServer);
    SendTo(inbox, message);
  }
  // One trader's train as the server answers a request: one account and one product limit.
  void SendTrain(const std::string& inbox, const LCTraderInfo& info, const char* account) {
    TraderLimit begin;
    begin.stTraderInfo = info;
    begin.stCreditLimit.iCredit = 5000;
    SendFromServer(inbox, begin, KX_TRDLIMIT_BEGIN);
    LCTraderLimit named;
    named.szLimitTrader = TLMakeTraderKey(info);
    SendFromServer(inbox, named, KX_EXCHTRD_BEGIN);
    LCExchTraderLimitList accounts;
    accounts.exchTraderVec = {Account(kExchA, "XM", "XG", account)};
    SendFromServer(inbox, accounts, KX_EXCHTRD_REPLY);
    SendFromServer(inbox, accounts, KX_EXCHTRD_END);
    SendFromServer(inbox, named, KX_PRDLIMIT_BEGIN);
    LCProductLimitList limits;
    limits.prodLimitList = {Limit(kExchA, 1, "FDAX", 20)};
    SendFromServer(inbox, limits, KX_PRDLIMIT_REPLY);
    SendFromServer(inbox, limits, KX_PRDLIMIT_END);
    SendFromServer(inbox, named, KX_TRDLIMIT_END);
  }
  // Waits for the n-th (1-based) load request and answers it with the trader's train.
  void AnswerRequest(size_t n, const LCTraderInfo& info) {
    ASSERT_TRUE(m_serverSide.WaitCount(kToServer, n));
    const Seen request = m_serverSide.On(kToServer)[n - 1];
    ASSERT_EQ(request.message.text, TLMakeTraderKey(info));
    SendTrain(request.replySubject, info, "XT");
  }
  void SendUpdated(const std::string& inbox, const std::string& keys, int32_t pid,
                   int32_t address) {
    auto text = std::make_unique<SAR_char>(1248);
    std::memcpy(text->GetArray(), keys.data(), keys.size());
    Reply updated(text.get());
    updated.header.trnCode = KX_TRDLIMIT_UPDATED;
    updated.header.exchange = kExchB;
    updated.header.connectionId = static_cast<int32_t>(kOtherServer.s_addr);
    updated.header.nElements = pid;
    updated.header.trnNumber = address;
    SendTo(inbox, updated);
  }
  void SendText(const std::string& inbox, int32_t code, const std::string& items) {
    auto text = std::make_unique<SAR_char>(1248);
    std::memcpy(text->GetArray(), items.data(), items.size());
    Reply reply(text.get());
    reply.header.trnCode = code;
    SendTo(inbox, reply);
  }
  void SendLogin(const std::string& inbox, int32_t code, const char* trader, int32_t requestId) {
    kx_core_ns::LoginReq login;
    std::memcpy(login.memberId, "M", 1);
    std::memcpy(login.groupId, "G", 1);
    std::strncpy(login.traderId, trader, sizeof login.traderId - 1);
    Reply reply(&login);
    reply.header.trnCode = code;
    reply.header.requestId = requestId;
    SendTo(inbox, reply);
  }
  size_t EventCount(int32_t code) {
    size_t count = 0;
    for (const auto& [c, value] : Events()) count += c == code ? 1 : 0;
    return count;
  }
  static std::string DebugLogText() {
    std::string text;
    for (const auto& e : fs::directory_iterator(LogDir()))
      if (e.path().filename().string().ends_with("_Risk.log")) text += kx_test::ReadText(e.path());
    return text;
  }

  kx_test::KxmdStandIn m_daemon;
  kx_stream_ns::detail::QELmFiniHelper m_library;
  std::unique_ptr<QELmSession> m_server, m_client;
  ServerSide m_serverSide;
  std::thread m_serverLoop, m_clientLoop;
};

// One request per trader, in queue order, each only after the previous train ended; the train is
// applied to the table, audited in the debug log, and a train for a trader not in use is ignored.
TEST_F(LimitClient, QueuedLoadsRequestOneTraderAtATimeAndApplyTheAnsweringTrain) {
  ASSERT_EQ(TLQueueLimitLoad("MGT1", kExchA, static_cast<int32_t>(kServer.s_addr)), 1);
  ASSERT_EQ(TLQueueLimitLoad("MGT2", kExchA, static_cast<int32_t>(kServer.s_addr)), 1);
  ASSERT_TRUE(m_serverSide.WaitCount(kToServer, 1));
  const Seen first = m_serverSide.On(kToServer)[0];
  EXPECT_EQ(first.message.classCode, 11);  // a Request
  EXPECT_EQ(first.message.trnCode, KX_TRDLIMIT_REQUEST);
  EXPECT_EQ(first.message.requestId, static_cast<int32_t>(kServer.s_addr));
  EXPECT_FALSE(first.replySubject.empty());
  EXPECT_EQ(m_serverSide.On(kToServer).size(), 1u);

  AnswerRequest(1, Trader("M", "G", "T1", "A1"));
  ASSERT_TRUE(m_serverSide.WaitCount(kToServer, 2));
  EXPECT_EQ(Texts(m_serverSide.On(kToServer)), (std::vector<std::string>{"MGT1", "MGT2"}));
  {
    kx_coreutils_ns::CriticalSectionLock lock(TLGetTraderTableLock());
    const TraderDB* entry = TLFindTrader("MGT1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->stCreditLimit.iCredit, 5000);
    ASSERT_EQ(entry->pstExchTraders.size(), 1u);
    EXPECT_STREQ(entry->pstExchTraders[0].stExchTrader.szTrader, "XT");
    EXPECT_EQ(entry->pstProdLimits.size(), 1u);
    EXPECT_EQ(entry->iIsModified, 0);
  }
  EXPECT_EQ(EventCount(KX_TRDLIMIT_END), 1u);
  EXPECT_EQ(Logged(10000897), (std::vector<std::string>{"MGT1 limits successfully loaded."}));
  EXPECT_EQ(Logged(10000895), (std::vector<std::string>{"Loading MGT1 limits from Velmserver.",
                                                        "Loading MGT2 limits from Velmserver."}));

  // The debug log was opened by the train's BEGIN and closed by its END.
  EXPECT_FALSE(TLIsRiskAuditOpen());
  const std::string debug = DebugLogText();
  EXPECT_NE(debug.find("Updating Risk Parameters of MGT1\r\n" + std::string(78, '*')),
            std::string::npos);
  EXPECT_NE(debug.find("Added Trader: MGT1"), std::string::npos);

  // Neither the head nor in use: ignored. Then the head's train, sent after it, completes.
  SendTrain(first.replySubject, Trader("M", "G", "T9", "A9"), "XT");
  AnswerRequest(2, Trader("M", "G", "T2", "A2"));
  ASSERT_TRUE(WaitUntil([&] { return EventCount(KX_TRDLIMIT_END) == 2; }));
  kx_coreutils_ns::CriticalSectionLock lock(TLGetTraderTableLock());
  EXPECT_EQ(TLFindTrader("MGT9"), nullptr);
  EXPECT_NE(TLFindTrader("MGT2"), nullptr);
}

// An update notice queues a load for the listed traders in use, with its exchange and server;
// its own change coming back is ignored; an over-long key is refused, not cut.
TEST_F(LimitClient, LimitsUpdatedReloadsTheListedTradersInUseOnly) {
  TLQueueLimitLoad("MGT1", kExchA, static_cast<int32_t>(kServer.s_addr));
  TLQueueLimitLoad("MGT2", kExchA, static_cast<int32_t>(kServer.s_addr));
  AnswerRequest(1, Trader("M", "G", "T1", "A1"));
  AnswerRequest(2, Trader("M", "G", "T2", "A2"));
  ASSERT_TRUE(WaitUntil([&] { return EventCount(KX_TRDLIMIT_END) == 2; }));
  const std::string inbox = m_serverSide.On(kToServer)[0].replySubject;

  const std::string tooLong(40, 'K');
  SendUpdated(inbox, "MGT2;NOTUSED;" + tooLong + ";", 1, 1);
  ASSERT_TRUE(m_serverSide.WaitCount(kToServer, 3));
  const Seen reload = m_serverSide.On(kToServer)[2];
  EXPECT_EQ(reload.message.text, "MGT2");
  EXPECT_EQ(reload.exchange, kExchB);
  EXPECT_EQ(reload.message.requestId, static_cast<int32_t>(kOtherServer.s_addr));
  EXPECT_EQ(Logged(10000861),
            (std::vector<std::string>{"Limits updated item discarded, trader key too long: |" +
                                      tooLong + "|"}));

  // This process's own change: ignored. Another's: MGT1 queued behind the running MGT2 load.
  SendUpdated(inbox, "MGT1;", static_cast<int32_t>(::getpid()),
              static_cast<int32_t>(TLGetLocalAddress().s_addr));
  SendUpdated(inbox, "MGT1;", static_cast<int32_t>(::getpid()) + 1,
              static_cast<int32_t>(TLGetLocalAddress().s_addr));
  AnswerRequest(3, Trader("M", "G", "T2", "A2"));
  AnswerRequest(4, Trader("M", "G", "T1", "A1"));
  ASSERT_TRUE(WaitUntil([&] { return EventCount(KX_TRDLIMIT_END) == 4; }));
  // The queue is empty now: a new load is requested at once.
  TLQueueLimitLoad("MGT3", kExchA, static_cast<int32_t>(kServer.s_addr));
  ASSERT_TRUE(m_serverSide.WaitCount(kToServer, 5));
  EXPECT_EQ(Texts(m_serverSide.On(kToServer)),
            (std::vector<std::string>{"MGT1", "MGT2", "MGT2", "MGT1", "MGT3"}));
  EXPECT_EQ(TLQueueLimitLoad(tooLong.c_str(), kExchA, 1), 0);
}

class FastClock : public LimitClientClock {
 public:
  uint32_t RealMs(uint32_t ms) override { return ms / 300; }
};

// An unanswered request times out: the head goes to the end of the queue and the next is loaded.
TEST_F(LimitClient, TimedOutLoadIsRetriedAfterTheOthers) {
  FastClock clock;
  SetLimitClientClock(&clock);
  TLQueueLimitLoad("MGT1", kExchA, static_cast<int32_t>(kServer.s_addr));
  TLQueueLimitLoad("MGT2", kExchA, static_cast<int32_t>(kServer.s_addr));
  ASSERT_TRUE(m_serverSide.WaitCount(kToServer, 3));
  const std::vector<std::string> texts = Texts(m_serverSide.On(kToServer));
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
            (std::vector<std::string>{"MGT1", "MGT2", "MGT1"}));
  const std::vector<std::string> timedOut = Logged(10000898);
  ASSERT_GE(timedOut.size(), 2u);
  EXPECT_EQ(timedOut[0], "MGT1 limits transaction timed out.");
  EXPECT_EQ(timedOut[1], "MGT2 limits transaction timed out.");
}

// The upload: START and the positions' BEGIN, each trader's limits and (when the user changed
// them) its changed positions four to a message, then on the server's status the next trader,
// then the validation; the validation answer returns the component to idle.
TEST_F(LimitClient, StartOfDayUploadSendsLimitsPositionsAndValidationInOrder) {
  const LCTraderInfo first = Trader("M", "G", "T1", "A1");
  const LCTraderInfo second = Trader("M", "G", "T2", "A2");
  ASSERT_EQ(TLAddTrader(&first), 1);
  ASSERT_EQ(TLAddTrader(&second), 1);
  {
    kx_coreutils_ns::CriticalSectionLock lock(TLGetTraderTableLock());
    TraderDB* entry = TLFindTrader("MGT1");
    entry->iIsModified = 2;
    for (int32_t net = 1; net <= 6; ++net) {
      LCSodPositionDb position;
      position.stPosition.net_position = net;
      position.m_secondWord = net == 3 ? 0 : 1;  // the third was not changed
      position.bDeleteFlag = net == 5 ? 1 : 0;   // the fifth was deleted
      entry->pstStartingPositions.push_back(position);
    }
  }
  TLSetLimitLoginIdentity("M", "G", "T1", "admin");
  TLSetLimitClientState(kLimitClientPublishing);
  ASSERT_EQ(TLPublishNextSodPositions(0), 1);

  ASSERT_TRUE(m_serverSide.WaitCount(kPositions, 4));
  ASSERT_TRUE(m_serverSide.WaitCount(kToServer, 8));
  ASSERT_TRUE(m_serverSide.WaitCount(kAdmin, 1));
  const int32_t local = static_cast<int32_t>(TLGetLocalAddress().s_addr);
  const Seen start = m_serverSide.On(kAdmin)[0];
  EXPECT_EQ(start.message.trnCode, KX_TRDLIMIT_START);
  EXPECT_EQ(start.message.text, "admin");
  EXPECT_EQ(start.message.requestId, local);
  const std::vector<Seen> positions = m_serverSide.On(kPositions);
  EXPECT_EQ(Codes(positions), (std::vector<int32_t>{18270, 18271, 18272, 18273}));
  EXPECT_EQ(positions[0].message.requestId, local);
  EXPECT_EQ(positions[1].message.text, "MGT1");
  EXPECT_EQ(positions[2].nets, (std::vector<int32_t>{1, 2, 4, 5}));
  EXPECT_EQ(positions[2].message.nElements, 4);
  EXPECT_EQ(positions[3].nets, (std::vector<int32_t>{6}));
  EXPECT_EQ(positions[3].message.nElements, 1);
  const std::vector<Seen> train = m_serverSide.On(kToServer);
  EXPECT_EQ(Codes(train), kTrainCodes);
  EXPECT_EQ(train.back().message.clientIp, TLGetLocalAddress().s_addr);
  {
    kx_coreutils_ns::CriticalSectionLock lock(TLGetTraderTableLock());
    std::vector<int32_t> kept;
    for (const LCSodPositionDb& p : TLFindTrader("MGT1")->pstStartingPositions) {
      kept.push_back(p.stPosition.net_position);
      EXPECT_EQ(p.m_secondWord, 0);
    }
    EXPECT_EQ(kept, (std::vector<int32_t>{1, 2, 3, 4, 6}));
  }

  // The server's status after each trader's END drives the next trader, then the validation.
  const std::string inbox = positions[1].replySubject;
  Header status;
  status.trnCode = KX_TRDLIMIT_STATUS;
  SendTo(inbox, status);
  ASSERT_TRUE(m_serverSide.WaitCount(kToServer, 16));
  EXPECT_EQ(m_serverSide.On(kToServer)[15].message.trnCode, KX_TRDLIMIT_END);
  SendTo(inbox, status);
  ASSERT_TRUE(m_serverSide.WaitCount(kToServer, 17));
  ASSERT_TRUE(m_serverSide.WaitCount(kPositions, 5));
  const Seen validation = m_serverSide.On(kToServer)[16];
  EXPECT_EQ(validation.message.trnCode, KX_TRDLIMIT_VALIDATION);
  EXPECT_EQ(validation.message.nElements, static_cast<int32_t>(::getpid()));
  const Seen allEnd = m_serverSide.On(kPositions)[4];
  EXPECT_EQ(allEnd.message.trnCode, KX_ALL_SODPOS_END);
  EXPECT_EQ(allEnd.message.requestId, local);
  EXPECT_EQ(m_serverSide.On(kPositions).size(), 5u);  // the second trader had no user changes

  Header answer;
  answer.trnCode = KX_TRDLIMIT_VALIDATION;
  answer.requestId = 77;
  SendTo(inbox, answer);
  ASSERT_TRUE(WaitUntil([&] { return EventCount(KX_TRDLIMIT_VALIDATION) == 1; }));
  EXPECT_EQ(Events().back(), std::make_pair(KX_TRDLIMIT_VALIDATION, 77));
  EXPECT_EQ(TLGetLimitClientState(), kLimitClientIdle);
  kx_coreutils_ns::CriticalSectionLock lock(TLGetTraderTableLock());
  EXPECT_EQ(TLFindTrader("MGT1")->iIsModified, 0);
}

// The other rows of the dispatch: a login answer counts only for the awaited identity; a deletion
// is recorded in the debug log; the all-traders list while loading is applied and its traders are
// then requested one by one, each on the previous one's END, until none is left.
TEST_F(LimitClient, LoginDeletionAndAllTradersRowsOfTheDispatch) {
  TLSetLimitRequestSubject("KXQEL.VQ.VS.");
  const LCTraderInfo first = Trader("M", "G", "T1", "A1");
  ASSERT_EQ(TLAddTrader(&first), 1);
  ASSERT_EQ(TLRequestTraderLimits(0), 1);
  ASSERT_TRUE(m_serverSide.WaitCount(kAdmin, 1));
  const std::string inbox = m_serverSide.On(kAdmin)[0].replySubject;

  TLSetLimitLoginIdentity("M", "G", "T1", "admin");
  TLSetLimitClientState(kLimitClientAwaitingLogin);
  SendLogin(inbox, KX_LOGIN_ACCEPT, "OTHER", 4);
  SendLogin(inbox, KX_LOGIN_ACCEPT, "T1", 5);
  ASSERT_TRUE(WaitUntil([&] { return EventCount(KX_LOGIN_ACCEPT) == 1; }));
  EXPECT_EQ(Events().back(), std::make_pair(KX_LOGIN_ACCEPT, 5));
  EXPECT_TRUE(TLIsLimitClientLoggedIn());
  EXPECT_EQ(TLGetLimitClientState(), kLimitClientIdle);
  TLSetLimitClientState(kLimitClientAwaitingLogin);
  SendLogin(inbox, KX_LOGIN_REJECT, "T1", 6);
  ASSERT_TRUE(WaitUntil([&] { return EventCount(KX_LOGIN_REJECT) == 1; }));
  EXPECT_FALSE(TLIsLimitClientLoggedIn());
  EXPECT_EQ(TLGetLimitClientState(), kLimitClientIdle);

  TrdLimitDel deletion;
  std::memcpy(deletion.szTrader, "MGT1", 4);
  kx_core_ns::Request request(&deletion);
  request.header.trnCode = KX_TRDLIMIT_DELETE;
  request.header.requestId = 7;
  SendTo(inbox, request);
  ASSERT_TRUE(WaitUntil([&] { return EventCount(KX_TRDLIMIT_DELETE) == 1; }));
  EXPECT_EQ(Events().back(), std::make_pair(KX_TRDLIMIT_DELETE, 7));
  EXPECT_FALSE(TLIsRiskAuditOpen());
  const std::string debug = DebugLogText();
  EXPECT_NE(debug.find("Updating Risk Parameters of MGT1\r\n"), std::string::npos);
  EXPECT_NE(debug.find("Deleted Trader: MGT1"), std::string::npos);
  {
    kx_coreutils_ns::CriticalSectionLock lock(TLGetTraderTableLock());
    EXPECT_EQ(TLFindTrader("MGT1"), nullptr);
  }

  TLSetLimitClientState(kLimitClientLoading);
  SendText(inbox, KX_ALL_TRADERS_REPLY, "M,G,T1;M,G,T2;");
  SendText(inbox, KX_ALL_TRADERS_END, "M,G,T3;");
  for (size_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(m_serverSide.WaitCount(kAdmin, n));
    LCTraderLimit end;
    end.szLimitTrader = m_serverSide.On(kAdmin)[n - 1].message.text;
    SendFromServer(inbox, end, KX_TRDLIMIT_END);
  }
  ASSERT_TRUE(WaitUntil([&] { return EventCount(KX_ALL_TRADERS_END) == 1; }));
  EXPECT_EQ(Events().back(), std::make_pair(KX_ALL_TRADERS_END, -1));
  EXPECT_EQ(TLGetLimitClientState(), kLimitClientIdle);
  EXPECT_EQ(Texts(m_serverSide.On(kAdmin)),
            (std::vector<std::string>{"MGT1", "MGT1", "MGT2", "MGT3"}));
}

}  // namespace
}  // namespace kx_risk_test
