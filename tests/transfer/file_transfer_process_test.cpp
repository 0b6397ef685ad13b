// File transfer between two processes over the kxmd stand-in, one engine in each: this test
// program requests, a second copy of it (TransferPeer.Serve) accepts on a subject of its own.
// Also the queue of transfer requests and the request time-out table, on the test's session.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "messaging/startup/kx_init.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/run_on_loop.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "transfer/kxftp_ex.h"
#include "transfer/queued_transfer_request.h"
#include "transfer/request_timeout_table.h"
#include "transfer/transfer_environment.h"

namespace {

namespace codes = kx_stream_ns;
using kx_core_ns::CKXFTP_Ex;
using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_stream_ns::QELmSender;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;
using kx_test::ReadText;
using kx_test::WaitUntil;
using kx_test::WriteText;

constexpr uint32_t kParentAddress = 0x0100007F;  // 127.0.0.1, network byte order
constexpr uint32_t kPeerAddress = 0x0200007F;    // 127.0.0.2

// A settable clock and a timer scale: `timerMs` real milliseconds stand for the 30 s time-out.
class TestEnvironment : public kx_core_ns::TransferEnvironment {
 public:
  explicit TestEnvironment(uint32_t address) : m_address(address) {}
  int64_t NowSeconds() override { return now.load(); }
  // The factor is ms / 30000 of timerMs: with timerMs at 200, a 30000 ms timer runs 200 ms, and a
  // 60 ms one would come to 0.4 and is raised to 1, so that a wanted timer never turns into 0. A
  // zero ms passes through unscaled.
  uint32_t TimerMs(uint32_t ms) override {
    const uint32_t scaled = timerMs.load();
    return scaled == 0 || ms == 0 ? ms : std::max<uint32_t>(1, ms / 30000.0 * scaled);
  }
  uint32_t LocalAddress() override { return m_address; }
  // Atomic because the tests move it on their own thread while code on the receive loop may read
  // it. SetUp resets timerMs but not this clock, so it keeps what earlier tests added: tests may
  // only step it forward and reason in differences.
  std::atomic<int64_t> now{1700000000};
  std::atomic<uint32_t> timerMs{0};  // 0: real time

 private:
  uint32_t m_address;
};

// Every completion callback of this process: (user value, code, request id, trnNumber,
// exchange).
struct Completion {
  // Record fills this by position and every field has the same type, so a changed order would
  // still compile and mix up the values.
  int32_t user, code, requestId, trnNumber, exchange;
};
// Guards g_completions, which callbacks fill, on the receive loop or inside a failing request
// call, while the test thread polls it.
std::mutex g_lock;
std::vector<Completion> g_completions;
std::function<void(int32_t code)> g_onCompletion;

// The completion callback the tests hand to the engines; `user` tells the transfers apart. A
// message that is absent or not a Reply leaves trnNumber at 0, since dynamic_cast then gives null.
void Record(int32_t code, int32_t requestId, int32_t exchange, Streamable* message, int32_t user) {
  int32_t trnNumber = 0;
  if (auto* reply = dynamic_cast<Reply*>(message)) trnNumber = reply->header.trnNumber;
  {
    // The lock ends with this block, before the hook below runs: the hook may start work that
    // completes another transfer and comes back into Record, and this mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_lock);
    g_completions.push_back({user, code, requestId, trnNumber, exchange});
  }
  // Runs after the completion is stored, so whatever the hook sets off can already be checked
  // against it.
  if (g_onCompletion) g_onCompletion(code);
}

// Returns a copy in order of arrival, so a caller can walk it without the lock while more
// completions come in. The tests rely on that order when they look at front() and back().
std::vector<Completion> Completions(int32_t user) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<Completion> out;
  for (const Completion& c : g_completions)
    if (c.user == user) out.push_back(c);
  return out;
}

// True once any completion of this user value had the code, not just the latest. A test that
// starts a second transfer therefore takes a new user value, or the first transfer's end would
// satisfy the wait.
bool Ended(int32_t user, int32_t code) {
  for (const Completion& c : Completions(user))
    if (c.code == code) return true;
  return false;
}

// The seed fixes the bytes, so a failure repeats with the same content. Every byte value can
// occur, zeros included, which a copy that treats blocks as C strings would cut short.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Fills just the code and the exchange. The engine's RequestTransfer returns the request id; tests
// that play the requester themselves set requestId and nElements by hand.
Reply RequestOf(int32_t trnCode, int32_t exchange) {
  Reply request;
  request.header.trnCode = trnCode;
  request.header.exchange = exchange;
  return request;
}

// Records what reaches a subject: the header of each envelope and its reply subject.
class Recorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  // Pushes one header and one reply subject for each message it knows, so index i of both vectors
  // belongs to the same message; a message without a reply subject gets an empty one. Other object
  // types are not counted, which matters to tests that wait for an exact Count().
  void onData(QELmSession&, const QELmSubject&, QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (auto* r = dynamic_cast<Reply*>(object)) {
      headers.push_back(r->header);
      replies.push_back(reply ? reply->GetSubject() : QELmSubject());
    } else if (auto* d = dynamic_cast<kx_core_ns::BinaryData*>(object)) {
      headers.push_back(d->m_cHeader);
      replies.push_back(reply ? reply->GetSubject() : QELmSubject());
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return headers.size();
  }
  // Public because tests take it themselves to read headers while the receive loop may still
  // append.
  std::mutex m_lock;
  std::vector<Header> headers;
  std::vector<QELmSubject> replies;
};

using kx_test::RunOnLoop;

// ---- The accepting process ----

// Serves requests on its subject: KX_PRODTBL_LOADREQ_FTP_BINARY and KX_PRODTBL_LOADREQ_FTP send
// "src_<exchange>" (binary, text), KX_UPDATE_EXCHCFG receives into "recv_<exchange>";
// KX_TEST_PING stops the process.
class PeerListener : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  PeerListener(CKXFTP_Ex& engine, std::string dir) : m_engine(engine), m_dir(std::move(dir)) {}
  void onData(QELmSession& session, const QELmSubject&, QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* request = dynamic_cast<Reply*>(object);
    if (!request) return;
    const Header& h = request->header;
    // Must come before the check for a reply subject: the suite's teardown sends the ping with a
    // plain Send, without one, and the peer would otherwise never stop.
    if (h.trnCode == codes::KX_TEST_PING) {
      session.Stop();
      return;
    }
    // The transfer runs with whoever stands behind the reply subject, so a request without one has
    // no partner.
    if (!reply) return;
    const std::string name = std::to_string(h.exchange);
    // The exchange number picks the file: a binary load request with exchange 12 sends
    // m_dir/src_12, and an update with exchange 31 is received into m_dir/recv_31. So each case of
    // a test needs an exchange number of its own.
    switch (h.trnCode) {
      case codes::KX_PRODTBL_LOADREQ_FTP_BINARY:
      case codes::KX_PRODTBL_LOADREQ_FTP:
        m_engine.AcceptTransfer(kx_core_ns::kFtpSend, reply->GetSubject(), h,
                                (m_dir + "/src_" + name).c_str(), &Record, 2,
                                h.trnCode == codes::KX_PRODTBL_LOADREQ_FTP
                                    ? kx_core_ns::kFtpText
                                    : kx_core_ns::kFtpBinary);
        break;
      case codes::KX_UPDATE_EXCHCFG:
        m_engine.AcceptTransfer(kx_core_ns::kFtpReceive, reply->GetSubject(), h,
                                (m_dir + "/recv_" + name).c_str(), &Record, 2,
                                kx_core_ns::kFtpBinary);
        break;
      default:
        break;
    }
  }

 private:
  CKXFTP_Ex& m_engine;
  std::string m_dir;
};

