// The currency-table request and the e-mail alert exchange on the wire, through the kxmd
// stand-in: a request reaches the peer's subject at most once in 30 s of the table's clock and
// the peer's table comes back to the inbox; an alert request carries the local count, and its
// answer is BEGIN, REPLY and END with one update count.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "logins/email_alert_settings.h"
#include "logins/login_environment.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "products/currency_table.h"
#include "products/currency_table_environment.h"
#include "stream/header.h"
#include "stream/trn_code_values.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_note.h"
#include "testsupport/wait_until.h"

namespace {

using kx_stream_ns::QELmSession;
using kx_stream_ns::Streamable;
using kx_test::WaitUntil;

const uint32_t kLocalAddress = htonl(0x0A000005);

class Environment : public kx_core_ns::CurrencyTableEnvironment,
                    public kx_core_ns::LoginEnvironment {
 public:
  // The trailing slash is needed: the alert test appends its file name directly to this string.
  std::string GetDatfileDir() override { return dir.Path().string() + "/"; }
  std::string GetLogfileDir() override { return dir.Path().string() + "/"; }
  std::string GetEnvironmentName() override { return "TEST"; }
  std::string GetModuleName() override { return "velmserv"; }
  uint32_t GetLocalAddress() override { return kLocalAddress; }
  // Moves only when a test adds to `now`; the counter is atomic, so a read from another thread
  // meanwhile is no data race.
  int64_t NowMs() override { return now.load(); }
  // The login service's own session, configuration and settings are not used here.
  std::shared_ptr<kx_stream_ns::QELmSession> CreateSession() override {
    // Throwing makes an unexpected use fail visibly instead of handing out a null session.
    throw std::runtime_error("no login session here");
  }
  std::string GetConfigDir() override { return GetDatfileDir(); }
  bool GetSetting(const char*, std::string&) override { return false; }
  uint32_t RealMs(uint32_t ms) override { return ms; }
  kx_test::TempDir dir;
  std::atomic<int64_t> now{1000000};
};

// Keeps a copy of each header, currency table and alert that reaches it, with the reply
// subject it came with; a note is kept as its text.
class Keeper : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  // One delivery. Only the fields of its kind are filled, so check `kind` before dereferencing
  // `table` or `alert`, which are null otherwise.
  struct Seen {
    std::string kind;
    kx_core_ns::Header header;  // of a header or an alert
    std::shared_ptr<kx_core_ns::CCurrencyTable> table;
    std::shared_ptr<kx_core_ns::EmailAlert> alert;
    kx_stream_ns::QELmSubject reply;
  };
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender* reply,
              Streamable* object, const kx_stream_ns::QELmInbox&) override {
    // An object of none of the types below is still stored, with an empty kind, so Count()
    // includes it, as it does notes.
    Seen seen;
    // Must be tried before Header: an alert also passes as a Header, and would then be kept
    // without its addresses.
    if (auto* alert = dynamic_cast<kx_core_ns::EmailAlert*>(object)) {
      seen.kind = "EmailAlert";
      seen.header = *alert;
      seen.alert = std::make_shared<kx_core_ns::EmailAlert>(*alert);
    } else if (auto* header = dynamic_cast<kx_core_ns::Header*>(object)) {
      seen.kind = "Header";
      seen.header = *header;
    } else if (auto* table = dynamic_cast<kx_core_ns::CCurrencyTable*>(object)) {
      seen.kind = "CCurrencyTable";
      seen.table = std::make_shared<kx_core_ns::CCurrencyTable>(*table);
    } else if (auto* note = dynamic_cast<kx_test::Note*>(object)) {
      seen.kind = "Note:" + note->text;
    }
    if (reply) {
      const kx_stream_ns::QELmSubject owned(reply->GetSubject());  // the delivery's view, copied
      seen.reply = owned;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(std::move(seen));
  }
  // Returns a copy made under the lock, so a caller can walk it while further deliveries are
  // appended.
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  // Takes m_lock through All(), so it must not be called with that lock held: std::mutex is not
  // recursive.
  size_t Count() { return All().size(); }

 private:
  std::mutex m_lock;
  std::vector<Seen> m_seen;
};

