// The configuration-file exchange on a real configuration directory, with a session on the kxmd
// stand-in and a recording file transfer in place of the engine: requests to a peer and their
// rate, serving a peer's request, checking, installing and announcing a received file, and the
// refusals (unrequested, stale or foreign updates, malformed or older files).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/test/cofrax_fixture.h"
#include "messaging/api/qelm_callback.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/trn_code_values.h"
#include "tests/peertransfer/session_loop.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/wait_until.h"
#include "transfer/config_exchange.h"

namespace {

using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;
using kx_test::WaitUntil;

// inet_addr gives the address in network byte order, and the messages carry that same 32-bit value
// in signed header fields, so comparisons and expected texts below need casts between int32_t and
// uint32_t.
const uint32_t kLocal = inet_addr("10.0.0.1");
const uint32_t kPeer = inet_addr("10.0.0.2");
constexpr const char* kPeerSubject = "KXTEST.VS.PEER";
constexpr const char* kPeerEngineInbox = "peer engine inbox";

// A main configuration file of the given revision.
std::string ConfigText(int revision) {
  // Rewrites the one entry whose value is "1", so MainText must hold it exactly as Value prints
  // it. If it did not, find would return npos and replace would throw std::out_of_range.
  // ConfigText(7) turns that "1" into "7" and leaves the rest of the text alone.
  std::string text = cofrax_test::MainText("", "");
  const std::string one = cofrax_test::Value(BriskoNS::kRevisionCountKey, "1");
  text.replace(text.find(one), one.size(),
               cofrax_test::Value(BriskoNS::kRevisionCountKey, std::to_string(revision)));
  return text;
}

// Time stands still until a test adds to now, so the request interval and the validity of a
// request can be crossed to the second without waiting.
class TestEnvironment : public kx_core_ns::ConfigExchangeEnvironment {
 public:
  int64_t NowSeconds() override { return now.load(); }
  uint32_t LocalAddress() override { return kLocal; }
  std::atomic<int64_t> now{1700000000};
};

// Stands in for the file-transfer engine and records what the exchange asks of it.
class RecordingTransfer : public kx_core_ns::ConfigFileTransfer {
 public:
  // The first call succeeds and later ones return -12, as from an engine that already runs; ECInit
  // has to accept both results.
  int32_t Init(QELmSession&) override { return inits++ == 0 ? 0 : -12; }
  int32_t SendFile(const std::string& to, Reply& request, const std::string& path) override {
    calls.push_back("send to " + to + ": " + std::to_string(request.header.trnCode) + " for " +
                    std::to_string(request.header.nElements) + " of " + path);
    // 77 here, 78 for a receive and -10 for a refusal differ from one another, so a test can tell
    // from a handler's return value which of these calls it passed through.
    return 77;
  }
  int32_t ReceiveFile(const std::string& from, const Header& header,
                      const std::string& path) override {
    calls.push_back("receive from " + from + ": " + std::to_string(header.trnCode) + " into " +
                    path);
    return 78;
  }
  int32_t RefuseFile(const std::string& from, const Header& header) override {
    calls.push_back("refuse from " + from + ": " + std::to_string(header.trnCode));
    return -10;
  }
  void ProcessQueue() override { calls.push_back("queue"); }

