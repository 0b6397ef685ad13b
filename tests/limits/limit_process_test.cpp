// The limit transactions on the wire, through the kxmd stand-in: a scripted administration client
// asks for a trader and gets the eight-message train (the committed bytes), an unknown trader its
// END alone; a change train rewrites the risk and list files, raises both counters and is answered
// with the status and the validation; a deletion writes the dated copy and the audit lines; the
// all-traders list of 1,000 traders arrives in chunks that give the same keys again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "risk/all_traders.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/limit_transactions.h"
#include "risk/risk_audit.h"
#include "risk/test/recording_session.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_validation.h"
#include "risk/traders_list_file.h"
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
using kx_core_ns::Request;
using kx_core_ns::SAR_char;
using kx_test::WaitUntil;

// The client sends its requests and change trains here, and AdminListener hears them. kBroadcast
// runs the other way, carrying status, validation and republished deletions to m_broadcasts.
constexpr const char* kAdminSubject = "KXQEL.VQ.VS.TEST";
constexpr const char* kBroadcast = "KXQEL.VS.VQ.0";
// This address travels inside messages as a plain int32_t: in requestId for trader requests, the
// list request and START, but in connectionId for a deletion.
const in_addr kClient = Address("10.0.0.9");

// Gives an empty string when the payload is missing, is no SAR_char or has no array. The length is
// bounded by GetSize, so text that fills its array without a closing zero is not read past the
// end.
std::string TextOf(const kx_core_ns::BlindCarrierMessage& carrier) {
  auto* text = dynamic_cast<SAR_char*>(carrier.PayloadOrNull());
  if (text == nullptr || text->m_array == nullptr) return "";
  return std::string(text->m_array, strnlen(text->m_array, text->GetSize()));
}

// Undoes static_cast<int32_t>(s_addr) on the sending side. The bits are taken as they are, with no
// byte order change, so both ends must pass s_addr itself.
in_addr AddressOf(int32_t value) {
  in_addr address{};
  address.s_addr = static_cast<uint32_t>(value);
  return address;
}

void Publish(QELmSession& session, const char* subject, Streamable& message) {
  QELmSender sender = session.CreateSender(subject);
  sender.Send(message);
}

// The server's administration listener as the limit transactions rely on it: requests answered
// to their reply subject, a change train applied and saved, validation and deletion.
class AdminListener : public NonSelfDeletingQELmCallback {
 public:
  // Picks the handler by the object's dynamic type and drops what matches none. A change train has
  // no handler of its own: its messages are applied one by one as they arrive, so the result
  // depends on their order.
  void onData(QELmSession& session, const QELmSubject&, QELmSender* reply, Streamable* object,
              const QELmInbox&) override {
    // Empty for messages sent without a reply subject. The trader request and the list request
    // answer to it, while deletion and change train answer on kBroadcast.
    const std::string replySubject = reply != nullptr ? reply->GetSubject().ToString() : "";
    if (auto* request = dynamic_cast<Request*>(object)) {
      OnRequest(session, *request, replySubject);
    } else if (auto* start = dynamic_cast<Reply*>(object)) {
      // START carries the administrator's name as text and the client's address in requestId. The
      // audit opened here stays open across the whole train until OnValidation closes it.
      if (start->header.trnCode == KX_TRDLIMIT_START)
        TLOpenRiskAudit(AddressOf(start->header.requestId), TextOf(*start).c_str(), 0);
    } else if (auto* record = dynamic_cast<TraderLimit*>(object)) {
      TLAcceptTraderLimit(*record);
    } else if (auto* accounts = dynamic_cast<LCExchTraderLimitList*>(object)) {
      // The message names no trader here, so the key comes from the preceding BEGIN. An END
      // message brings a list too: it is applied first, and only then are the accounts still
      // marked as deleted purged. Purging earlier would drop accounts that the END itself
      // confirms.
      TLUpdateExchTraders(m_key.c_str(), accounts->exchTraderVec);
      if (accounts->trnCode == KX_EXCHTRD_END) TLPurgeDeletedExchTraders(m_key.c_str());
    } else if (auto* limits = dynamic_cast<LCProductLimitList*>(object)) {
      // Same scheme as for the accounts: KX_PRDLIMIT_BEGIN marks the limits, the lists that follow
      // update them, and END purges what is left marked.
      TLUpdateProductLimits(m_key.c_str(), limits->prodLimitList);
      if (limits->trnCode == KX_PRDLIMIT_END) TLPurgeDeletedProductLimits(m_key.c_str());
    } else if (auto* limit = dynamic_cast<LCTraderLimit*>(object)) {
      OnTraderLimit(session, *limit);
    } else if (auto* header = dynamic_cast<Header*>(object)) {
      if (header->trnCode == KX_TRDLIMIT_VALIDATION) OnValidation(session);
    }
  }