// Members are destroyed in reverse order of declaration: the Keepers before the session, the
// session before the library helper, and the daemon after them. Keep that order when adding
// members.
class PeerData : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<kx_log_test::CaptureStream>();
    kx_log::GetDefaultLogger().Start(log, "TEST", "ENV");
    kx_core_ns::SetCurrencyTableEnvironment(&environment);
    kx_core_ns::SetLoginEnvironment(&environment);
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    // The port is known only once the daemon runs, and the variables are set before QELmInit so
    // that they are in place when the library starts.
    setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
    kxm::KXMStartParams params;
    ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
    session = std::make_unique<QELmSession>("", "10400", "", 0);
    inbox = session->CreateInbox(mine);
    loop = std::thread([this] { QELmSession::Run(session.get()); });
    // Holds the test back until the receive loop is running, so that a short test cannot reach
    // Stop() before the loop has begun.
    ASSERT_TRUE(WaitUntil([&] { return session->GetReceiver()->ReceiveLoopThreadId() != 0; }));
  }
  void TearDown() override {
    // The callbacks are closed while the loop still runs. The environment pointers are cleared
    // only after the join, so nothing on the loop's thread can find them null.
    EXPECT_TRUE(mine.CloseAndWait(true));
    for (Keeper* k : listeners) EXPECT_TRUE(k->CloseAndWait(true));
    session->Stop();
    loop.join();
    kx_core_ns::SetCurrencyTableEnvironment(nullptr);
    kx_core_ns::SetLoginEnvironment(nullptr);
  }
  void Listen(const std::string& subject, Keeper& keeper) {
    ASSERT_NE(session->CreateListener(subject, keeper).Entry(), nullptr);
    // Reached only if the listener was created, since ASSERT_NE returns on failure. TearDown thus
    // closes just the Keepers in use; the currency test leaves `answers` out.
    listeners.push_back(&keeper);
  }
  size_t LogCount(const std::string& text) {
    kx_log::GetDefaultLogger().Flush(true);
    size_t n = 0;
    // Adds 1 for a line that contains the text, however often the text occurs in it.
    for (const std::string& line : log->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Sends a note after whatever was sent before on the subject and waits until it arrives, so
  // that anything sent earlier has arrived too.
  void Fence(const std::string& subject, Keeper& keeper, const std::string& text) {
    auto sender = session->CreateSender(subject);
    kx_test::Note note(text);
    sender.Send(note);
    // The text must be new to this Keeper, as an older note with the same text would end the wait
    // at once. The note stays stored and raises later counts by one.
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& s : keeper.All())
        if (s.kind == "Note:" + text) return true;
      return false;
    }));
  }

  std::shared_ptr<kx_log_test::CaptureStream> log;
  Environment environment;
  kx_test::KxmdStandIn daemon;
  kx_stream_ns::detail::QELmFiniHelper library;
  std::unique_ptr<QELmSession> session;
  Keeper mine, peer, answers;
  kx_stream_ns::QELmInbox inbox;
  std::vector<Keeper*> listeners;
  std::thread loop;
};

TEST_F(PeerData, CurrencyRequestLeavesOnceIn30SecondsAndThePeersTableComesBack) {
  Listen("KXTEST.CURR.0", peer);
  kx_core_ns::CCurrencyTable& local = kx_core_ns::GetCurrencyTable();
  ASSERT_TRUE(local.Load());  // the defaults, count 1

  // A subject ending in "." is sent on with "0" appended.
  local.RequestTable(*session, "KXTEST.CURR.", inbox.GetSubject());
  ASSERT_TRUE(WaitUntil([&] { return peer.Count() == 1; }));
  const Keeper::Seen request = peer.All()[0];
  EXPECT_EQ(request.kind, "Header");
  EXPECT_EQ(request.header.trnCode, kx_stream_ns::KX_CURRTBL_REQUEST);
  EXPECT_EQ(static_cast<uint32_t>(request.header.requestId), kLocalAddress);
  EXPECT_EQ(request.reply.ToString(), inbox.GetSubject().ToString());

  // Within 30 s nothing more leaves, answered or not.
  environment.now += 29999;
  local.RequestTable(*session, "KXTEST.CURR.", inbox.GetSubject());
  Fence("KXTEST.CURR.0", peer, "after the second request");
  // The first request and the fence note. A second request would have arrived ahead of the note
  // and made it 3.
  EXPECT_EQ(peer.Count(), 2u);
  EXPECT_EQ(LogCount("Requesting currency table on subject KXTEST.CURR.0"), 1u);

  // The peer answers with its newer table, which the inbox receives and the local table takes.
  kx_core_ns::CCurrencyTable answer;
  answer.AddCurrency("USD");
  answer.AddCurrency("GBP");
  answer.SetRate("GBP", "USD", 1.25);
  // Higher than the local count of 1, so ApplyReceived takes the table. The local count is then 9
  // as well, and applying the same table again returns false.
  answer.m_iUpdCnt = 9;
  auto toRequester = session->CreateSender(request.reply);
  toRequester.Send(answer);
  ASSERT_TRUE(WaitUntil([&] { return mine.Count() == 1; }));
  const Keeper::Seen reply = mine.All()[0];
  ASSERT_EQ(reply.kind, "CCurrencyTable");
  // The test sets neither field on `answer`; both values come from the Environment.
  EXPECT_EQ(reply.table->m_sSenderName, "velmserv");
  EXPECT_EQ(reply.table->m_iSenderAddress, kLocalAddress);
  EXPECT_TRUE(local.ApplyReceived(*reply.table));
  double rate = 0;
  EXPECT_TRUE(local.GetRate("GBP", "USD", rate));
  EXPECT_DOUBLE_EQ(rate, 1.25);
  EXPECT_EQ(local.m_iUpdCnt, 9);
  EXPECT_FALSE(local.ApplyReceived(*reply.table));

  // 30 s after the first request the next one leaves.
  environment.now += 1;
  local.RequestTable(*session, "KXTEST.CURR.", inbox.GetSubject());
  // The first request, the fence note and the new request, which is therefore at index 2.
  ASSERT_TRUE(WaitUntil([&] { return peer.Count() == 3; }));
  EXPECT_EQ(peer.All()[2].header.trnCode, kx_stream_ns::KX_CURRTBL_REQUEST);
}