// The main program of the peer process, written as a test so that the same binary can be started
// for it. An ordinary run lacks the two variables and skips it. The locals are destroyed in
// reverse order, so the listener goes before the engine it refers to, then the session, the
// library and the environment.
TEST(TransferPeer, Serve) {
  const char* dir = std::getenv("KX_FTP_PEER_DIR");
  const char* subject = std::getenv("KX_FTP_PEER_SUBJECT");
  if (!dir || !subject) GTEST_SKIP() << "runs only as the peer process of the transfer tests";
  TestEnvironment environment(kPeerAddress);
  kx_core_ns::SetTransferEnvironment(&environment);
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "ignored", 0);
  CKXFTP_Ex engine(session);
  PeerListener listener(engine, dir);
  session.CreateListener(subject, listener);
  // Written only after the listener exists: the parent waits for this file before its first
  // request, which could otherwise be published with nobody subscribed.
  WriteText(std::string(dir) + "/ready", "1");
  // Blocks until the listener stops the session on KX_TEST_PING. Reaching the lines after it, and
  // so exit code 0, is what the parent checks at teardown.
  QELmSession::Run(&session);
  engine.Shutdown();
  listener.CloseAndWait(false);
}

// ---- The requesting process ----

class FileTransferTest : public ::testing::Test {
 protected:
  // Each step needs the ones before it: the daemon gives the port, the variables and the transfer
  // environment are in place before the library and any engine start, and the peer is started
  // last, against a running daemon.
  static void SetUpTestSuite() {
    daemon = new kx_test::KxmdStandIn();
    ASSERT_TRUE(daemon->Started()) << daemon->LogText();
    setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon->Port()).c_str(), 1);
    setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
    log = std::make_shared<kx_log_test::CaptureStream>();
    kx_log::GetDefaultLogger().Start(log, "TEST", "ENV");
    environment = new TestEnvironment(kParentAddress);
    kx_core_ns::SetTransferEnvironment(environment);
    library = new kx_stream_ns::detail::QELmFiniHelper();
    kxm::KXMStartParams params;
    ASSERT_TRUE(kx_stream_ns::detail::QELmInit(*library, &params));
    session = new QELmSession("", "10400", "ignored", 0);
    loop = new std::thread([] { QELmSession::Run(session); });
    // Tests hand work to the loop thread and wait for its result, so none may begin before the
    // loop has recorded its thread id.
    ASSERT_TRUE(WaitUntil([] { return session->GetReceiver()->ReceiveLoopThreadId() != 0; }));

    peerDir = new kx_test::TempDir();
    // The peer gets this directory as its TMPDIR, so that a test can look for leftover copies
    // there without meeting the temporary files of other programs.
    std::filesystem::create_directories(peerDir->Path() / "tmp");
    // The process id keeps the subjects of two runs of this program apart.
    peerSubject = "KXTEST.FTP.PEER." + std::to_string(getpid());
    peer = kx_test::SpawnSelf(
        "TransferPeer.Serve",
        {"KX_FTP_PEER_DIR=" + peerDir->Path().string(), "KX_FTP_PEER_SUBJECT=" + peerSubject,
         "TMPDIR=" + peerDir->File("tmp"), daemon->PortEnvironment()},
        peerDir->File("peer.stderr"));
    ASSERT_GT(peer, 0);
    // A peer that fails to start never writes the file; the wait then runs out and its stderr is
    // shown as the reason.
    ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists(peerDir->File("ready")); }))
        << ReadText(peerDir->File("peer.stderr"));
  }
  // Runs once after the last test, and the order matters: the peer is stopped while the session
  // can still send, the loop is joined before the session it runs on is deleted, and the session
  // goes before the library.
  static void TearDownTestSuite() {
    // The process-wide engine lives as long as the process: FTPShutdown only closes its inbox,
    // and a later FTPInit finds it started. So the tests that use it leave it open for each
    // other, whatever their order, and it is closed once here.
    kx_core_ns::FTPShutdown();
    // Still -1 when the set-up ended before the peer was started; there is then nothing to stop.
    if (peer > 0) {
      Reply stop = RequestOf(codes::KX_TEST_PING, 0);
      const kx_test::ChildEnd end =
          kx_test::StopChild(peer, [&] { session->CreateSender(peerSubject).Send(stop); });
      EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << ReadText(peerDir->File("peer.stderr"));
    }
    session->Stop();
    loop->join();
    delete loop;
    delete session;
    delete library;
    // Detached first, so that transfer code holds no pointer to the environment deleted next.
    kx_core_ns::SetTransferEnvironment(nullptr);
    delete environment;
    delete peerDir;
    delete daemon;
  }
  // An earlier test may have left the timer scale at 200 ms or at an hour; either would change
  // when this test's transfers time out. The engine made here belongs to one test and is separate
  // from the process-wide one behind the FTP functions.
  void SetUp() override {
    environment->timerMs = 0;
    engine = std::make_unique<CKXFTP_Ex>(*session);
    ASSERT_TRUE(engine->InboxSubject().IsSet());
  }
  void TearDown() override {
    engine->Shutdown();
    g_onCompletion = nullptr;
  }
  QELmSubject PeerSubject() { return QELmSubject(session->GetService(), peerSubject); }
  // Holds the process-wide engine busy with a transfer to `listener`, which only records, until
  // FailHeldTransfer: its 30 s time-out lasts an hour, however slowly a loaded machine runs.
  void HoldProcessEngine(Recorder& listener, const std::string& name,
                         kx_core_ns::FTPCompletionCallback callback) {
    // A 30000 ms timer becomes 3600000 ms. It must be set before the request below, whose timer is
    // to run that long.
    environment->timerMs = 3600 * 1000;
    int rc = 0;
    // Runs on the receive loop. The process-wide engine may already be started by an earlier test,
    // so both results are accepted and the tests can run in any order or alone.
    RunOnLoop(*session, [&] { rc = kx_core_ns::FTPInit(session); });
    ASSERT_TRUE(rc == 0 || rc == kx_core_ns::kFtpAlreadyInitialised) << rc;
    const std::string subject = "KXTEST.FTP." + name + "." + std::to_string(getpid());
    session->CreateListener(subject, listener);
    Reply busy = RequestOf(codes::KX_UPDATE_EXCHCFG, 0);
    ASSERT_GT(kx_core_ns::FTPRequestTransfer(
                  kx_core_ns::kFtpReceive, QELmSubject(session->GetService(), subject), busy,
                  dir.File(name).c_str(), callback, user, kx_core_ns::kFtpBinary),
              0);
    // FailHeldTransfer answers headers[0] and replies[0], so the request must have arrived before
    // this returns. The ASSERTs here leave only this helper, not the test that calls it.
    ASSERT_TRUE(WaitUntil([&] { return listener.Count() == 1; }));
  }
  // The held transfer's peer gives up: the engine ends it and calls its callback.
  void FailHeldTransfer(Recorder& listener) {
    // Echoes the recorded request's header with the failure code, because the engine matches a
    // message to its transfer by the request id, and sends it to the reply subject that came with
    // the request.
    Reply failed;
    {
      std::lock_guard<std::mutex> lock(listener.m_lock);
      failed.header = listener.headers[0];
    }
    failed.header.trnCode = codes::KX_FTP_FAILED;
    session->CreateSender(listener.replies[0]).Send(failed);
  }
  // Flushes on every poll so that lines still held by the logger reach the capture. The capture
  // collects the whole suite's output, so a text that an earlier test also logs would match at
  // once: tests look for a file name or another distinctive part.
  bool Logged(const std::string& text) {
    return WaitUntil([&] {
      kx_log::GetDefaultLogger().Flush(true);
      return log->Output().find(text) != std::string::npos;
    });
  }
  // Files left in a directory besides `keep`.
  static std::vector<std::string> Others(const std::filesystem::path& dir,
                                         const std::vector<std::string>& keep) {
    // The directory's order is unspecified, so callers compare with an empty list or look at the
    // size.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
  }

  // The suite's shared objects are raw pointers, so that SetUpTestSuite and TearDownTestSuite
  // decide their order of creation and deletion instead of static destruction at exit.
  static inline kx_test::KxmdStandIn* daemon = nullptr;
  static inline std::shared_ptr<kx_log_test::CaptureStream> log;
  static inline TestEnvironment* environment = nullptr;
  static inline kx_stream_ns::detail::QELmFiniHelper* library = nullptr;
  static inline QELmSession* session = nullptr;
  static inline std::thread* loop = nullptr;
  static inline kx_test::TempDir* peerDir = nullptr;
  static inline std::string peerSubject;
  static inline pid_t peer = -1;
  std::unique_ptr<CKXFTP_Ex> engine;
  kx_test::TempDir dir;
  // Callback user values, distinct across the tests of the process.
  static inline std::atomic<int32_t> nextUser{100};
  // The first fixture gets 200, the next 300 and so on. A test may count up 99 times with ++user
  // before it reaches the next test's first value in the shared g_completions.
  int32_t user = nextUser += 100;
};