  int inits = 0;
  // No lock guards this list. The tests call the exchange's handlers directly and read the list
  // after they return; a transfer call from another thread would need a mutex here.
  std::vector<std::string> calls;
};

// Records the transaction codes of the headers that reach its subjects.
class HeaderListener : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const QELmSubject&, kx_stream_ns::QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    const auto* header = dynamic_cast<const Header*>(object);
    // A message that is no Header leaves no trace, so the counts that tests wait for are counts of
    // headers.
    if (!header) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(std::to_string(header->trnCode) + " " +
                     std::to_string(static_cast<uint32_t>(header->requestId)) +
                     (reply && reply->GetSubject().IsSet() ? " +reply" : ""));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

class ConfigExchangeTest : public ::testing::Test {
 protected:
  // The order matters: the revision 3 file must exist before the configuration is read, and the
  // daemon's port must be in the environment before SessionLoop connects. The last assertion makes
  // sure that a test really starts from revision 3, on which the expected log lines and the older,
  // same and newer cases rest.
  void SetUp() override {
    dir.WriteMain(ConfigText(3));
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    kx_transfer_test::SetMessagingEnvironment(daemon.Port());
    messaging.emplace();
    ASSERT_TRUE(messaging->Started());
    kx_core_ns::SetConfigExchangeEnvironment(&environment);
    kx_core_ns::SetConfigFileTransfer(&transfer);
    ASSERT_EQ(kx_core_ns::ECGetUpdateCounter(), 3);
  }
  void TearDown() override {
    // Listeners are closed while the session still lives. This also runs in tests that never
    // called Listen, so closing a callback without a listener must succeed too.
    for (HeaderListener* l : {&peer, &gui, &client}) EXPECT_TRUE(l->CloseAndWait(true));
    // The exchange holds plain pointers to two members of this fixture; resetting them here keeps
    // it from using them after the fixture is destroyed.
    kx_core_ns::SetConfigExchangeEnvironment(nullptr);
    kx_core_ns::SetConfigFileTransfer(nullptr);
  }
  QELmSession& Session() { return *messaging->session; }
  // A failed ASSERT in this helper leaves only the helper, not the calling test, which would then
  // fail later at its waits.
  void Listen() {
    ASSERT_NE(Session().CreateListener(kPeerSubject, peer).Entry(), nullptr);
    ASSERT_NE(Session().CreateListener(kx_core_ns::kConfigGuiSubject, gui).Entry(), nullptr);
    ASSERT_NE(Session().CreateListener(kx_core_ns::kConfigClientSubject, client).Entry(), nullptr);
  }
  bool Ask() {
    return kx_core_ns::ECRequestConfigFile(kPeerSubject, QELmSubject(10400, "KXTEST.VS.INBOX"),
                                           kPeer, 7);
  }
  // Plays the peer's announcement that it will send its file. nElements names the address that
  // asked for the file, so the default stands for our own request and another value for somebody
  // else's.
  int32_t Offer(uint32_t requester = kLocal) {
    Header update;
    update.trnCode = kx_stream_ns::KX_UPDATE_EXCHCFG;
    update.nElements = static_cast<int32_t>(requester);
    return kx_core_ns::ECHandleConfigFileUpdate(update, kPeerEngineInbox);
  }
  // The engine's end of a received file that `sender` sent.
  void End(uint32_t sender) {
    // Here nElements carries the address of the sender, whereas in Offer it carries the requester.
    // The exchange compares it with the peer that was asked.
    Reply end;
    end.header.trnCode = kx_stream_ns::KX_FTP_END;
    end.header.nElements = static_cast<int32_t>(sender);
    kx_core_ns::ECTransferCallback(kx_stream_ns::KX_FTP_END, 1, 0, &end, 0);
  }
  std::vector<std::string> Logged(unsigned id) {
    return cofrax_test::LogCapture::WithId(logs.DefaultLines(), id);
  }
  std::string Temporary() const { return dir.Main().string() + "_tmp"; }