 private:
  void OnRequest(QELmSession& session, Request& request, const std::string& replySubject) {
    // The meaning of the header fields depends on the code: requestId holds the client's address
    // for a trader request, connectionId holds it for a deletion.
    const Header& header = request.header;
    if (header.trnCode == KX_TRDLIMIT_REQUEST) {
      LCTraderLimit limit{kx_deprecated_core_ns::TrdLimitHeader(header)};
      limit.szLimitTrader = TextOf(request);
      limit.SetClientIP(AddressOf(header.requestId));
      // The answer goes to the requester's inbox, not to the broadcast. The address set just
      // before comes back as the client address in the train's messages.
      TLSendTraderLimits(limit, session, replySubject);
    } else if (header.trnCode == KX_ALL_TRADERS_REQUEST) {
      TLSendAllTraders(session, replySubject, header.requestId,
                       request.PayloadAs<kx_core_ns::LoginReq>());
    } else if (header.trnCode == KX_TRDLIMIT_DELETE) {
      const auto* deletion = request.PayloadAs<TrdLimitDel>();
      // The administrator's field need not end in a zero: a terminated copy is handed on.
      const std::string admin(FieldText(deletion->szAdmin));
      // The copy must be taken before the trader is deleted and the counter raised. In the
      // deletion test it therefore still holds counter 42 and one trader, while the rewritten list
      // holds 43 and none.
      TLBackupTradersFile();
      TLOpenRiskAudit(AddressOf(header.connectionId), admin.c_str(), 0);
      TLDeleteTrader(*deletion);
      TLCloseRiskAudit();
      // Raised before the write, so that the saved list file already carries the new number.
      TLSetUpdateCounter(TLGetUpdateCounter() + 1);
      TLWriteTradersFile();
      // Published last, so a client that hears the deletion can rely on the files being written. A
      // deletion addressed to another server is still applied but not republished.
      if (deletion->IsClientIP(TLGetLocalAddress())) Publish(session, kBroadcast, request);
    }
  }

  void OnTraderLimit(QELmSession& session, LCTraderLimit& limit) {
    switch (limit.trnCode) {
      case KX_EXCHTRD_BEGIN:
        // The lists that follow are applied to this key. Marking the present accounts now is what
        // lets the END remove those the client no longer sent.
        m_key = limit.szLimitTrader.c_str();
        TLMarkExchTradersDeleted(m_key.c_str());
        break;
      case KX_PRDLIMIT_BEGIN:
        m_key = limit.szLimitTrader.c_str();
        TLMarkProductLimitsDeleted(m_key.c_str());
        break;
      case KX_TRDLIMIT_END: {
        const std::string key = limit.szLimitTrader.c_str();
        // Both counters go up before their file is written: the trader's own before its risk file,
        // the list's before the traders file. With the fixture trader, 5 becomes 6 and 42 becomes
        // 43.
        TLSetTraderUpdateCounter(key.c_str(), TLGetTraderUpdateCounter(key.c_str()) + 1);
        TLWriteTraderLimitFile(key.c_str());
        TLSetUpdateCounter(TLGetUpdateCounter() + 1);
        TLWriteTradersFile();
        // The files are rewritten in either case; just the status depends on the train being
        // addressed to this server.
        if (limit.IsClientIP(TLGetLocalAddress())) {
          Header status;
          status.trnCode = KX_TRDLIMIT_STATUS;
          // The train's sender address goes back in requestId, so that a client on the shared
          // broadcast subject can tell whose change was saved.
          status.requestId = static_cast<int32_t>(limit.GetIP().s_addr);
          Publish(session, kBroadcast, status);
        }
        break;
      }
      default:
        break;
    }
  }

  // Ends the change sequence: it closes the audit that START opened and broadcasts the validation
  // result in trnNumber. The keys that the validation may collect are not sent.
  void OnValidation(QELmSession& session) {
    TLCloseRiskAudit();
    std::vector<std::string> keys;
    Header answer;
    answer.trnCode = KX_TRDLIMIT_VALIDATION;
    answer.trnNumber = TLValidateModifiedTraders(keys);
    Publish(session, kBroadcast, answer);
    // Cleared after the validation and not before, since the flags mark the traders changed by the
    // train.
    TLClearModifiedFlags();
  }