// Transfers one file per case from the peer over an existing target and checks both the content
// and the exact series of callbacks. The sizes cover no block, exactly one, a last block that is
// partly filled, and many.
TEST_F(FileTransferTest, FilesOfEverySizeArriveEqualAndReplaceTheTarget) {
  struct Case {
    const char* what;
    int32_t exchange;
    std::string content;
  };
  const std::vector<Case> cases{{"empty", 11, ""},
                                {"one full block", 12, RandomBytes(4096, 1)},
                                {"10 KB with zeros", 13, RandomBytes(10 * 1024, 2)},
                                {"1 MB", 14, RandomBytes(1 << 20, 3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(peerDir->File("src_" + std::to_string(c.exchange)), c.content);
    const std::string target = dir.File("target_" + std::to_string(c.exchange));
    WriteText(target, "old content");
    // A fresh value per case: KX_FTP_END of the case before would otherwise end the wait below at
    // once.
    ++user;
    Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, c.exchange);
    const int32_t id =
        engine->RequestTransfer(kx_core_ns::kFtpReceive, PeerSubject(), request, target.c_str(),
                                &Record, user, kx_core_ns::kFtpBinary);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitUntil([&] { return Ended(user, codes::KX_FTP_END); }));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not up to 1 MB
    // of random bytes.
    EXPECT_TRUE(ReadText(target) == c.content) << ReadText(target).size();
    // Checked without waiting: the engine must already be free when its owner hears of the end,
    // since owners start the next transfer from that callback.
    EXPECT_TRUE(engine->IsIdle());
    // Blocks, then the end: the empty file goes straight to KX_FTP_COMPLETE.
    const auto seen = Completions(user);
    // Rounds up to whole 4096-byte blocks: 0 bytes give 0, 4096 give 1, 10240 give 3 and 1 MB
    // gives 256. With the four other callbacks that makes 4, 5, 7 and 260 completions.
    const size_t blocks = (c.content.size() + 4095) / 4096;
    ASSERT_EQ(seen.size(), 2 + blocks + 2);  // ACK, BEGIN, blocks, COMPLETE, END
    EXPECT_EQ(seen.front().code, codes::KX_FTP_ACK);
    EXPECT_EQ(seen[1].code, codes::KX_FTP_BEGIN);
    for (const Completion& s : seen) EXPECT_EQ(s.requestId, id);
    // The cases use exchanges 11 to 14 in order, so after exchange 13 the directory holds exactly
    // 3 targets. One more would be a temporary file left beside them.
    EXPECT_EQ(Others(dir.Path(), {}).size(), static_cast<size_t>(c.exchange - 10));
  }
  // The sender's temporary copies are gone.
  EXPECT_TRUE(WaitUntil([] { return Others(peerDir->Path() / "tmp", {}).empty(); }));
}

// A block that cannot be written ends the transfer: the owner hears KX_FTP_FAILED with the
// transfer's exchange, the old file stays and nothing is left beside it, and the sending peer is
// free for the next request at once.
TEST_F(FileTransferTest, AWriteThatFailsEndsTheTransferAndKeepsTheOldFile) {
  // Five blocks, 20480 bytes, against a limit of 8192: two blocks fit and the transfer fails with
  // more still to come from the peer.
  WriteText(peerDir->File("src_21"), RandomBytes(5 * 4096, 21));
  WriteText(peerDir->File("src_22"), "next");
  const std::string target = dir.File("full");
  WriteText(target, "old");
  // Files of this process may not grow past 8 KB for a while: the third block fails.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit before = limit;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, which stays as it was.
  limit.rlim_cur = 8192;
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write past the
  // limit returns an error that the engine can handle.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 21);
  const int32_t id = engine->RequestTransfer(kx_core_ns::kFtpReceive, PeerSubject(), request,
                                             target.c_str(), &Record, user, kx_core_ns::kFtpBinary);
  const bool failed = WaitUntil([&] { return Ended(user, codes::KX_FTP_FAILED); });
  // Limit and signal are restored before the first ASSERT after the request, since a failed ASSERT
  // returns from the test and would leave later tests unable to write files over 8 KB.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(failed);
  for (const Completion& c : Completions(user)) {
    if (c.code != codes::KX_FTP_FAILED) continue;
    EXPECT_EQ(c.requestId, id);
    EXPECT_EQ(c.exchange, 21);
  }
  EXPECT_TRUE(Logged("Writing to file " + target + " failed"));
  EXPECT_TRUE(engine->IsIdle());
  EXPECT_EQ(ReadText(target), "old");
  EXPECT_EQ(Others(dir.Path(), {"full"}), std::vector<std::string>{});

  ++user;
  const std::string next = dir.File("next");
  // Sent without a pause: had the peer not heard of the failure, it would still be busy with
  // exchange 21 and answer this request with a failure.
  Reply again = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 22);
  ASSERT_GT(engine->RequestTransfer(kx_core_ns::kFtpReceive, PeerSubject(), again, next.c_str(),
                                    &Record, user, kx_core_ns::kFtpBinary),
            0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(user, codes::KX_FTP_END); }));
  EXPECT_EQ(ReadText(next), "next");
}