  // Members are destroyed in reverse order: the listeners go before the session, the session
  // before the daemon, and the directory last. Keep that order when adding members.
  cofrax_test::CofraxDir dir;
  cofrax_test::LogCapture logs;
  kx_test::KxmdStandIn daemon;
  std::optional<kx_transfer_test::SessionLoop> messaging;
  TestEnvironment environment;
  RecordingTransfer transfer;
  HeaderListener peer, gui, client;
};

TEST_F(ConfigExchangeTest, RequestsGoToThePeerAtMostEveryTenSeconds) {
  Listen();
  EXPECT_FALSE(Ask());  // no session yet
  EXPECT_EQ(Logged(10001217),
            std::vector<std::string>{
                "Failed to request file; remote session in Exchange Config is invalid."});
  ASSERT_TRUE(kx_core_ns::ECInit(&Session(), &Session()));
  // This request must go out although the failed one was made at the same second: a request
  // without a session does not start the ten-second interval. Of the four that follow ECInit,
  // those at 0 s and 11 s are sent, and those at 0 s and 10 s are held back.
  EXPECT_TRUE(Ask());
  EXPECT_TRUE(Ask());
  environment.now += 10;
  EXPECT_TRUE(Ask());  // not yet later than the next request time
  environment.now += 1;
  EXPECT_TRUE(Ask());
  const std::string request =
      std::to_string(kx_stream_ns::KX_LOAD_EXCHCFG) + " " + std::to_string(kLocal) + " +reply";
  ASSERT_TRUE(WaitUntil([&] { return peer.Seen().size() == 2; }));
  EXPECT_EQ(peer.Seen(), (std::vector<std::string>{request, request}));
  // The log has one line for a request that was sent and none for one held back, hence two lines
  // for four calls.
  EXPECT_EQ(Logged(10001218),
            std::vector<std::string>(2,
                                     "Requesting Cofrax file 7 from Velmserver 10.0.0.2 ( "
                                     "replacing 3 )."));
}

TEST_F(ConfigExchangeTest, ARequestedNewerFileIsInstalledWithABackupReloadedAndAnnounced) {
  Listen();
  ASSERT_TRUE(kx_core_ns::ECInit(&Session(), &Session()));
  ASSERT_TRUE(Ask());
  EXPECT_EQ(Offer(), 78);
  EXPECT_EQ(transfer.calls,
            std::vector<std::string>{"receive from peer engine inbox: 18591 into " + Temporary()});
  const std::string before = dir.ReadMain();
  // The recorder moves no bytes, so the test puts the received file in place itself before it
  // reports the end of the transfer.
  kx_test::WriteText(Temporary(), ConfigText(7));
  End(kPeer);

  EXPECT_EQ(dir.ReadMain(), ConfigText(7));
  EXPECT_EQ(kx_test::ReadText(dir.Main().string() + ".bak"), before);
  EXPECT_FALSE(std::filesystem::exists(Temporary()));
  EXPECT_EQ(kx_core_ns::ECGetUpdateCounter(), 7);
  // The announcement has request id 0 and no reply subject, so the entry ends after the 0.
  const std::string updated = std::to_string(kx_stream_ns::KX_EXCHCFG_UPDATED) + " 0";
  // Installing is finished when End returns, but the announcements travel through the daemon and
  // have to be waited for.
  ASSERT_TRUE(WaitUntil([&] { return gui.Seen().size() == 1 && client.Seen().size() == 1; }));
  EXPECT_EQ(gui.Seen(), std::vector<std::string>{updated});
  EXPECT_EQ(client.Seen(), std::vector<std::string>{updated});

  // The request was used up: the same peer cannot send again unasked.
  EXPECT_EQ(Offer(), -10);
}

TEST_F(ConfigExchangeTest, AFileThatFailsItsChecksIsNotInstalledAndTheTemporaryFileStays) {
  Listen();
  ASSERT_TRUE(kx_core_ns::ECInit(&Session(), &Session()));
  const std::string before = dir.ReadMain();
  const struct {
    const char* name;
    std::string text;
    unsigned id;
    const char* logged;
  } cases[] = {
      {"not well-formed", "<brisko-config><config-values>", 10001226,
       "Updated Cofrax file failed. XMLHelp exception: "},
      {"an older revision", ConfigText(2), 10001228,
       "Received Cofrax file revision 2 is not above the local revision 3; not installed."},
      {"the same revision", ConfigText(3), 10001228,
       "Received Cofrax file revision 3 is not above the local revision 3; not installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eleven seconds are the least that lets the next request out; after ten, Ask would still
    // return true but send nothing.
    environment.now += 11;
    ASSERT_TRUE(Ask());
    ASSERT_EQ(Offer(), 78);
    kx_test::WriteText(Temporary(), c.text);
    End(kPeer);
    EXPECT_EQ(dir.ReadMain(), before);
    EXPECT_EQ(kx_test::ReadText(Temporary()), c.text);
    // The log keeps growing over the cases, and both revision cases use the same id, so the last
    // line is the one that belongs to this case.
    const auto lines = Logged(c.id);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(c.logged, 0), 0u) << lines.back();
  }
  // The backup is made only for a file that passed its checks, so three failures leave none
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Main().string() + ".bak"));
  EXPECT_EQ(kx_core_ns::ECGetUpdateCounter(), 3);

  // Nothing was announced: a good file afterwards is announced once.
  environment.now += 11;
  ASSERT_TRUE(Ask());
  ASSERT_EQ(Offer(), 78);
  kx_test::WriteText(Temporary(), ConfigText(4));
  End(kPeer);
  ASSERT_TRUE(WaitUntil([&] { return gui.Seen().size() == 1 && client.Seen().size() == 1; }));
  EXPECT_EQ(kx_core_ns::ECGetUpdateCounter(), 4);
}