  // Trader of the list section being received. Each section's BEGIN sets it and it is never reset,
  // so a list arriving without its BEGIN would be applied to the previous trader.
  std::string m_key;
};

// What arrives at the client's inbox or its broadcast listener.
class Collector : public NonSelfDeletingQELmCallback {
 public:
  // Runs on the client's receive loop thread. The message is described before the lock is taken,
  // so the test thread is held up just for the append.
  void onData(QELmSession&, const QELmSubject& subject, QELmSender*, Streamable* object,
              const QELmInbox&) override {
    SentMessage seen = Describe(subject.ToString(), *object);
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(std::move(seen));
  }
  // Returns a copy, so callers can walk the messages without holding the lock while more arrive.
  std::vector<SentMessage> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  // Waits for a message of the code; false when none came.
  bool WaitFor(int32_t code) {
    // Looks at all messages since the set-up, not just new ones: a code that came earlier
    // satisfies the wait at once.
    return WaitUntil([&] {
      for (const SentMessage& seen : Seen())
        if (seen.trnCode == code) return true;
      return false;
    });
  }

 private:
  // Guards m_seen between the receive loop, which appends, and the test thread, which polls.
  std::mutex m_lock;
  std::vector<SentMessage> m_seen;
};

// Server and client are two sessions in one process, each with its own loop thread, and talk
// through the daemon. Because the server end lives here too, tests can fill and inspect the trader
// table directly.
class LimitProcess : public RiskTest {
 protected:
  void SetUp() override {
    RiskTest::SetUp();
    ASSERT_TRUE(m_daemon.Started()) << m_daemon.LogText();
    // The environment must be set before QELmInit and the sessions, which are to reach this test's
    // daemon.
    setenv("KXM_SMQ_REQUEST_PORT", std::to_string(m_daemon.Port()).c_str(), 1);
    setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
    kxm::KXMStartParams params;
    ASSERT_TRUE(kx_stream_ns::detail::QELmInit(m_library, &params));
    m_server = std::make_unique<QELmSession>("", "10400", "ignored", 0);
    m_client = std::make_unique<QELmSession>("", "10400", "ignored", 0);
    // Listeners and inbox exist before the loops start and before anything is sent, so that no
    // early message is missed.
    ASSERT_NE(m_server->CreateListener(kAdminSubject, m_admin).Entry(), nullptr);
    m_inbox = m_client->CreateInbox(m_replies);
    ASSERT_NE(m_client->CreateListener(kBroadcast, m_broadcasts).Entry(), nullptr);
    m_serverLoop = std::thread([this] { QELmSession::Run(m_server.get()); });
    m_clientLoop = std::thread([this] { QELmSession::Run(m_client.get()); });
    // A non-zero thread id shows that a loop has begun; the tests send only once both are
    // receiving.
    ASSERT_TRUE(WaitUntil([&] {
      return m_server->GetReceiver()->ReceiveLoopThreadId() != 0 &&
             m_client->GetReceiver()->ReceiveLoopThreadId() != 0;
    }));
    m_sender = m_client->CreateSender(kAdminSubject);
  }
  // Also after a set-up that stopped half way.
  void TearDown() override {
    m_sender.Close();
    // The callbacks are closed first, waiting for a running onData to end. After that nothing
    // touches the collectors or the key while the sessions are taken down.
    m_admin.CloseAndWait(true);
    m_replies.CloseAndWait(true);
    m_broadcasts.CloseAndWait(true);
    for (QELmSession* session : {m_server.get(), m_client.get()})
      if (session != nullptr && session->IsInitialized()) session->Stop();
    // A set-up that stopped early leaves threads that were never started, and joining those would
    // throw. A started thread must be joined, or its destructor would end the process.
    for (std::thread* loop : {&m_serverLoop, &m_clientLoop})
      if (loop->joinable()) loop->join();
    // Destroyed after the joins, because the loops run on raw pointers to these sessions.
    m_server.reset();
    m_client.reset();
    RiskTest::TearDown();
  }