TEST_F(FileTransferTest, TextLinesArriveWithCrLfAndALongLineInSeveralBlocks) {
  const std::string longLine(3000, 'x');
  WriteText(peerDir->File("src_21"), "one\ntwo\r\n" + longLine + "\n");
  const std::string target = dir.File("text");
  Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP, 21);
  ASSERT_GT(engine->RequestTransfer(kx_core_ns::kFtpReceive, PeerSubject(), request, target.c_str(),
                                    &Record, user, kx_core_ns::kFtpText),
            0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(user, codes::KX_FTP_END); }));
  // A bare LF becomes CR LF, and the line that already ended in CR LF does not get a second CR.
  // The long line arrives as one line, with no break where its blocks meet.
  EXPECT_EQ(ReadText(target), "one\r\ntwo\r\n" + longLine + "\r\n");
  int blocks = 0;
  for (const Completion& c : Completions(user)) blocks += c.code == codes::KX_FTP_REPLY;
  EXPECT_EQ(blocks, 5);  // "one", "two", and 1247 + 1247 + 506 characters
}

// The opposite direction: the engine under test sends and the peer receives. The requester's last
// callback is then KX_FTP_ACCEPT, not KX_FTP_END. The content is 10247 bytes, two full blocks and
// one of 2055.
TEST_F(FileTransferTest, RequesterSendsItsFileToTheAcceptor) {
  const std::string content = RandomBytes(10 * 1024 + 7, 4);
  const std::string source = dir.File("mine");
  WriteText(source, content);
  Reply request = RequestOf(codes::KX_UPDATE_EXCHCFG, 31);
  ASSERT_GT(engine->RequestTransfer(kx_core_ns::kFtpSend, PeerSubject(), request, source.c_str(),
                                    &Record, user, kx_core_ns::kFtpBinary),
            0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(user, codes::KX_FTP_ACCEPT); }));
  EXPECT_TRUE(engine->IsIdle());
  EXPECT_TRUE(WaitUntil([&] { return ReadText(peerDir->File("recv_31")) == content; }));
  EXPECT_TRUE(Logged("Outbound file transfer of " + source + " successfully completed"));
}

TEST_F(FileTransferTest, ABusyAcceptorAnswersMinus3AndKeepsItsTransfer) {
  // A requester that never answers a block keeps the acceptor busy.
  WriteText(peerDir->File("src_41"), RandomBytes(3 * 4096, 5));
  // Plays a requester by hand. Having no engine behind it, it must fill in the request id and its
  // address (in nElements) itself, and it simply stops after the first block.
  Recorder silent;
  const auto inbox = session->CreateInbox(silent);
  Reply hold = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 41);
  hold.header.requestId = 4141;
  hold.header.nElements = static_cast<int32_t>(kParentAddress);
  session->CreateSender(peerSubject).SendWithReply(inbox.GetSubject(), hold);
  // The acceptor sends no further block until it is asked for one, so the count rests at 3 and the
  // peer stays busy as long as this test needs.
  ASSERT_TRUE(WaitUntil([&] { return silent.Count() == 3; }));  // ACK, BEGIN, first block

  const std::string target = dir.File("busy");
  WriteText(target, "kept");
  Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 42);
  ASSERT_GT(engine->RequestTransfer(kx_core_ns::kFtpReceive, PeerSubject(), request, target.c_str(),
                                    &Record, user, kx_core_ns::kFtpBinary),
            0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(user, codes::KX_FTP_FAILED); }));
  // The refusal comes as an ordinary KX_FTP_FAILED; only the reply's trnNumber tells a busy peer
  // from another failure.
  EXPECT_EQ(Completions(user).back().trnNumber, kx_core_ns::kFtpBusy);
  EXPECT_EQ(ReadText(target), "kept");
  EXPECT_EQ(Others(dir.Path(), {"busy"}), std::vector<std::string>{});

  // The held transfer is untouched: it still answers its requester's next request for a block.
  Header next;
  {
    std::lock_guard<std::mutex> lock(silent.m_lock);
    next = silent.headers.back();
  }
  // Reuses the header of the first block, so the request id 4141 still fits and only the code
  // changes into a request for the next block.
  next.trnCode = codes::KX_FTP_NEXT;
  Reply answer;
  answer.header = next;
  const QELmSubject acceptor = silent.replies.back();
  session->CreateSender(acceptor).SendWithReply(inbox.GetSubject(), answer);
  ASSERT_TRUE(WaitUntil([&] { return silent.Count() == 4; }));
  // A message of another request ends it at the acceptor ("FTP error from peer").
  answer.header.requestId = 9999;
  session->CreateSender(acceptor).SendWithReply(inbox.GetSubject(), answer);
  EXPECT_TRUE(silent.CloseAndWait(true));
  // The acceptor is free again.
  for (int attempt = 0; attempt < 100 && !Ended(user, codes::KX_FTP_END); ++attempt) {
    ++user;
    Reply again = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 41);
    engine->RequestTransfer(kx_core_ns::kFtpReceive, PeerSubject(), again, target.c_str(), &Record,
                            user, kx_core_ns::kFtpBinary);
    ASSERT_TRUE(WaitUntil(
        [&] { return Ended(user, codes::KX_FTP_END) || Ended(user, codes::KX_FTP_FAILED); }));
  }
  EXPECT_TRUE(ReadText(target) == ReadText(peerDir->File("src_41")));
}

TEST_F(FileTransferTest, ASilentPeerEndsTheTransferByItsTimerAndKeepsTheOldFile) {
  // The 30 s time-out now takes 200 ms. It must be set before the request, which starts the timer.
  environment->timerMs = 200;
  const std::string target = dir.File("silent");
  WriteText(target, "old");
  Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 51);
  const QELmSubject nobody(session->GetService(), "KXTEST.FTP.NOBODY." + std::to_string(getpid()));
  const int32_t id = engine->RequestTransfer(kx_core_ns::kFtpReceive, nobody, request,
                                             target.c_str(), &Record, user, kx_core_ns::kFtpBinary);
  ASSERT_GT(id, 0);
  // Nobody listens on the subject, so the transfer stays open and the timer alone can end it.
  EXPECT_FALSE(engine->IsIdle());
  ASSERT_TRUE(WaitUntil([&] { return Ended(user, codes::KX_REQUEST_TIMEOUT); }));
  EXPECT_TRUE(engine->IsIdle());
  EXPECT_EQ(Completions(user).back().requestId, id);
  EXPECT_TRUE(Logged("File transfer of " + target + " timed out"));
  EXPECT_EQ(ReadText(target), "old");
  EXPECT_EQ(Others(dir.Path(), {"silent"}), std::vector<std::string>{});
}