TEST_F(PeerData, AlertRequestCarriesTheCountAndIsAnsweredWithBeginReplyEnd) {
  Listen("KXTEST.ALERT.PEER", peer);
  Listen("KXTEST.ALERT.ANSWER", answers);
  // The 3 is the update count expected as trnNumber in the request and in the answers. 16777226 is
  // 0x0100000A, stored on a little-endian machine as bytes 10, 0, 0, 1, so as an s_addr it is
  // 10.0.0.1.
  kx_test::WriteText(environment.GetDatfileDir() + "KXEmailAlert.dat",
                     "0\n3\n16777226l\na@example.com\nb@example.com\n");
  ASSERT_EQ(kx_core_ns::ReadEmailAlertFile(), 1);

  kx_core_ns::ELRequestEmailAlerts(*session, "KXTEST.ALERT.PEER", inbox.GetSubject());
  ASSERT_TRUE(WaitUntil([&] { return peer.Count() == 1; }));
  const Keeper::Seen request = peer.All()[0];
  ASSERT_EQ(request.kind, "Header");
  EXPECT_EQ(request.header.trnCode, kx_stream_ns::KX_ALERT_REQUEST);
  EXPECT_EQ(request.header.trnNumber, 3);
  EXPECT_EQ(static_cast<uint32_t>(request.header.requestId), kLocalAddress);
  EXPECT_EQ(request.reply.ToString(), inbox.GetSubject().ToString());

  // The captured request is handed back as if a peer had sent it, so requester and answerer share
  // one address and one count. The answer goes out although the counts are equal, and the log line
  // checked at the end shows 3 twice.
  kx_core_ns::ELHandleEmailAlertRequest(*session, &request.header, "KXTEST.ALERT.ANSWER",
                                        inbox.GetSubject());
  ASSERT_TRUE(WaitUntil([&] { return answers.Count() == 3; }));
  const std::vector<Keeper::Seen> seen = answers.All();
  const int32_t codes[] = {kx_stream_ns::KX_ALERT_BEGIN, kx_stream_ns::KX_ALERT_REPLY,
                           kx_stream_ns::KX_ALERT_END};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // An assertion rather than an expectation, because `alert` is null for other kinds and is
    // dereferenced below.
    ASSERT_EQ(seen[i].kind, "EmailAlert");
    EXPECT_EQ(seen[i].header.trnCode, codes[i]);
    EXPECT_EQ(seen[i].header.trnNumber, 3);
    EXPECT_EQ(seen[i].alert->m_ownIP.s_addr, kLocalAddress);
  }
  // Only the REPLY in the middle carries the addresses; BEGIN has an empty list.
  EXPECT_TRUE(seen[0].alert->m_emailAlertAddrVec.empty());
  EXPECT_EQ(seen[1].alert->m_emailAlertAddrVec,
            (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(seen[1].alert->m_smtpServerIP.s_addr, 16777226u);
  EXPECT_EQ(seen[2].reply.ToString(), inbox.GetSubject().ToString());
  EXPECT_EQ(LogCount("Sending email alert addresses (3) to 10.0.0.5 (3)"), 1u);
}

}  // namespace