  // The payload stays the caller's: tests pass stack objects and text held by a unique_ptr. The
  // inbox goes along as reply subject, which is how answers reach m_replies.
  void SendRequest(int32_t code, Streamable* payload, int32_t requestId, int32_t connectionId = 0) {
    Request request(payload);
    request.header.trnCode = code;
    request.header.requestId = requestId;
    request.header.connectionId = connectionId;
    m_sender.SendWithReply(m_inbox.GetSubject(), request);
  }
  // One element more than the text leaves room for the closing zero: "MGT1" takes five.
  static std::unique_ptr<SAR_char> Text(const std::string& text) {
    auto chars = std::make_unique<SAR_char>(static_cast<uint32_t>(text.size() + 1));
    std::memcpy(chars->GetArray(), text.data(), text.size());
    return chars;
  }
  // A limit message of the client's change train: from the client, addressed to this server.
  template <typename T>
  void SendTrain(T& message, int32_t code) {
    message.trnCode = code;
    message.SetIP(kClient);
    // The server compares this address with its own before it sends the status, so without it the
    // change would be saved but not acknowledged. The address set above it is the one the status
    // returns.
    message.SetClientIP(TLGetLocalAddress());
    m_sender.Send(message);
  }

  // Declaration order matters: members are destroyed in reverse, so sender, inbox and sessions go
  // before the library helper, and the daemon goes last.
  kx_test::KxmdStandIn m_daemon;
  kx_stream_ns::detail::QELmFiniHelper m_library;
  std::unique_ptr<QELmSession> m_server, m_client;
  AdminListener m_admin;
  Collector m_replies, m_broadcasts;
  QELmInbox m_inbox;
  QELmSender m_sender;
  std::thread m_serverLoop, m_clientLoop;
};

// Compared as a whole vector, so a missing, additional or swapped message fails the test.
const std::vector<int32_t> kTrainCodes = {18375, 18405, 18415, 18420, 18435, 18440, 18445, 18380};

TEST_F(LimitProcess, RequestedTraderArrivesAsTheEightMessageTrainAndAnUnknownOneAsItsEndAlone) {
  AddTrainFixtureTrader();
  const auto key = Text("MGT1");
  SendRequest(KX_TRDLIMIT_REQUEST, key.get(), static_cast<int32_t>(kClient.s_addr));
  ASSERT_TRUE(WaitUntil([&] { return m_replies.Seen().size() == 8; }));
  std::string train;
  std::vector<int32_t> codes;
  for (const SentMessage& seen : m_replies.Seen()) {
    codes.push_back(seen.trnCode);
    // These are the fixture trader's own counter, 5, and the list's counter, 42; the change train
    // test sees them move to 6 and 43.
    EXPECT_EQ(seen.connectionId, 5);
    EXPECT_EQ(seen.nElements, 42);
    EXPECT_EQ(seen.ip, TLGetLocalAddress().s_addr);
    EXPECT_EQ(seen.clientIp, kClient.s_addr);
    train += seen.bytes;
  }
  EXPECT_EQ(codes, kTrainCodes);
  EXPECT_EQ(train, kx_test::ReadText(fs::path(KX_RISK_TEST_DATA) / "limit_train_golden.dat"));

  const auto unknown = Text("NOBODY");
  SendRequest(KX_TRDLIMIT_REQUEST, unknown.get(), static_cast<int32_t>(kClient.s_addr));
  // The collector keeps the first train, so the single END for the unknown trader is the ninth
  // message.
  ASSERT_TRUE(WaitUntil([&] { return m_replies.Seen().size() == 9; }));
  const SentMessage last = m_replies.Seen().back();
  EXPECT_EQ(last.trnCode, KX_TRDLIMIT_END);
  EXPECT_EQ(last.connectionId, 0);
}