// Feeds the engine blocks by hand. One Recorder serves both the listener and the inbox, so its
// count covers the request (1) and each answer of the engine to a block.
TEST_F(FileTransferTest, ATextBlockOfAnotherSizeIsRefusedAndTheTransferGoesOn) {
  // A scripted sender: the engine's request reaches it, its blocks go to the engine's inbox.
  Recorder sender;
  const std::string subject = "KXTEST.FTP.SCRIPTED." + std::to_string(getpid());
  session->CreateListener(subject, sender);
  const auto inbox = session->CreateInbox(sender);
  const std::string target = dir.File("scripted");
  Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP, 71);
  ASSERT_GT(
      engine->RequestTransfer(kx_core_ns::kFtpReceive, QELmSubject(session->GetService(), subject),
                              request, target.c_str(), &Record, user, kx_core_ns::kFtpText),
      0);
  ASSERT_TRUE(WaitUntil([&] { return sender.Count() == 1; }));
  Header h;
  {
    std::lock_guard<std::mutex> lock(sender.m_lock);
    h = sender.headers[0];
  }
  // Each block starts from the header of the engine's own request, so that it carries the right
  // request id, and gives the inbox as reply subject to make an answer visible.
  auto block = [&](uint32_t size, const char* text) {
    Reply r;
    r.header = h;
    r.header.trnCode = codes::KX_FTP_REPLY;
    kx_core_ns::SAR_char line(size);
    std::snprintf(line.GetArray(), size, "%s", text);
    r.SetPayload(&line, true);
    session->CreateSender(engine->InboxSubject()).SendWithReply(inbox.GetSubject(), r);
  };
  block(100, "short\n");
  // Waiting for the log line proves that the refused block was handled before the good one is
  // sent; the count below then shows that it got no answer.
  EXPECT_TRUE(Logged("text block of 100 bytes refused"));
  block(kx_core_ns::kFtpTextBlockSize, "right\n");
  ASSERT_TRUE(WaitUntil([&] { return sender.Count() == 2; }));  // only the second is answered
  {
    std::lock_guard<std::mutex> lock(sender.m_lock);
    EXPECT_EQ(sender.headers[1].trnCode, codes::KX_FTP_NEXT);
  }
  Reply end;
  end.header = h;
  end.header.trnCode = codes::KX_FTP_END;
  session->CreateSender(engine->InboxSubject()).SendWithReply(inbox.GetSubject(), end);
  ASSERT_TRUE(WaitUntil([&] { return Ended(user, codes::KX_FTP_END); }));
  // Nothing of "short" was written, and the LF of the accepted line was stored as CR LF.
  EXPECT_EQ(ReadText(target), "right\r\n");
  EXPECT_TRUE(sender.CloseAndWait(true));
}

// The acceptor that sends ends its transfer and tells its owner when the requester gives up
// (KX_FTP_FAILED carries no address) and when a message of another request reaches it.
TEST_F(FileTransferTest, AnAcceptorThatSendsTellsItsOwnerWhenItsTransferFails) {
  const std::string source = dir.File("served");
  WriteText(source, RandomBytes(3 * 4096, 9));
  struct Case {
    const char* what;
    int32_t requestIdDelta;
    const char* logged;
  };
  // The delta is added to the request id of the failure message: 0 keeps it on the running
  // transfer and is reported with the sent error, kFtpWriteFailed, logged as -7; 1 makes it a
  // message of another request.
  const std::vector<Case> cases{{"the requester failed", 0, "aborted by other side (Error: -7)"},
                                {"another request", 1, "FTP error from peer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++user;
    Recorder requester;
    const auto inbox = session->CreateInbox(requester);
    Header request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 81).header;
    // Differs from case to case along with `user`, so the two cases cannot be taken for one
    // another.
    request.requestId = 8100 + user;
    request.nElements = static_cast<int32_t>(kPeerAddress);
    int rc = -1;
    // Accepts on the receive loop, as the peer process does when it accepts from its listener's
    // onData.
    RunOnLoop(*session, [&] {
      rc = engine->AcceptTransfer(kx_core_ns::kFtpSend, inbox.GetSubject(), request, source.c_str(),
                                  &Record, user, kx_core_ns::kFtpBinary);
    });
    ASSERT_EQ(rc, 0);
    // The sender now waits to be asked for the second of its three blocks, so the failure below
    // meets a transfer under way.
    ASSERT_TRUE(WaitUntil([&] { return requester.Count() == 3; }));  // ACK, BEGIN, first block

    Reply failed;
    failed.header = request;
    failed.header.trnCode = codes::KX_FTP_FAILED;
    failed.header.requestId += c.requestIdDelta;
    failed.header.nElements = 0;
    failed.header.trnNumber = kx_core_ns::kFtpWriteFailed;
    session->CreateSender(engine->InboxSubject()).Send(failed);
    ASSERT_TRUE(WaitUntil([&] { return Ended(user, codes::KX_FTP_FAILED); }));
    // The owner hears the id of its own transfer, in the second case too, where the message that
    // ended it carried an id one higher.
    EXPECT_EQ(Completions(user).back().requestId, request.requestId);
    EXPECT_EQ(Completions(user).back().exchange, 81);
    EXPECT_TRUE(engine->IsIdle());
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_TRUE(requester.CloseAndWait(true));
  }
}

// An engine dropped during a transfer (a detach) closes its file and removes its temporary file:
// the partly received file beside the target, or the copy of a file being sent.
TEST_F(FileTransferTest, AnEngineDroppedDuringATransferClosesItsFileAndLeavesNoTemporaryFile) {
  const QELmSubject nobody(session->GetService(), "KXTEST.FTP.NOBODY3." + std::to_string(getpid()));
  const std::filesystem::path temporaries = dir.Path() / "tmp";
  std::filesystem::create_directory(temporaries);
  WriteText(dir.File("source"), "to send");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned. An
  // empty string stands for a variable that was not set, and is unset again at the end.
  const std::string tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", temporaries.c_str(), 1);
  // The names of the files this process holds open under `folder`.
  auto openIn = [](const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
      if (!error && target.rfind(folder.string() + "/", 0) == 0) names.push_back(target);
    }
    return names;
  };
  for (const int direction : {kx_core_ns::kFtpReceive, kx_core_ns::kFtpSend}) {
    SCOPED_TRACE(direction == kx_core_ns::kFtpReceive ? "receiving" : "sending");
    auto dropped = std::make_unique<CKXFTP_Ex>(*session);
    Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 91);
    const std::string path =
        direction == kx_core_ns::kFtpReceive ? dir.File("target") : dir.File("source");
    ASSERT_GT(dropped->RequestTransfer(direction, nobody, request, path.c_str(), &Record, user,
                                       kx_core_ns::kFtpBinary),
              0);
    // A receiving engine holds its partial file beside the target; a sending one holds a copy
    // under TMPDIR, not the source itself.
    const std::filesystem::path held =
        direction == kx_core_ns::kFtpReceive ? dir.Path() : temporaries;
    // Not polled: the file is opened within RequestTransfer, before it returns.
    EXPECT_EQ(openIn(held).size(), 1u);
    dropped->Shutdown();
    dropped.reset();
    EXPECT_EQ(openIn(held), std::vector<std::string>{});
    // "target" is not in the list of files to keep, so this also shows that a dropped transfer
    // never creates it.
    EXPECT_EQ(Others(dir.Path(), {"source", "tmp"}), std::vector<std::string>{});
    EXPECT_EQ(Others(temporaries, {}), std::vector<std::string>{});
  }
  if (tmpdir.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", tmpdir.c_str(), 1);
}