TEST_F(ConfigExchangeTest, AnUnrequestedStaleOrForeignUpdateIsRefused) {
  ASSERT_TRUE(kx_core_ns::ECInit(&Session(), &Session()));
  EXPECT_EQ(Offer(), -10);  // nothing asked

  ASSERT_TRUE(Ask());
  EXPECT_EQ(Offer(kPeer), -10);  // for another requester
  environment.now += kx_core_ns::kConfigRequestValidSeconds + 1;
  EXPECT_EQ(Offer(), -10);  // asked too long ago
  // Each refusal is answered at once, so that the sender's engine is free again.
  EXPECT_EQ(transfer.calls, std::vector<std::string>(3, "refuse from peer engine inbox: 18591"));
  transfer.calls.clear();
  EXPECT_EQ(Logged(10001230),
            std::vector<std::string>(3,
                                     "Refused Cofrax file update from peer engine inbox; no "
                                     "request for it is outstanding."));
  // The sender's subject is its own text: a line feed in it cannot start a line of the log.
  Header forged;
  forged.trnCode = kx_stream_ns::KX_UPDATE_EXCHCFG;
  forged.nElements = static_cast<int32_t>(kLocal);
  EXPECT_EQ(kx_core_ns::ECHandleConfigFileUpdate(forged, "forged\nline"), -10);
  transfer.calls.clear();
  EXPECT_EQ(Logged(10001230).back(),
            "Refused Cofrax file update from forged\\x0Aline; no request for it is outstanding.");

  // A file that arrives from another peer than the one asked is not installed.
  ASSERT_TRUE(Ask());
  // The offer is accepted because it carries no address of its sender; the wrong peer shows only
  // at the end of the transfer. Revision 9 is above 3, so the sender check alone keeps the file
  // out.
  ASSERT_EQ(Offer(), 78);
  kx_test::WriteText(Temporary(), ConfigText(9));
  End(inet_addr("10.0.0.99"));
  EXPECT_EQ(Logged(10001227), std::vector<std::string>{"Refused Cofrax file from 10.0.0.99; it "
                                                       "was not requested from that peer."});
  EXPECT_EQ(kx_core_ns::ECGetUpdateCounter(), 3);
  EXPECT_EQ(dir.ReadMain(), ConfigText(3));
}

// With the process-wide engine: the sender of an unrequested file hears KX_FTP_FAILED with -10
// at once instead of waiting out its 30 s with its other requests held back.
TEST_F(ConfigExchangeTest, TheSenderOfAnUnrequestedFileIsAnsweredAtOnce) {
  // Takes the recorder out before ECInit, so that the refusal goes through the real engine and a
  // real message.
  kx_core_ns::SetConfigFileTransfer(nullptr);
  ASSERT_TRUE(kx_core_ns::ECInit(&Session(), &Session()));
  class Answers : public kx_stream_ns::NonSelfDeletingQELmCallback {
   public:
    void onData(QELmSession&, const QELmSubject&, kx_stream_ns::QELmSender*, Streamable* object,
                const kx_stream_ns::QELmInbox&) override {
      // The engine answers with a Reply. An entry holds its code, the request id and trnNumber,
      // which carries the error.
      const auto* reply = dynamic_cast<const Reply*>(object);
      if (!reply) return;
      std::lock_guard<std::mutex> lock(m_lock);
      m_seen.push_back(std::to_string(reply->header.trnCode) + " " +
                       std::to_string(reply->header.requestId) + " " +
                       std::to_string(reply->header.trnNumber));
    }
    std::vector<std::string> Seen() {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_seen;
    }

   private:
    std::mutex m_lock;
    std::vector<std::string> m_seen;
  } sender;
  const auto inbox = Session().CreateInbox(sender);
  Header update;
  update.trnCode = kx_stream_ns::KX_UPDATE_EXCHCFG;
  // An arbitrary id that must come back in the answer, so that the sender can tell which of its
  // requests was refused.
  update.requestId = 4242;
  update.nElements = static_cast<int32_t>(kLocal);
  EXPECT_EQ(kx_core_ns::ECHandleConfigFileUpdate(update, inbox.GetSubject().ToString()), -10);
  EXPECT_TRUE(WaitUntil([&] { return !sender.Seen().empty(); }));
  EXPECT_EQ(sender.Seen(),
            std::vector<std::string>{std::to_string(kx_stream_ns::KX_FTP_FAILED) + " 4242 -10"});
  EXPECT_FALSE(std::filesystem::exists(Temporary()));
  // TearDown knows only the fixture's listeners. This one is local to the test and must be closed
  // before it goes out of scope, or a late message could reach a destroyed object.
  EXPECT_TRUE(sender.CloseAndWait(true));
}