// The change train of an administrator: the risk and list files are rewritten with both counters
// one higher, the status and the validation answer arrive.
TEST_F(LimitProcess, ChangeTrainRewritesTheFilesRaisesTheCountersAndIsAnswered) {
  AddTrainFixtureTrader();
  const std::unique_ptr<SAR_char> admin = Text("admin");
  Reply start;
  start.SetPayload(admin.get(), true);  // the envelope owns a copy
  start.header.trnCode = KX_TRDLIMIT_START;
  start.header.requestId = static_cast<int32_t>(kClient.s_addr);
  m_sender.Send(start);

  TraderLimit record;
  // Member, group and trader id together form the key "MGT1" under which the rest of the train
  // refers to this trader.
  record.stTraderInfo = Trader("M", "G", "T1", "A1,A9", "alias");
  record.stCreditLimit.iCredit = 25000;
  std::memcpy(record.stCreditLimit.szCurrency, "EUR", 3);
  SendTrain(record, KX_TRDLIMIT_BEGIN);
  LCTraderLimit named;
  named.szLimitTrader = "MGT1";
  SendTrain(named, KX_EXCHTRD_BEGIN);
  LCExchTraderLimitList accounts;
  accounts.exchTraderVec = {Account(kExchA, "XM", "XG", "NEW")};
  SendTrain(accounts, KX_EXCHTRD_REPLY);
  // The same list is sent again under the END code. It updates the account already there, so one
  // account remains after the purge, not two.
  SendTrain(accounts, KX_EXCHTRD_END);
  SendTrain(named, KX_PRDLIMIT_BEGIN);
  LCProductLimitList limits;
  limits.prodLimitList = {Limit(kExchA, 1, "FDAX", 99, 1500)};
  SendTrain(limits, KX_PRDLIMIT_REPLY);
  SendTrain(limits, KX_PRDLIMIT_END);
  SendTrain(named, KX_TRDLIMIT_END);
  Header validation;
  validation.trnCode = KX_TRDLIMIT_VALIDATION;
  m_sender.Send(validation);

  // The server handles the validation after the rest of the train, so once its answer is here the
  // files checked below are complete.
  ASSERT_TRUE(m_broadcasts.WaitFor(KX_TRDLIMIT_VALIDATION));
  ASSERT_TRUE(m_broadcasts.WaitFor(KX_TRDLIMIT_STATUS));
  for (const SentMessage& seen : m_broadcasts.Seen()) {
    if (seen.trnCode == KX_TRDLIMIT_STATUS) {
      EXPECT_EQ(seen.requestId, int32_t(kClient.s_addr));
    } else if (seen.trnCode == KX_TRDLIMIT_VALIDATION) {
      EXPECT_EQ(seen.trnNumber, LC_SUCCESS);
    }
  }
  EXPECT_EQ(kx_test::ReadText(m_dir.File("KXTraders_PROD.dat")), "4\n43\n1\nM; G; T1; \n");

  // The saved risk file gives the changed trader with its counter one higher.
  TLClearTraderDatabase();
  // The table was emptied just before, so the entry found below can only come from the saved file
  // and not from memory.
  ASSERT_EQ(TLReadTraderLimitFileChecked("MGT1", nullptr, 0), 1);
  const TraderDB* entry = TLFindTrader("MGT1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->iUpdateCounter, 6);
  EXPECT_EQ(entry->stTrader.szBofAccount, "A1,A9");
  EXPECT_EQ(entry->stCreditLimit.iCredit, 25000);
  ASSERT_EQ(entry->pstExchTraders.size(), 1u);
  EXPECT_STREQ(entry->pstExchTraders[0].stExchTrader.szTrader, "NEW");
  ASSERT_EQ(entry->pstProdLimits.size(), 1u);
  EXPECT_EQ(entry->pstProdLimits[0].stProdLimit.iMaxPos, 99);
}

TEST_F(LimitProcess, DeletionWritesTheDatedCopyAndTheAuditLines) {
  AddTrainFixtureTrader();
  // The deletion starts by copying the list file, so one must exist beforehand; it records counter
  // 42 and one trader.
  ASSERT_EQ(TLWriteTradersFile(), 1);
  TrdLimitDel deletion;
  std::strcpy(deletion.szTrader, "MGT1");
  std::strcpy(deletion.szAdmin, "admin");
  deletion.SetClientIP(TLGetLocalAddress());
  SendRequest(KX_TRDLIMIT_DELETE, &deletion, 0, static_cast<int32_t>(kClient.s_addr));
  ASSERT_TRUE(m_broadcasts.WaitFor(KX_TRDLIMIT_DELETE));  // republished for the other clients
  EXPECT_EQ(kx_test::ReadText(m_dir.File("KXTraders_PROD_2025-03-15.dat")),
            "4\n42\n1\nM; G; T1; \n");
  EXPECT_EQ(kx_test::ReadText(m_dir.File("KXTraders_PROD.dat")), "4\n43\n0\n");
  const std::string audit = kx_test::ReadText(m_dir.File("31_12_2024_Risk_Audit_PROD.dat"));
  EXPECT_NE(audit.find("Deleted Trader:"), std::string::npos) << audit;
  EXPECT_NE(audit.find("admin"), std::string::npos) << audit;
}

// 1,000 traders: BEGIN, chunks of whole items of at most 1247 characters, END; applied to an
// emptied table they give the same keys. An administrator sees only what the rules allow.
TEST_F(LimitProcess, AllTradersOfAThousandTradersSplitAndApplyToTheSameKeys) {
  // Members alternate, so i = 0 gives EVEN, G, T0 with account A0 and i = 1 gives ODD, G, T1 with
  // A1.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "T" + std::to_string(i);
    const LCTraderInfo info =
        Trader(i % 2 == 0 ? "EVEN" : "ODD", "G", id.c_str(), "A" + std::to_string(i));
    ASSERT_EQ(TLAddTrader(&info), 1);
  }
  TLSetUpdateCounter(77);
  const std::vector<std::string> keys = WalkKeys();
  // No login payload is sent, so the list is not narrowed to what one administrator may see.
  SendRequest(KX_ALL_TRADERS_REQUEST, nullptr, static_cast<int32_t>(kClient.s_addr));
  ASSERT_TRUE(m_replies.WaitFor(KX_ALL_TRADERS_END));
  const std::vector<SentMessage> replies = m_replies.Seen();
  ASSERT_GE(replies.size(), 3u);
  EXPECT_EQ(replies.front().trnCode, KX_ALL_TRADERS_BEGIN);
  for (const SentMessage& seen : replies) {
    EXPECT_EQ(seen.connectionId, 77);
    EXPECT_EQ(seen.requestId, static_cast<int32_t>(kClient.s_addr));
    EXPECT_LE(seen.text.size(), 1247u);
    // A chunk ending in ';' holds whole items; a message without traders may have empty text.
    EXPECT_TRUE(seen.text.empty() || seen.text.back() == ';');
  }
  for (size_t i = 1; i + 1 < replies.size(); ++i) {
    EXPECT_EQ(replies[i].trnCode, KX_ALL_TRADERS_REPLY);
    // The longest item, such as "EVEN,G,T998;", has 12 characters. A chunk closed because the next
    // item did not fit in 1247 thus has at least 1236, and the allowance of 15 accepts 1233 or
    // more. The first and last messages are left out, as they need not be full.
    EXPECT_GT(replies[i].text.size() + 15, 1247u) << "a chunk is sent only when full";
  }

  // The second table: received chunks applied to the emptied table.
  m_admin.CloseAndWait(true);
  // The administration listener is closed first, so the server's thread cannot use the table while
  // the test thread empties and refills it.
  TLClearTraderDatabase();
  ASSERT_EQ(TLMarkAllTradersDeleted(), 1);
  for (const SentMessage& seen : replies) {
    // END is not skipped, because it can carry the last traders of the list.
    if (seen.trnCode == KX_ALL_TRADERS_BEGIN) continue;
    SAR_char chars(kAllTradersTextSize);
    std::memcpy(chars.GetArray(), seen.text.data(), seen.text.size());
    Reply reply(&chars);
    reply.header.trnCode = seen.trnCode;
    TLApplyAllTradersList(reply);
  }
  EXPECT_EQ(TLPurgeDeletedTraders(), 1);
  // Compares the order of the walk as well as the set of keys.
  EXPECT_EQ(WalkKeys(), keys);
}

// The two traders share group and id and differ in member, so the member alone decides. The
// administrator's group XXX is not the trader's group G, yet the ODD trader is listed.
TEST_F(LimitProcess, AdministratorGetsOnlyTheTradersItMaySee) {
  for (const char* member : {"EVEN", "ODD"}) {
    const LCTraderInfo info = Trader(member, "G", "T", std::string("A") + member);
    ASSERT_EQ(TLAddTrader(&info), 1);
  }
  kx_core_ns::LoginReq admin;
  std::strcpy(admin.memberId, "ODD");
  std::strcpy(admin.groupId, "XXX");
  std::strcpy(admin.traderId, "ANY");
  SendRequest(KX_ALL_TRADERS_REQUEST, &admin, 1);
  ASSERT_TRUE(m_replies.WaitFor(KX_ALL_TRADERS_END));
  // A list this short fills no chunk, so its text arrives in the END message itself.
  EXPECT_EQ(m_replies.Seen().back().text, "ODD,G,T;");
}

}  // namespace
}  // namespace kx_risk_test