TEST_F(FileTransferTest, StartFailuresAnswerWithTheirCodes) {
  const QELmSubject nobody(session->GetService(), "KXTEST.FTP.NOBODY2." + std::to_string(getpid()));
  struct Case {
    const char* what;
    int direction;
    std::string path;
    int expected;
  };
  const std::vector<Case> cases{
      {"refused", kx_core_ns::kFtpRefuse, dir.File("x"), kx_core_ns::kFtpRefused},
      {"no file name", kx_core_ns::kFtpReceive, "", kx_core_ns::kFtpBadFileName},
      {"name too long", kx_core_ns::kFtpReceive, dir.File(std::string(300, 'n')),
       kx_core_ns::kFtpBadFileName},
      {"missing source", kx_core_ns::kFtpSend, dir.File("absent"), kx_core_ns::kFtpCannotOpen},
      {"no such directory", kx_core_ns::kFtpReceive, dir.File("no/such/file"),
       kx_core_ns::kFtpCannotOpen},
      // Refused at once, not waited on nor copied.
      {"fifo source", kx_core_ns::kFtpSend, dir.File("fifo"), kx_core_ns::kFtpCannotOpen},
      {"2 GiB source", kx_core_ns::kFtpSend, dir.File("huge"), kx_core_ns::kFtpCannotOpen}};
  // Opening a FIFO for reading blocks until a writer appears, and there is none here: an engine
  // that opened it plainly would hang this test.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  kx_test::WriteText(dir.File("huge"), "");
  // 2147483648 bytes, one more than a signed 32-bit size can hold. Growing the file writes no
  // data, so on most file systems it takes hardly any disk space.
  std::filesystem::resize_file(dir.File("huge"), std::uintmax_t{2} << 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++user;
    Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 61);
    EXPECT_EQ(engine->RequestTransfer(c.direction, nobody, request, c.path.c_str(), &Record, user,
                                      kx_core_ns::kFtpBinary),
              c.expected);
    // Read with no wait: a start that fails calls the callback before RequestTransfer returns, and
    // does so exactly once.
    ASSERT_EQ(Completions(user).size(), 1u);
    EXPECT_EQ(Completions(user)[0].code, codes::KX_FTP_FAILED);
    EXPECT_EQ(Completions(user)[0].exchange, 61);  // the owner finds its transfer by it
    EXPECT_TRUE(engine->IsIdle());
  }
  EXPECT_EQ(Others(dir.Path(), {"fifo", "huge"}), std::vector<std::string>{});
  // Without a callback the engine is not ready: -2.
  Reply request = RequestOf(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, 61);
  EXPECT_EQ(engine->RequestTransfer(kx_core_ns::kFtpReceive, nobody, request, dir.File("y").c_str(),
                                    nullptr, user, kx_core_ns::kFtpBinary),
            kx_core_ns::kFtpNotInitialised);
  // A second start of an initialised engine changes nothing.
  const std::string inbox = engine->InboxSubject().ToString();
  EXPECT_EQ(engine->Init(*session), kx_core_ns::kFtpAlreadyInitialised);
  // Other processes may already hold the inbox subject as their reply address, so a second Init
  // must leave it as it is.
  EXPECT_EQ(engine->InboxSubject().ToString(), inbox);
}

// ---- The queue of transfer requests, on the process-wide engine ----

std::mutex g_servedLock;
std::vector<std::string> g_served;
// Only notes the request and starts no transfer, so the engine is still idle afterwards and the
// queue can move on with the next call.
void Serve(const Header& header, const QELmSubject& reply) {
  std::lock_guard<std::mutex> lock(g_servedLock);
  g_served.push_back(std::to_string(header.trnCode) + " " + reply.ToString());
}
std::vector<std::string> Served() {
  std::lock_guard<std::mutex> lock(g_servedLock);
  return g_served;
}

TEST_F(FileTransferTest, QueuedRequestsWaitForTheIdleEngineOldestFirstAndStaleOnesAreDropped) {
  environment->timerMs = 3600 * 1000;  // the busy transfer ends when the test fails it
  ASSERT_TRUE(kx_core_ns::FTPSetQueuedRequestOperation(codes::KX_LOAD_EXCHCFG, &Serve));
  ASSERT_TRUE(kx_core_ns::FTPSetQueuedRequestOperation(codes::KX_UPDATE_EXCHCFG, &Serve));
  // A code that the queue does not serve is turned down here; such a request is queued near the
  // end of this test.
  EXPECT_FALSE(kx_core_ns::FTPSetQueuedRequestOperation(codes::KX_FTP_ACK, &Serve));
  {
    std::lock_guard<std::mutex> lock(g_servedLock);
    // The vector is shared by the process, and the checks below count from an empty one.
    g_served.clear();
  }
  // Started here or by a test before: a further start changes nothing.
  int rc = 0;
  RunOnLoop(*session, [&] { rc = kx_core_ns::FTPInit(session); });
  ASSERT_TRUE(rc == 0 || rc == kx_core_ns::kFtpAlreadyInitialised) << rc;
  RunOnLoop(*session, [&] { rc = kx_core_ns::FTPInit(session); });
  EXPECT_EQ(rc, kx_core_ns::kFtpAlreadyInitialised);

  // Busy with a transfer to a listener that only records.
  Recorder listener;
  const std::string subject = "KXTEST.FTP.QUEUE." + std::to_string(getpid());
  session->CreateListener(subject, listener);
  Reply request = RequestOf(codes::KX_UPDATE_EXCHCFG, 0);
  const std::string target = dir.File("queue");
  ASSERT_GT(kx_core_ns::FTPRequestTransfer(kx_core_ns::kFtpReceive,
                                           QELmSubject(session->GetService(), subject), request,
                                           target.c_str(), &Record, user, kx_core_ns::kFtpBinary),
            0);
  ASSERT_FALSE(kx_core_ns::FTPIsIdle());
  // The failure sent later is built from this recorded request and goes to its reply subject.
  ASSERT_TRUE(WaitUntil([&] { return listener.Count() == 1; }));

  auto header = [](int32_t code) {
    Header h;
    h.trnCode = code;
    return h;
  };
  const QELmSubject a(session->GetService(), "KXTEST.A"), b(session->GetService(), "KXTEST.B");
  const Header load = header(codes::KX_LOAD_EXCHCFG), update = header(codes::KX_UPDATE_EXCHCFG);
  // Three requests end up waiting: load for A since t = 0, load for B and update for A since t =
  // 1. The same code with another subject, or the same subject with another code, is not a
  // duplicate.
  EXPECT_EQ(kx_core_ns::FTPQueueRequest(&load, a, 0), 1);  // t = 0: stale by its turn
  environment->now += 1;
  EXPECT_EQ(kx_core_ns::FTPQueueRequest(&load, b, 0), 1);  // t = 1: waits exactly 30 s
  EXPECT_EQ(kx_core_ns::FTPQueueRequest(&load, b, 0), 0);  // duplicate
  EXPECT_EQ(kx_core_ns::FTPQueueRequest(&update, a, 0), 1);
  // Returns 1 although nothing was served: requests are still waiting. The calls further down
  // return 0 when they find the queue empty.
  EXPECT_EQ(kx_core_ns::FTPProcessQueue(), 1);  // busy: nothing served
  EXPECT_TRUE(Served().empty());

  // The transfer fails; as the configuration exchange does, the callback replays the queue.
  environment->now += 30;
  // Runs inside Record on the receive loop, so the queue is replayed from within the engine's own
  // completion.
  g_onCompletion = [](int32_t code) {
    if (code == codes::KX_FTP_FAILED) kx_core_ns::FTPProcessQueue();
  };
  Reply failed;
  {
    std::lock_guard<std::mutex> lock(listener.m_lock);
    failed.header = listener.headers[0];
  }
  failed.header.trnCode = codes::KX_FTP_FAILED;
  failed.header.trnNumber = kx_core_ns::kFtpReadFailed;
  session->CreateSender(listener.replies[0]).Send(failed);
  ASSERT_TRUE(WaitUntil([&] { return Served().size() == 1; }));
  EXPECT_TRUE(kx_core_ns::FTPIsIdle());
  // The stale load for A is skipped in the same call and B is served. One call serves one request,
  // so the update for A, just as old, is still waiting.
  EXPECT_EQ(Served(), std::vector<std::string>{"18590 KXTEST.B"});
  EXPECT_EQ(ReadText(target), "");  // never created
  EXPECT_TRUE(Logged("aborted by other side (Error: -6)"));

  // The rest waits for the next call; then a request that finds the engine idle is served in it.
  EXPECT_EQ(kx_core_ns::FTPProcessQueue(), 1);
  EXPECT_EQ(Served().back(), "18591 KXTEST.A");
  EXPECT_EQ(kx_core_ns::FTPQueueRequest(&load, a, 0), 1);
  EXPECT_EQ(Served().back(), "18590 KXTEST.A");
  // A code the queue does not serve is taken and dropped.
  const Header other = header(codes::KX_FTP_ACK);
  EXPECT_EQ(kx_core_ns::FTPQueueRequest(&other, a, 0), 1);
  EXPECT_EQ(kx_core_ns::FTPProcessQueue(), 0);
  // Three in all: load for B, update for A, load for A. The request with KX_FTP_ACK left no trace
  // here and none in the queue.
  EXPECT_EQ(Served().size(), 3u);
  EXPECT_TRUE(listener.CloseAndWait(true));
}