TEST_F(ConfigExchangeTest, APeersRequestIsServedWithTheConfigurationFile) {
  Header request;
  request.trnCode = kx_stream_ns::KX_LOAD_EXCHCFG;
  // A request carries the asker's address in requestId. The handler turns it into an update header
  // with that address in nElements, which is the field the asking side checks when the offer
  // arrives.
  request.requestId = static_cast<int32_t>(kPeer);
  // Without a session the handler returns -2 before it reaches the transfer; the single recorded
  // call further down confirms it.
  EXPECT_EQ(kx_core_ns::ECHandleConfigFileRequest(request, "peer inbox"), -2);
  EXPECT_EQ(Logged(10001220), std::vector<std::string>{"Failed to handle file request; remote "
                                                       "session in Exchange Config is invalid."});
  ASSERT_TRUE(kx_core_ns::ECInit(&Session(), &Session()));
  EXPECT_EQ(kx_core_ns::ECHandleConfigFileRequest(request, "peer inbox"), 77);
  EXPECT_EQ(transfer.calls, std::vector<std::string>{"send to peer inbox: 18591 for " +
                                                     std::to_string(static_cast<int32_t>(kPeer)) +
                                                     " of " + dir.Main().string()});
  EXPECT_EQ(Logged(10001221), std::vector<std::string>{
                                  "Handling request for Cofrax file ( Revision 3 ) from 10.0.0.2"});
}

TEST_F(ConfigExchangeTest, InitialisationKeepsTheSessionsItIsGivenAndMayRunAgain) {
  Listen();
  EXPECT_FALSE(kx_core_ns::ECInit(nullptr, nullptr));
  EXPECT_EQ(cofrax_test::LogCapture::WithId(logs.MainLines(), 10001212),
            std::vector<std::string>{"Exchange Config initialization failed since local and "
                                     "remote session is invalid."});
  // Without a local session the broadcasts fail.
  EXPECT_TRUE(kx_core_ns::ECInit(nullptr, &Session()));
  EXPECT_FALSE(kx_core_ns::ECBroadcastConfigUpdate(kx_core_ns::kConfigGuiSubject));
  EXPECT_EQ(Logged(10001222), std::vector<std::string>{"Failed to broadcast file update; local "
                                                       "session in Exchange Config is invalid."});
  // Again, as after a daemon reconnect: the engine already runs (-12).
  EXPECT_TRUE(kx_core_ns::ECInit(&Session(), &Session()));
  // Three calls to ECInit gave two calls to Init: the one with two null sessions fails before the
  // engine is touched.
  EXPECT_EQ(transfer.inits, 2);
  EXPECT_TRUE(kx_core_ns::ECBroadcastConfigUpdate(kx_core_ns::kConfigGuiSubject));
  ASSERT_TRUE(WaitUntil([&] { return gui.Seen().size() == 1; }));
}

TEST_F(ConfigExchangeTest, AMissingTemporaryFileInstallsNothingAndOtherEndsReplayTheQueue) {
  Listen();
  ASSERT_TRUE(kx_core_ns::ECInit(&Session(), &Session()));
  ASSERT_TRUE(Ask());
  ASSERT_EQ(Offer(), 78);
  // Blocks the test for about 1.7 s, since the exchange retries on the calling thread before it
  // gives up.
  End(kPeer);  // tried for 5 × 333 ms
  EXPECT_EQ(Logged(10001224), std::vector<std::string>{"Could not open temporary Cofrax file."});
  EXPECT_EQ(dir.ReadMain(), ConfigText(3));

  transfer.calls.clear();
  // Four codes yield three queue runs, so one of them leaves the queue alone; the recorded list
  // does not tell which. The null reply shows that these codes must be handled without reading it.
  for (int32_t code : {kx_stream_ns::KX_REQUEST_TIMEOUT, kx_stream_ns::KX_FTP_FAILED,
                       kx_stream_ns::KX_FTP_ACCEPT, kx_stream_ns::KX_FTP_BEGIN})
    kx_core_ns::ECTransferCallback(code, 1, 0, nullptr, 0);
  EXPECT_EQ(transfer.calls, std::vector<std::string>(3, "queue"));
  // A broadcast would have reached the listeners by now, before this one.
  ASSERT_TRUE(kx_core_ns::ECBroadcastConfigUpdate(kx_core_ns::kConfigClientSubject));
  ASSERT_TRUE(WaitUntil([&] { return client.Seen().size() == 1; }));
  EXPECT_TRUE(gui.Seen().empty());
}

}  // namespace