// A queue held up by a busy engine keeps at most kMaxQueuedRequests: a full queue first drops
// its stale requests, then refuses, logging once a minute with a count of the refusals between.
TEST_F(FileTransferTest, TheQueueRefusesPastItsBoundAndLogsTheRefusalsSparingly) {
  ASSERT_TRUE(kx_core_ns::FTPSetQueuedRequestOperation(codes::KX_LOAD_EXCHCFG, &Serve));
  Recorder listener;
  HoldProcessEngine(listener, "BOUND", &Record);

  Header load;
  load.trnCode = codes::KX_LOAD_EXCHCFG;
  // Numbers the reply subjects, because equal code and subject would be taken as a duplicate and
  // return 0 without the queue being full.
  int next = 0;
  auto queue = [&] {
    return kx_core_ns::FTPQueueRequest(
        &load, QELmSubject(session->GetService(), "KXTEST.BOUND." + std::to_string(next++)), 0);
  };
  auto full = [&] {
    kx_log::GetDefaultLogger().Flush(true);
    std::vector<std::string> lines;
    std::istringstream text(log->Output());
    for (std::string line; std::getline(text, line);)
      if (line.find("Transfer request queue full") != std::string::npos) lines.push_back(line);
    return lines;
  };
  // The log covers the whole suite, so the notices are counted from what is already there.
  const size_t before = full().size();
  for (size_t i = 0; i < kx_core_ns::kMaxQueuedRequests; ++i) ASSERT_EQ(queue(), 1) << i;
  // Each refusal is answered, so that the requester's engine need not wait out its time-out.
  Recorder refused;
  // Keeps the inboxes alive until the answers arrive; one made inside the loop body would be gone
  // at the end of each turn.
  std::vector<kx_stream_ns::QELmInbox> requesters;
  for (int i = 0; i < 3; ++i) {
    requesters.push_back(session->CreateInbox(refused));
    EXPECT_EQ(kx_core_ns::FTPQueueRequest(&load, requesters.back().GetSubject(), 0), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return refused.Count() == 3; }));
  {
    std::lock_guard<std::mutex> lock(refused.m_lock);
    for (const Header& h : refused.headers) {
      EXPECT_EQ(h.trnCode, codes::KX_FTP_FAILED);
      EXPECT_EQ(h.trnNumber, kx_core_ns::kFtpRefused);
    }
  }
  // Three refusals, one line: the first is logged at once with 0 more, the other two are only
  // counted.
  ASSERT_EQ(full().size(), before + 1);
  EXPECT_NE(full().back().find("(1024 waiting): request 18590 refused, 0 more"), std::string::npos)
      << full().back();

  // Stale requests make room.
  environment->now += kx_core_ns::kQueuedRequestMaxAge + 1;
  // Every waiting request is past the maximum age by now, so the full queue drops all 1024 and
  // takes this one. The loop after it starts at 1 because of that.
  EXPECT_EQ(queue(), 1);
  for (size_t i = 1; i < kx_core_ns::kMaxQueuedRequests; ++i) ASSERT_EQ(queue(), 1) << i;
  // The third refusal since the notice. With a maximum age of 30 s the clock is 31 s past it, so
  // no line is written; the 30 s added next bring it to 61, and the following refusal logs a line
  // that reports these 3.
  EXPECT_EQ(queue(), 0);
  EXPECT_EQ(full().size(), before + 1);  // within the minute: counted only
  environment->now += 30;
  EXPECT_EQ(queue(), 0);
  ASSERT_EQ(full().size(), before + 2);
  EXPECT_NE(full().back().find("refused, 3 more refused since the last notice"), std::string::npos)
      << full().back();

  // Drained: the busy transfer fails and the stale requests go.
  environment->now += kx_core_ns::kQueuedRequestMaxAge + 1;
  // The transfer was held with Record as its callback and no hook is set, so its failure does not
  // replay the queue: the stale requests are still there for the explicit call below.
  FailHeldTransfer(listener);
  ASSERT_TRUE(WaitUntil([&] { return kx_core_ns::FTPIsIdle(); }));
  EXPECT_EQ(kx_core_ns::FTPProcessQueue(), 1);
  EXPECT_EQ(kx_core_ns::FTPProcessQueue(), 0);
  // The later refusals were answered on the KXTEST.BOUND subjects, where nobody listens, so the
  // count stays at the first three.
  EXPECT_EQ(refused.Count(), 3u);
  EXPECT_TRUE(refused.CloseAndWait(true));
  EXPECT_TRUE(listener.CloseAndWait(true));
}

// Served operations whose transfers fail at once, each asking for the next request from its
// completion callback as the configuration exchange does: a full queue is served in one loop,
// never one request nested inside the one before.
std::atomic<int> g_nesting{0}, g_deepest{0}, g_failedAtOnce{0};
// Asks for the next request after every failed or timed-out transfer. The queue may be in the
// middle of serving one at that moment, and must then not start another inside it.
void ReplayQueue(int32_t code, int32_t, int32_t, Streamable*, int32_t) {
  if (code == codes::KX_FTP_FAILED || code == codes::KX_REQUEST_TIMEOUT)
    kx_core_ns::FTPProcessQueue();
}
// The source file does not exist, so FTPRequestTransfer fails and calls ReplayQueue before it
// returns, while g_nesting is still raised. Were the next request served from inside that
// callback, this function would be entered again and depth would be 2.
void SendMissingFile(const Header& header, const QELmSubject& reply) {
  const int depth = ++g_nesting;
  g_deepest = std::max(g_deepest.load(), depth);
  Reply update;
  update.header = header;
  update.header.trnCode = codes::KX_UPDATE_EXCHCFG;
  if (kx_core_ns::FTPRequestTransfer(kx_core_ns::kFtpSend, reply, update, "/nonexistent/cofrax",
                                     &ReplayQueue, 0, kx_core_ns::kFtpBinary) < 0)
    ++g_failedAtOnce;
  --g_nesting;
}

TEST_F(FileTransferTest, AFullQueueOfRequestsThatFailAtOnceIsServedInALoop) {
  // Replaces the operation that other tests register for this code; each of them sets its own
  // before use, so their order does not matter.
  ASSERT_TRUE(kx_core_ns::FTPSetQueuedRequestOperation(codes::KX_LOAD_EXCHCFG, &SendMissingFile));
  Recorder listener;
  HoldProcessEngine(listener, "CHAIN", &ReplayQueue);
  Header load;
  load.trnCode = codes::KX_LOAD_EXCHCFG;
  for (size_t i = 0; i < kx_core_ns::kMaxQueuedRequests; ++i) {
    const QELmSubject to(session->GetService(), "KXTEST.CHAIN." + std::to_string(i));
    ASSERT_EQ(kx_core_ns::FTPQueueRequest(&load, to, 0), 1) << i;
  }
  // The busy transfer fails on the receive loop; its callback replays the queue.
  FailHeldTransfer(listener);
  // Every one of the 1024 requests must have failed, which needs each failure to lead to the next
  // request with no further call from the test.
  ASSERT_TRUE(WaitUntil([] {
    return g_failedAtOnce.load() == static_cast<int>(kx_core_ns::kMaxQueuedRequests);
  })) << g_failedAtOnce.load();
  // With nested serving this would approach 1024, and the stack would grow with the length of the
  // queue.
  EXPECT_EQ(g_deepest.load(), 1);
  EXPECT_TRUE(kx_core_ns::FTPIsIdle());
  EXPECT_EQ(kx_core_ns::FTPProcessQueue(), 0);
  EXPECT_TRUE(listener.CloseAndWait(true));
}

// ---- The request time-out table ----

std::mutex g_timeoutLock;
std::vector<std::string> g_timeouts;
// Writes one line per call as code, request id, exchange, text and context. A timer that ran out
// passes no text, and the null pointer must not reach the string, so it is written as "(null)".
void OnTimeout(int32_t code, int32_t requestId, int32_t exchange, const char* text,
               int32_t context) {
  std::lock_guard<std::mutex> lock(g_timeoutLock);
  g_timeouts.push_back(std::to_string(code) + " " + std::to_string(requestId) + " " +
                       std::to_string(exchange) + " " + (text ? text : "(null)") + " " +
                       std::to_string(context));
}
std::vector<std::string> Timeouts() {
  std::lock_guard<std::mutex> lock(g_timeoutLock);
  return g_timeouts;
}

// The table has 64 slots. The long time-outs of ten minutes cannot run out during the test, so
// they only occupy slots; the two short ones check firing and cancelling.
TEST_F(FileTransferTest, TheSixtyFifthTimeoutOverflowsAndACancelledOneNeverFires) {
  auto header = [](int32_t id) {
    Header h;
    h.requestId = id;
    h.exchange = 3;
    h.trnCode = codes::KX_PRODTBL_LOADREQ;
    return h;
  };
  RunOnLoop(*session, [&] {
    for (int id = 1; id <= 64; ++id)
      kx_core_ns::AddRequestTimeout(session, header(id), codes::KX_REQUEST_TIMEOUT, 600000,
                                    &OnTimeout, 7);
    kx_core_ns::AddRequestTimeout(session, header(-1), codes::KX_REQUEST_TIMEOUT, 600000,
                                  &OnTimeout, 7);  // ignored: not even an overflow
    kx_core_ns::AddRequestTimeout(session, header(65), codes::KX_REQUEST_TIMEOUT, 600000,
                                  &OnTimeout, 7);
  });
  // Compared without waiting: the overflow is reported inside the call that adds number 65, with
  // code 304 and the caller's context 7. The one line also shows that id -1 took no slot and
  // reported nothing.
  EXPECT_EQ(Timeouts(), std::vector<std::string>{"304 65 3 Request queue overflow at id 65. 7"});
  EXPECT_TRUE(Logged("Request list overflow [65]"));

  RunOnLoop(*session, [&] {
    // Empties the table for the second half; id 65 was never stored and needs no cancel.
    for (int id = 1; id <= 64; ++id) kx_core_ns::CancelRequestTimeout(session, id);
    kx_core_ns::CancelRequestTimeout(session, -1);
    // Registered and cancelled at once, then one that runs out.
    kx_core_ns::AddRequestTimeout(session, header(100), codes::KX_REQUEST_TIMEOUT, 30, &OnTimeout,
                                  1);
    kx_core_ns::CancelRequestTimeout(session, 100);
    // Set to run out after id 100 would have: had the cancel failed, 100 would be the second entry
    // and the check of the last line would find it.
    kx_core_ns::AddRequestTimeout(session, header(101), codes::KX_REQUEST_TIMEOUT, 60, &OnTimeout,
                                  2);
  });
  ASSERT_TRUE(WaitUntil([] { return Timeouts().size() == 2; }));
  EXPECT_EQ(Timeouts().back(), "402 101 3 (null) 2");
  EXPECT_TRUE(Logged("RequestTimeoutTCB: Timer fired! exch 3 reqId 101 trnCode 18479"));
  // The expired slot is free again: the table takes 64 once more, the 65th overflows.
  RunOnLoop(*session, [&] {
    kx_core_ns::CancelRequestTimeout(session, 101);  // already fired: nothing
    // 65 ids from 201 to 265: the first 64 fit only if the slots of both 100 and 101 are free
    // again, and 265 overflows.
    for (int id = 201; id <= 265; ++id)
      kx_core_ns::AddRequestTimeout(session, header(id), codes::KX_REQUEST_TIMEOUT, 600000,
                                    &OnTimeout, 7);
    // Stops at 264 because 265 got no slot. No timer of this test is left running when it ends.
    for (int id = 201; id <= 264; ++id) kx_core_ns::CancelRequestTimeout(session, id);
  });
  const auto seen = Timeouts();
  // The overflow at 65, the expiry of 101 and the overflow at 265; neither the cancelled ids nor
  // the second cancel of 101 added a line.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), "304 265 3 Request queue overflow at id 265. 7");
}

}  // namespace
