// The product-table protocol between two processes over the kxmd stand-in, each running the
// module on its own session: this test program is server B; a second copy of it
// (ProductTablePeer.Serve) is server A, which serves exchange 1 (120 products of one type and 10
// of another) and exchange 2 (a file that does not read). B loads by messages and by file
// transfer, refuses a scripted price server's updates, times out a silent load, and admits
// messages by listener kind and state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "messaging/startup/kx_init.h"
#include "products/product_table.h"
#include "products/product_table_file.h"
#include "products/pt_environment.h"
#include "products/pt_service.h"
#include "products/test/pt_table_builder.h"
#include "stream/carriers.h"
#include "stream/sar_array.h"
#include "stream/trn_code_values.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/run_on_loop.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "transfer/kxftp_ex.h"
#include "transfer/queued_transfer_request.h"
#include "transfer/transfer_environment.h"

namespace {

namespace codes = kx_stream_ns;
using namespace kx_core_ns;
using kx_stream_ns::QELmSender;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;
using kx_test::ReadText;
using kx_test::WaitUntil;
using kx_test::WriteText;

constexpr uint32_t kAddressB = 0x0100007F;  // 127.0.0.1, network byte order
constexpr uint32_t kAddressA = 0x0200007F;  // 127.0.0.2
constexpr const char* kControlSubject = "KXTEST.PT.CONTROL";
constexpr const char* kLocalServerSubject = "KXTEST.PT.LOCALSERVER";
// The update counter A serves for exchange 1. It differs from the 3 that OldTableOfB gives B's
// older table, so a B that ends with 17 must have taken the counter from A.
constexpr int32_t kServedCounter = 17;
constexpr const char* kEnvironment = "TEST";

std::string PeerSubject(int32_t exchange) { return "KXQEL.VS.VS." + std::to_string(exchange); }

// A settable clock for the transfer engine, the request time-outs and the module; `timerMs` real
// milliseconds stand for 30 s (0: real time). Table files carry the environment name "TEST".
class TestEnvironment : public TransferEnvironment, public PTEnvironment {
 public:
  explicit TestEnvironment(uint32_t address) : m_address(address) {}
  int64_t NowSeconds() override { return now.load(); }
  // Scales a module time-out by timerMs / 30000. With timerMs at 3000 a request of 30000 ms
  // becomes 3000 ms, and one of 15000 ms becomes 1500 ms. The division is done in floating point
  // so that times under 30 s don't truncate to zero, and the floor of 1 keeps a very short time
  // from turning into 0. An ms of 0 is passed through as it is.
  uint32_t TimerMs(uint32_t ms) override {
    const uint32_t scaled = timerMs.load();
    return scaled == 0 || ms == 0 ? ms : std::max<uint32_t>(1, ms / 30000.0 * scaled);
  }
  uint32_t LocalAddress() override { return m_address; }
  const char* EnvironmentName() override { return kEnvironment; }
  std::atomic<int64_t> now{1700000000};
  // Atomic because a test sets it from its own thread while the receive loop may be asking for a
  // time-out. The environment is shared by the whole suite, so a value set in one test stays until
  // it is set again.
  std::atomic<uint32_t> timerMs{0};

 private:
  uint32_t m_address;
};

// Each process has its own set of exchange ids, so both the peer and the test program call this
// before they touch a table. A test that uses a further exchange has to add its id here.
void KnowExchanges() {
  for (int id : {0, 1, 2, 3, 9}) AddExchangeId(id);
}

using kx_products_test::BuildTable;

using kx_test::RunOnLoop;

// ---- Server A ----

// The server core's part in A: load requests on the exchange subjects wait in the transfer queue,
// which hands them to the module, update requests go to the module at once; a ping on the
// control subject stops the process.
class ServerListener : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession& session, const QELmSubject&, QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    // Two message shapes arrive on the same subjects: a Reply, which holds its header as a member,
    // and a bare Header. Both casts are tried, and the code below works on whichever header was
    // found; an object of neither shape is dropped.
    auto* request = dynamic_cast<Reply*>(object);
    auto* bare = dynamic_cast<Header*>(object);  // an update request travels as a bare Header
    if (!request && !bare) return;
    const Header& h = request ? request->header : *bare;
    // The ping is handled before the check for a reply subject because the tests stop this process
    // with a plain Send, which asks for no answer. With the two checks the other way round the
    // ping could be dropped and the process would not end.
    if (h.trnCode == codes::KX_TEST_PING) {
      session.Stop();
      return;
    }
    if (!reply) return;
    if (h.trnCode == codes::KX_PRODTBL_UPDREQ) {
      PTUpdateProdTableAcc(h, reply->GetSubject(), nullptr);
      return;
    }
    // These three codes are the ones Serve registers an operation for. A code added here needs an
    // entry there too, since the queue finds its handler by code.
    if (h.trnCode == codes::KX_PRODTBL_LOADREQ || h.trnCode == codes::KX_PRODTBL_LOADREQ_FTP ||
        h.trnCode == codes::KX_PRODTBL_LOADREQ_FTP_BINARY)
      FTPQueueRequest(&h, reply->GetSubject(), 0);
  }
};

// A's event callback: a pushed update that ended is written with the sender's counter.
int WriteAtEnd(int32_t code, int32_t, int32_t exchange, PTEvent* event, intptr_t) {
  Reply* reply = event ? event->AsReply() : nullptr;
  if (code != codes::KX_PRODTBL_END || !reply) return 1;
  // The end message carries the sender's counter as text. Its length is bounded by the array size
  // with strnlen, so a text that fills its array without a closing NUL is still read within
  // bounds.
  if (auto* text = reply->PayloadAs<SAR_char>(); text && text->m_array) {
    // The counter is set before the file is written because the file holds it as its second line:
    // after a push with counter 40, A's file starts with 3 and then 40.
    PTSetUpdateCounter(
        exchange,
        std::atoi(std::string(text->m_array, strnlen(text->m_array, text->GetSize())).c_str()));
    PTWriteProdTableFile(exchange, kEnvironment);
  }
  return 1;
}

// The body of the peer process, which runs only when KX_PT_PEER_DIR is set; a normal run of the
// test program skips it. The session's loop runs on this same thread, so everything before Run can
// call the module directly, with no need for RunOnLoop. Run returns once the control subject's
// ping has stopped the session.
TEST(ProductTablePeer, Serve) {
  const char* dir = std::getenv("KX_PT_PEER_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the peer process of the product-table tests";
  TestEnvironment environment(kAddressA);
  SetTransferEnvironment(&environment);
  SetPTEnvironment(&environment);
  KnowExchanges();
  PTSetFileDirectory(std::string(dir) + "/");
  // The table is built, written, cleared and read back, so what A serves is a table loaded from
  // its file, and the file transfers have a file to send. Its 120 products of type 1 and 10 of
  // type 2 give the 130 that B counts after a load.
  BuildTable(1, {{1, 120}, {2, 10}}, kServedCounter);
  ASSERT_EQ(PTWriteProdTableFile(1, kEnvironment), 1);
  PTClearTables();
  ASSERT_EQ(PTReadProdTableFile(1, kEnvironment), 1);
  WriteText(PTGetProdTableFileName(2, kEnvironment), "9\r\n1\r\n0\r\n0\r\n");
  ASSERT_EQ(PTReadProdTableFile(2, kEnvironment), 0);  // the table exists, its file does not read

  for (int32_t code : {codes::KX_PRODTBL_LOADREQ, codes::KX_PRODTBL_LOADREQ_FTP,
                       codes::KX_PRODTBL_LOADREQ_FTP_BINARY})
    ASSERT_TRUE(FTPSetQueuedRequestOperation(code, PTServeQueuedLoadRequest));
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "ignored", 0);
  ASSERT_EQ(PTAttachToProdTblEventLoop(&session, WriteAtEnd, 0), 1);
  ServerListener server;
  for (const std::string& subject : {PeerSubject(1), PeerSubject(2)}) {
    PTAttachSubject(subject, 0);
    session.CreateListener(subject, server);
  }
  session.CreateListener(kControlSubject, server);
  // Written last, after the listeners exist, because B's set-up waits for this file before it lets
  // any test send a request. Creating it earlier would let a request go out with nobody listening.
  WriteText(std::string(dir) + "/ready", "1");
  QELmSession::Run(&session);
  PTDetachFromProdTblEventLoop();
  server.CloseAndWait(false);
}

// ---- Server B ----

struct Seen {
  // The fallbacks come from OnEvent: nElements is 0 when the event carries no reply, and without
  // an event state is -1 and kind 0. A state of -1 therefore means there was no event, not a state
  // of the table.
  int32_t code, requestId, exchange, nElements, state, kind;
  bool oldFileInPlace;  // B's table file was still the one before the load
  uintptr_t stackAt;    // the callback's frame: how deep the receive thread ran it
};
// Guards g_seen and g_oldFile, which the callback uses on the receive loop and the tests use on
// their own thread. It is not recursive, so it must not be held while calling SeenFor, HasSeen or
// anything that can run OnEvent on the same thread.
std::mutex g_lock;
std::vector<Seen> g_seen;
std::string g_oldFile;  // content B's file had before a transfer; "" when not watched

// B's event callback, as the server core's: the end of a list sets the counter from the end
// message and writes the file; a file that arrived is read.
int OnEvent(int32_t code, int32_t requestId, int32_t exchange, PTEvent* event, intptr_t) {
  // The module's work for an event is done first and the event is recorded last. A test that sees
  // KX_PRODTBL_END or KX_FTP_END through HasSeen can therefore check the counter, the table and
  // the file at once, without a further wait.
  Reply* reply = event ? event->AsReply() : nullptr;
  if (code == codes::KX_PRODTBL_END && reply) {
    if (auto* text = reply->PayloadAs<SAR_char>(); text && text->m_array) {
      const std::string counter(text->m_array, strnlen(text->m_array, text->GetSize()));
      PTSetUpdateCounter(exchange, std::atoi(counter.c_str()));
      PTWriteProdTableFile(exchange, kEnvironment);
    }
  }
  if (code == codes::KX_FTP_END) PTReadProdTableFile(exchange, kEnvironment);
  std::lock_guard<std::mutex> lock(g_lock);
  const std::string file = PTGetProdTableFileName(exchange, kEnvironment);
  // Compares the whole content and is true only when a test has set g_oldFile. At KX_FTP_END the
  // read above has already run, so this looks at the file as it stands after the transfer, while
  // the earlier notices show whether it was replaced too soon.
  const bool old =
      !g_oldFile.empty() && std::filesystem::exists(file) && ReadText(file) == g_oldFile;
  g_seen.push_back({code, requestId, exchange, reply ? reply->header.nElements : 0,
                    event ? event->state : -1, event ? event->listenerKind : 0, old,
                    reinterpret_cast<uintptr_t>(__builtin_frame_address(0))});
  return 1;
}

// Returns a copy, so a test can walk the events without the lock while the loop goes on adding to
// the list.
std::vector<Seen> SeenFor(int32_t exchange) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<Seen> out;
  for (const Seen& s : g_seen)
    if (s.exchange == exchange) out.push_back(s);
  return out;
}

bool HasSeen(int32_t exchange, int32_t code) {
  for (const Seen& s : SeenFor(exchange))
    if (s.code == code) return true;
  return false;
}

// Records the headers that reach its inbox, and the reply subject of the last.
class Recorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const QELmSubject&, QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    // The header and the reply subject are stored under one hold of the lock. Once a test sees the
    // header counted in Headers, LastReply already gives the subject that belongs to it.
    std::lock_guard<std::mutex> lock(m_lock);
    if (auto* r = dynamic_cast<Reply*>(object)) headers.push_back(r->header);
    if (reply) lastReply = reply->GetSubject();
  }
  std::vector<Header> Headers() {
    std::lock_guard<std::mutex> lock(m_lock);
    return headers;
  }
  QELmSubject LastReply() {
    std::lock_guard<std::mutex> lock(m_lock);
    return lastReply;
  }

 private:
  std::mutex m_lock;
  std::vector<Header> headers;
  QELmSubject lastReply;
};

// The server core's listener for local servers in B: a price server's update request goes to
// the module.
class LocalServerListener : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const QELmSubject&, QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* header = dynamic_cast<Header*>(object);
    if (header && reply && header->trnCode == codes::KX_PRODTBL_UPDREQ)
      PTUpdateProdTableAcc(*header, reply->GetSubject(), nullptr);
  }
};

// One daemon, session, receive loop and peer process serve all tests of the suite, and the
// module's tables and counters are global to each process. A test must therefore leave table
// states and timerMs fit for the next one. Calls that change a table go through RunOnLoop, because
// the module handles its messages on the receive loop's thread.
class ProductTableProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon = new kx_test::KxmdStandIn();
    ASSERT_TRUE(daemon->Started()) << daemon->LogText();
    setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon->Port()).c_str(), 1);
    setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
    log = std::make_shared<kx_log_test::CaptureStream>();
    kx_log::GetDefaultLogger().Start(log, "TEST", "ENV");
    environment = new TestEnvironment(kAddressB);
    SetTransferEnvironment(environment);
    SetPTEnvironment(environment);
    KnowExchanges();
    dirB = new kx_test::TempDir();
    PTSetFileDirectory(dirB->Path().string() + "/");
    library = new kx_stream_ns::detail::QELmFiniHelper();
    kxm::KXMStartParams params;
    ASSERT_TRUE(kx_stream_ns::detail::QELmInit(*library, &params));
    session = new QELmSession("", "10400", "ignored", 0);
    loop = new std::thread([] { QELmSession::Run(session); });
    // The loop thread needs a moment to start. RunOnLoop just below hands work to it, so the
    // set-up waits until the receiver reports a thread id.
    ASSERT_TRUE(WaitUntil([] { return session->GetReceiver()->ReceiveLoopThreadId() != 0; }));
    // An ASSERT inside a lambda only returns from that lambda. The failure is recorded, but the
    // function around it carries on; the same holds for each RunOnLoop block in the tests.
    RunOnLoop(*session, [] { ASSERT_EQ(PTAttachToProdTblEventLoop(session, OnEvent, 0), 1); });

    dirA = new kx_test::TempDir();
    std::filesystem::create_directories(dirA->Path() / "tmp");
    peer = kx_test::SpawnSelf("ProductTablePeer.Serve",
                              {"KX_PT_PEER_DIR=" + dirA->Path().string(),
                               "TMPDIR=" + dirA->File("tmp"), daemon->PortEnvironment()},
                              dirA->File("peer.stderr"));
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists(dirA->File("ready")); }))
        << ReadText(dirA->File("peer.stderr"));
  }
  // The order matters. The peer is stopped first because the ping needs a working session, and the
  // module is detached while the loop still runs. Then the loop is stopped and joined before the
  // session is deleted, and the session goes before the library. The environment is deleted only
  // after both pointers to it are cleared, and the daemon goes last.
  static void TearDownTestSuite() {
    if (peer > 0) {
      Reply stop;
      stop.header.trnCode = codes::KX_TEST_PING;
      const kx_test::ChildEnd end =
          kx_test::StopChild(peer, [&] { session->CreateSender(kControlSubject).Send(stop); });
      EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << ReadText(dirA->File("peer.stderr"));
    }
    RunOnLoop(*session, [] { PTDetachFromProdTblEventLoop(); });
    session->Stop();
    loop->join();
    delete loop;
    delete session;
    delete library;
    SetTransferEnvironment(nullptr);
    SetPTEnvironment(nullptr);
    delete environment;
    delete dirA;
    delete dirB;
    delete daemon;
  }
  // Events are recorded for the whole suite in one list. Without this an end event of exchange 1
  // from one test would satisfy the wait of the next test before its own load had finished.
  void TearDown() override {
    std::lock_guard<std::mutex> lock(g_lock);
    g_seen.clear();
    g_oldFile.clear();
  }

  static std::string FileA(int32_t exchange) {
    // The module's file name function gives a path in B's directory, since it runs in this
    // process. Only the last part is kept and looked up in A's directory, which works because both
    // processes use the same environment name.
    const std::string name =
        std::filesystem::path(PTGetProdTableFileName(exchange, kEnvironment)).filename().string();
    return ReadText(dirA->Path() / name);
  }
  static std::string FileB(int32_t exchange) {
    return ReadText(PTGetProdTableFileName(exchange, kEnvironment));
  }
  // Gives B an older table of the exchange, written to its file; its text.
  static std::string OldTableOfB(int32_t exchange) {
    RunOnLoop(*session, [&] {
      // One product of type 5 and counter 3: neither occurs in what A serves, so each check can
      // tell whether the old table survived or was replaced.
      BuildTable(exchange, {{5, 1}}, 3);
      ASSERT_EQ(PTWriteProdTableFile(exchange, kEnvironment), 1);
    });
    std::lock_guard<std::mutex> lock(g_lock);
    g_oldFile = FileB(exchange);
    return g_oldFile;
  }
  // Returns the texts of all lines with this message id since the suite started, not just those of
  // the current test, so callers take the count beforehand and compare against it. The flush comes
  // first so that lines still buffered are found, and the separators on both sides keep an id from
  // matching inside a longer number.
  static std::vector<std::string> Logged(unsigned id) {
    kx_log::GetDefaultLogger().Flush(true);
    std::vector<std::string> texts;
    for (const std::string& line : log->Lines())
      if (line.find(" | " + std::to_string(id) + " | ") != std::string::npos)
        texts.push_back(kx_log_test::TextOf(line));
    return texts;
  }

  static inline kx_test::KxmdStandIn* daemon = nullptr;
  static inline std::shared_ptr<kx_log_test::CaptureStream> log;
  static inline TestEnvironment* environment = nullptr;
  static inline kx_test::TempDir* dirA = nullptr;
  static inline kx_test::TempDir* dirB = nullptr;
  static inline kx_stream_ns::detail::QELmFiniHelper* library = nullptr;
  static inline QELmSession* session = nullptr;
  static inline std::thread* loop = nullptr;
  static inline pid_t peer = -1;
};

TEST_F(ProductTableProtocolTest, LoadsATableByMessagesInChunksOfOneTypeAndBothFilesEndEqual) {
  OldTableOfB(1);  // its product is not in A's table: the load removes it
  int32_t id = 0;
  RunOnLoop(*session,
            [&] { id = PTLoadProdTable(1, PeerSubject(1), nullptr, PT_SEND_ALL_PRODUCTS); });
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitUntil([] { return HasSeen(1, codes::KX_PRODTBL_END); }))
      << ReadText(dirA->File("peer.stderr"));

  std::vector<int32_t> chunks;
  for (const Seen& s : SeenFor(1))
    if (s.code == codes::KX_PRODTBL_REPLY) chunks.push_back(s.nElements);
  // A chunk holds products of one type, and here no more than 50. The 120 of type 1 travel as 50,
  // 50 and 20, and the 10 of type 2 start a chunk of their own although the one before still had
  // room.
  EXPECT_EQ(chunks, (std::vector<int32_t>{50, 50, 20, 10}));
  EXPECT_EQ(PTGetProductCount(1), 130);
  EXPECT_EQ(PTGetUpdateCounter(1), kServedCounter);
  EXPECT_EQ(PTGetFieldMask(1), PT_MARGIN | PT_MAX_BIT);
  EXPECT_EQ(_GetProductTable(1, PT_GET_TABLE)->transactionState, PT_INITIAL_STATE);
  EXPECT_EQ(FileB(1), FileA(1));
}

TEST_F(ProductTableProtocolTest, APushOfModifiedProductsUpdatesThePeerAndRemovesNothing) {
  int32_t id = 0;
  int32_t stateAtStart = -1;
  // The state is read on the loop, before the peer's answer can end the push.
  RunOnLoop(*session, [&] {
    // B's table holds just three products of type 7 with counter 40, none of which A knows. A full
    // load would make A drop its 130 products, while a push of modified ones has to add to them.
    BuildTable(1, {{7, 3}}, 40);
    id = _UpdateProdTable(1, PeerSubject(1), PT_SEND_MODIFIED_PRODUCTS);
    stateAtStart = _GetProductTable(1, PT_GET_TABLE)->transactionState;
  });
  ASSERT_GT(id, 0);
  EXPECT_EQ(stateAtStart, PT_TABLE_SERVER);
  ASSERT_TRUE(WaitUntil([] { return HasSeen(1, codes::KX_PRODTBL_ACCEPT); }))
      << ReadText(dirA->File("peer.stderr"));
  // The accept message is only A's agreement to take the update, and the chunks still follow it.
  // The state is therefore polled on the loop until B has sent everything and is back in the
  // initial state.
  EXPECT_TRUE(WaitUntil([&] {
    int32_t state = -1;
    RunOnLoop(*session, [&] { state = _GetProductTable(1, PT_GET_TABLE)->transactionState; });
    return state == PT_INITIAL_STATE;
  }));
  // A writes its file in its own process when the end message reaches it, which can be after B has
  // finished. The new counter in the second line shows that the write has happened; the product
  // count is then 130 + 3 = 133.
  ASSERT_TRUE(WaitUntil([] { return FileA(1).find("3\r\n40\r\n") == 0; }));
  const std::string a = FileA(1);
  EXPECT_NE(a.find("\r\n1 Exch_1; 133\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("P1_000"), std::string::npos);
  EXPECT_NE(a.find("P7_002"), std::string::npos);
}

TEST_F(ProductTableProtocolTest, ATableByFileTransferReplacesTheFileOnlyAtTheEnd) {
  const std::string old = OldTableOfB(1);
  int32_t id = 0;
  RunOnLoop(*session, [&] { id = PTLoadProdTable(1, PeerSubject(1), nullptr, PT_FTP_TABLE); });
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitUntil([] { return HasSeen(1, codes::KX_FTP_END); }))
      << ReadText(dirA->File("peer.stderr"));

  const std::vector<Seen> seen = SeenFor(1);
  ASSERT_GE(seen.size(), 2u);  // the engine's notice of each block, then the end
  for (const Seen& s : seen) {
    if (s.code != codes::KX_FTP_END) {
      EXPECT_TRUE(s.oldFileInPlace) << s.code;
    }
  }
  EXPECT_EQ(FileB(1), FileA(1));
  EXPECT_NE(FileB(1), old);
  // The 130 products and the counter 17 hold for a peer whose table of exchange 1 has not been
  // changed by a push.
  EXPECT_EQ(PTGetProductCount(1), 130);
  EXPECT_EQ(PTGetUpdateCounter(1), kServedCounter);
  EXPECT_EQ(_GetProductTable(1, PT_GET_TABLE)->transactionState, PT_INITIAL_STATE);
}

TEST_F(ProductTableProtocolTest, AReceivedFileThatDoesNotReadLeavesTheOldFileAndTable) {
  const std::string old = OldTableOfB(2);
  int32_t id = 0;
  RunOnLoop(*session, [&] { id = PTLoadProdTable(2, PeerSubject(2), nullptr, PT_FTP_TABLE); });
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitUntil([] { return HasSeen(2, codes::KX_FTP_FAILED); }))
      << ReadText(dirA->File("peer.stderr"));
  // The transfer itself delivers a file, but exchange 2's content doesn't read, so it must end as
  // a failure and never as KX_FTP_END. The product count 1 and counter 3 checked below are those
  // OldTableOfB gave the table, and the temporary file must be gone as well.
  EXPECT_FALSE(HasSeen(2, codes::KX_FTP_END));
  EXPECT_EQ(FileB(2), old);
  EXPECT_EQ(PTGetProductCount(2), 1);
  EXPECT_EQ(PTGetUpdateCounter(2), 3);
  EXPECT_FALSE(std::filesystem::exists(PTGetProdTableTempFileName(2, kEnvironment)));
  EXPECT_EQ(_GetProductTable(2, PT_GET_TABLE)->transactionState, PT_INITIAL_STATE);
}

TEST_F(ProductTableProtocolTest, APriceServerUpdateDuringALoadIsRefusedAndASilentLoadTimesOut) {
  environment->timerMs = 3000;  // the 30 s request time-out takes 3 s
  LocalServerListener server;
  Recorder priceServer;
  QELmSubject priceInbox;
  RunOnLoop(*session, [&] {
    session->CreateListener(kLocalServerSubject, server);
    priceInbox = kx_stream_ns::GetSubscriptionSubject(session->CreateInbox(priceServer));
    // Nobody listens on this subject, so the load gets no answer and exchange 3 stays in
    // PT_LOAD_TABLE_PT until the time-out. The refusals below depend on that state, so they and
    // the check of the state have to be over within the 3 s.
    ASSERT_GT(PTLoadProdTable(3, "KXTEST.PT.SILENT", nullptr, PT_SEND_ALL_PRODUCTS), 0);
  });
  QELmSender toServer = session->CreateSender(kLocalServerSubject);
  auto update = [&](int64_t version) {
    Header request;
    request.trnCode = codes::KX_PRODTBL_UPDREQ;
    request.exchange = 3;
    request.nElements = static_cast<int32_t>(kAddressA);
    request.iOpaque = version;
    toServer.SendWithReply(priceInbox, request);
  };
  // The request with the wrong version is sent alone and its answer awaited first. Its refusal
  // then lies before the counter is reset and the log lines are counted, and can't mix with the
  // twelve that follow.
  update(2);
  ASSERT_TRUE(WaitUntil([&] { return priceServer.Headers().size() == 1; }));
  PTSetRejectionCounter(0);
  const size_t before = Logged(10001152).size() + Logged(10001170).size();
  constexpr int kBusy = 12;
  for (int i = 0; i < kBusy; ++i) update(kPTProtocolVersion);
  ASSERT_TRUE(WaitUntil([&] { return priceServer.Headers().size() == 1 + kBusy; }));

  const std::vector<Header> replies = priceServer.Headers();
  EXPECT_EQ(replies[0].trnCode, codes::KX_PRODTBL_FAILED);
  EXPECT_EQ(replies[0].requestId, PT_ERROR_BAD_VERSION);
  for (int i = 1; i <= kBusy; ++i) {
    EXPECT_EQ(replies[i].trnCode, codes::KX_PRODTBL_FAILED);
    EXPECT_EQ(replies[i].requestId, PT_ERROR_BAD_STATE);
  }
  // Nine refusal lines, then only counting: each refusal counts once, and once more while logged.
  EXPECT_EQ(Logged(10001152).size() + Logged(10001170).size() - before, 9u);
  // The twelve refusals leave the counter at 12 + 5 = 17, so five of them were counted a second
  // time while being logged.
  EXPECT_EQ(PTRejectionCounter(), kBusy + 5);
  EXPECT_EQ(_GetProductTable(3, PT_GET_TABLE)->transactionState, PT_LOAD_TABLE_PT);

  ASSERT_TRUE(WaitUntil([] { return HasSeen(3, codes::KX_REQUEST_TIMEOUT); }));
  EXPECT_EQ(_GetProductTable(3, PT_GET_TABLE)->transactionState, PT_INITIAL_STATE);
  // Closed from this thread, which waits for each stop to complete on the loop: the listeners
  // must outlive their stop completions.
  EXPECT_TRUE(server.CloseAndWait(true));
  EXPECT_TRUE(priceServer.CloseAndWait(true));
  environment->timerMs = 0;
}

// Dispatches each code to each kind of listener in every state from PT_INITIAL_STATE to
// PT_TABLE_SERVER and checks whether the callback saw it. All of it runs in one piece on the loop,
// so no arriving message can change the state between setting it and the dispatch.
TEST_F(ProductTableProtocolTest, ListenersAdmitByKindStateAndCode) {
  struct Case {
    int32_t kind, code;
    const char* admittedStates;
  } cases[] = {
      {PT_MESSAGE_INBOX, codes::KX_TICKTBL_END, "124"},
      {PT_MESSAGE_INBOX, codes::KX_PRODTBL_UPDREQ, "124"},
      {PT_MESSAGE_SUBJECT, codes::KX_TICKTBL_END, "3"},
      {PT_MESSAGE_SUBJECT, codes::KX_PRODTBL_REPLY, "3"},
      {PT_MESSAGE_SUBJECT, codes::KX_PRODTBL_UPDREQ, "01234"},
      {PT_MESSAGE_SUBJECT, codes::KX_PRODTBL_LOADREQ, "01234"},
      {PT_MESSAGE_SUBJECT, codes::KX_PRODTBL_UPDATED, "01234"},
      {PT_MESSAGE_BROADCAST_LISTENER, codes::KX_PRODTBL_REPLY, "01234"},
      {PT_MESSAGE_BROADCAST_LISTENER, codes::KX_TICKTBL_REPLY, "01234"},
      {PT_MESSAGE_BROADCAST_LISTENER, codes::KX_TICKTBL_END, "3"},
      {PT_MESSAGE_BROADCAST_LISTENER, codes::KX_PRODTBL_UPDREQ, "3"},
  };
  constexpr int32_t kExch = 9;
  RunOnLoop(*session, [&] {
    ProductTable* table = _GetProductTable(kExch, PT_CREATE_TABLE);
    for (const Case& c : cases)
      for (int32_t state = PT_INITIAL_STATE; state <= PT_TABLE_SERVER; ++state) {
        SCOPED_TRACE(::testing::Message()
                     << "kind " << c.kind << " code " << c.code << " state " << state);
        {
          // The lock ends with this small block. PTDispatch runs the callback on this same thread
          // and the callback takes g_lock itself, so holding it any longer would deadlock.
          std::lock_guard<std::mutex> lock(g_lock);
          g_seen.clear();
        }
        table->transactionState = state;
        Reply message;
        message.header.trnCode = c.code;
        message.header.exchange = kExch;
        message.header.requestId = -1;  // a change notice: no next chunk, no time-out
        PTDispatch(c.kind, &message, QELmSubject());
        // The admitted states are written as digits, so the state is turned into its character and
        // looked up. State 3 gives '3', which is not in "124", so an inbox must drop the message;
        // it is in "01234", so there it must pass.
        const bool admitted = std::strchr(c.admittedStates, '0' + state) != nullptr;
        EXPECT_EQ(HasSeen(kExch, c.code), admitted);
        table->transactionState = PT_INITIAL_STATE;
      }
  });
}

}  // namespace

namespace {

// Builds a message as the module expects it: the field mask travels in connectionId and the
// protocol version in iOpaque. The requestId of -1 marks a change notice, which asks for no next
// chunk and starts no time-out.
Reply Message(int32_t code, int32_t exchange, int32_t mask, int64_t version) {
  Reply message;
  message.header.trnCode = code;
  message.header.exchange = exchange;
  message.header.connectionId = mask;
  message.header.iOpaque = version;
  message.header.requestId = -1;
  return message;
}

// The table takes the sender's mask in each case but one: when it has PT_MAX_BIT itself and the
// sender's mask lacks it. So PT_MARGIN | PT_MAX_BIT stays as it is against a sent PT_ALIAS, but
// becomes PT_ALIAS | PT_MAX_BIT when the sender has the bit too.
TEST_F(ProductTableProtocolTest, ABeginTakesTheSendersMaskUnlessThatDropsTheOverrideBit) {
  struct Case {
    int32_t table, sent, expected;
  } cases[] = {
      {PT_MARGIN, PT_ALIAS, PT_ALIAS},
      {PT_MARGIN, PT_ALIAS | PT_MAX_BIT, PT_ALIAS | PT_MAX_BIT},
      {PT_MARGIN | PT_MAX_BIT, PT_ALIAS, PT_MARGIN | PT_MAX_BIT},
      {PT_MARGIN | PT_MAX_BIT, PT_ALIAS | PT_MAX_BIT, PT_ALIAS | PT_MAX_BIT},
  };
  constexpr int32_t kExch = 9;
  RunOnLoop(*session, [&] {
    ProductTable* table = _GetProductTable(kExch, PT_CREATE_TABLE);
    for (int32_t code : {codes::KX_TICKTBL_BEGIN, codes::KX_PRODTBL_BEGIN})
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << code << " " << c.table << " " << c.sent);
        table->transactionState = PT_LOAD_TABLE_PT;
        table->fieldMask = c.table;
        Reply message = Message(code, kExch, c.sent, kPTProtocolVersion);
        PTDispatch(PT_MESSAGE_INBOX, &message, QELmSubject());
        EXPECT_EQ(table->fieldMask, c.expected);
        // The module also writes the mask it settled on back into the message, so a callback that
        // reads the header sees the table's mask and not the one that was sent.
        EXPECT_EQ(message.header.connectionId, c.expected);
      }
    table->transactionState = PT_INITIAL_STATE;
  });
}

TEST_F(ProductTableProtocolTest, ABroadcastBeginStartsAnUpdateOnlyForAFileBackedTableAtVersion3) {
  constexpr int32_t kExch = 9;
  RunOnLoop(*session, [&] {
    ProductTable* table = _GetProductTable(kExch, PT_CREATE_TABLE);
    // Set by hand because the table was created in memory and not read from a file. It is put back
    // at the end, since other tests use exchange 9 too.
    table->fileBacked = 1;
    Reply old = Message(codes::KX_PRODTBL_BEGIN, kExch, 0, 2);
    PTDispatch(PT_MESSAGE_SUBJECT, &old, QELmSubject());
    EXPECT_EQ(table->transactionState, PT_INITIAL_STATE);
    EXPECT_FALSE(HasSeen(kExch, codes::KX_PRODTBL_BEGIN));

    Reply begin = Message(codes::KX_PRODTBL_BEGIN, kExch, 0, kPTProtocolVersion);
    PTDispatch(PT_MESSAGE_SUBJECT, &begin, QELmSubject());
    EXPECT_EQ(table->transactionState, PT_UPDATE_TABLE_BC);
    EXPECT_TRUE(HasSeen(kExch, codes::KX_PRODTBL_BEGIN));
    // This end carries no counter text, so OnEvent neither sets a counter nor writes a file for
    // exchange 9; only the return to the initial state is checked.
    Reply end = Message(codes::KX_PRODTBL_END, kExch, 0, kPTProtocolVersion);
    PTDispatch(PT_MESSAGE_SUBJECT, &end, QELmSubject());
    EXPECT_EQ(table->transactionState, PT_INITIAL_STATE);
    table->fileBacked = 0;
  });
}

TEST_F(ProductTableProtocolTest, ARequestForTheChunkAfterAMissingProductEndsTheList) {
  constexpr int32_t kExch = 9;
  Recorder requester;
  QELmSubject inbox;
  std::vector<std::string> bad;
  RunOnLoop(*session, [&] {
    inbox = kx_stream_ns::GetSubscriptionSubject(session->CreateInbox(requester));
    ProductTable* table = _GetProductTable(kExch, PT_CREATE_TABLE);  // never loaded: counter 0
    table->transactionState = PT_TABLE_SERVER;
    const size_t before = Logged(10001135).size();
    Reply next = Message(codes::KX_PRODTBL_REQNEXT, kExch, 0, kPTProtocolVersion);
    SAR_ProdID after(1);
    after.GetArray()[0].srs_exch_id = kExch;
    after.GetArray()[0].prod_type = 4;
    // The name fills its field to the last byte, so the module has to bound its length when it
    // logs it. The expected line shows all sixteen X between the exchange 9 and the type 4.
    std::memset(after.GetArray()[0].prod_chr, 'X', sizeof after.GetArray()[0].prod_chr);  // no NUL
    next.SetPayload(&after, true);
    PTDispatch(PT_MESSAGE_INBOX, &next, inbox);
    const std::vector<std::string> lines = Logged(10001135);
    bad.assign(lines.begin() + before, lines.end());
    table->transactionState = PT_INITIAL_STATE;
  });
  EXPECT_EQ(bad, std::vector<std::string>{
                     "Exit product table transaction. Bad product 9 XXXXXXXXXXXXXXXX 4"});
  // The answer goes to the inbox passed as the reply subject. It ends the list at once, with this
  // server's address in nElements and the protocol version in iOpaque.
  ASSERT_TRUE(WaitUntil([&] { return requester.Headers().size() == 1; }));
  const Header end = requester.Headers()[0];
  EXPECT_EQ(end.trnCode, codes::KX_PRODTBL_END);
  EXPECT_EQ(end.nElements, static_cast<int32_t>(kAddressB));
  EXPECT_EQ(end.iOpaque, kPTProtocolVersion);
  EXPECT_TRUE(requester.CloseAndWait(true));
}

}  // namespace

namespace {

// What a requester's inbox received: each message's header, its counter text and its products
// with their delete flags.
struct Received {
  Header header;
  std::string text;
  std::vector<std::pair<std::string, int32_t>> products;
};

class TableRequester : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const QELmSubject&, QELmSender*, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* reply = dynamic_cast<Reply*>(object);
    if (!reply) return;
    // The record is put together from local data first and the lock taken only to append it.
    // Product names are bounded by their field size because a full-length name has no closing NUL.
    Received r{reply->header, {}, {}};
    if (auto* text = reply->PayloadAs<SAR_char>(); text && text->m_array)
      r.text.assign(text->m_array, strnlen(text->m_array, text->GetSize()));
    if (auto* list = reply->PayloadAs<SAR_ProdTblReply>())
      for (uint32_t i = 0; i < list->GetSize(); ++i) {
        const ProdTblReply& p = list->GetArray()[i];
        r.products.emplace_back(
            std::string(p.stProd.prod_chr, strnlen(p.stProd.prod_chr, sizeof p.stProd.prod_chr)),
            p.iDeleteFlag);
      }
    std::lock_guard<std::mutex> lock(m_lock);
    m_received.push_back(std::move(r));
  }
  std::vector<Received> All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
  }
  // Waits for the end of the product list; the messages up to it.
  std::vector<Received> UntilEnd() {
    // The wait uses EXPECT, so a list that never ends is recorded as a failure and the messages
    // received so far are still returned for the comparison.
    EXPECT_TRUE(WaitUntil([&] {
      for (const Received& r : All())
        if (r.header.trnCode == codes::KX_PRODTBL_END) return true;
      return false;
    }));
    return All();
  }

 private:
  std::mutex m_lock;
  std::vector<Received> m_received;
};

// A table request as a requester at address A sends it: nElements is A's address.
Reply RequestFrom(int32_t code, int32_t exchange, int32_t sendMode) {
  Reply request = Message(code, exchange, 0, kPTProtocolVersion);
  // Message sets requestId to -1 for a change notice; a real request needs another value, so it is
  // set to 0 here. The send mode travels in trnNumber.
  request.header.requestId = 0;
  request.header.nElements = static_cast<int32_t>(kAddressA);
  request.header.trnNumber = sendMode;
  return request;
}

TEST_F(ProductTableProtocolTest, TickTableMessagesCarryTheTableCountAndANewTableEndsWithCounter0) {
  constexpr int32_t kExch = 9;
  for (int tickTables : {0, 1, 3}) {
    SCOPED_TRACE(::testing::Message() << tickTables << " tick tables");
    TableRequester requester;
    QELmSubject inbox;
    RunOnLoop(*session, [&] {
      // Each round starts with empty tables, otherwise the tick tables of the round before would
      // still be counted. The names T0, T1 and T2 below keep the added tables distinct.
      PTClearTables();
      inbox = kx_stream_ns::GetSubscriptionSubject(session->CreateInbox(requester));
      ProductTable* table = _GetProductTable(kExch, PT_CREATE_TABLE);  // never loaded: counter 0
      for (int i = 0; i < tickTables; ++i) {
        TickTable tick = kx_products_test::TickTableT1();
        std::snprintf(tick.szName, sizeof tick.szName, "T%d", i);
        ASSERT_EQ(PTAddTickTable(kExch, tick, true), 1);
      }
      table->transactionState = PT_TABLE_SERVER;
      Reply request = RequestFrom(codes::KX_PRODTBL_REQUEST, kExch, PT_SEND_ALL_PRODUCTS);
      PTDispatch(PT_MESSAGE_INBOX, &request, inbox);
      table->transactionState = PT_INITIAL_STATE;
    });
    const std::vector<Received> seen = requester.UntilEnd();
    // With no products in the table, the answer is the tick table list followed by an empty
    // product list. For three tick tables that makes seven messages: a begin, three replies and an
    // end, then the product begin and end with no product reply between them.
    std::vector<int32_t> expectedCodes{codes::KX_TICKTBL_BEGIN};
    expectedCodes.insert(expectedCodes.end(), tickTables, codes::KX_TICKTBL_REPLY);
    expectedCodes.insert(expectedCodes.end(),
                         {codes::KX_TICKTBL_END, codes::KX_PRODTBL_BEGIN, codes::KX_PRODTBL_END});
    std::vector<int32_t> seenCodes;
    for (const Received& r : seen) seenCodes.push_back(r.header.trnCode);
    EXPECT_EQ(seenCodes, expectedCodes);
    for (const Received& r : seen)
      if (r.header.trnCode >= codes::KX_TICKTBL_REPLY &&
          r.header.trnCode <= codes::KX_TICKTBL_END) {
        EXPECT_EQ(r.header.nElements, tickTables) << r.header.trnCode;
      }
    EXPECT_EQ(seen.back().text, "0");
    EXPECT_TRUE(requester.CloseAndWait(true));
  }
}

TEST_F(ProductTableProtocolTest, DeletionsTravelAsTheDeleteFlagAndARecipientRemovesOnlyThose) {
  constexpr int32_t kExch = 9;
  TableRequester requester;
  QELmSubject inbox;
  RunOnLoop(*session, [&] {
    PTClearTables();
    inbox = kx_stream_ns::GetSubscriptionSubject(session->CreateInbox(requester));
    kx_products_test::BuildTable(kExch, {{1, 4}}, 12);
    // Clears the modified flags of all four products, so only the two marked below should travel:
    // P1_001 as deleted and P1_002 as changed. P1_000 and P1_003 must not appear in the chunk.
    ASSERT_EQ(PTSetModifiedFlags(kExch, 0), 1);
    ProductTable* table = _GetProductTable(kExch, PT_GET_TABLE);
    table->products[1]["P1_001"].deleteMark = 1;
    table->products[1]["P1_002"].modified = 1;
    table->transactionState = PT_TABLE_SERVER;
    Reply request = RequestFrom(codes::KX_PRODTBL_REQUEST, kExch, PT_SEND_MODIFIED_PRODUCTS);
    PTDispatch(PT_MESSAGE_INBOX, &request, inbox);
    table->transactionState = PT_INITIAL_STATE;
  });
  ASSERT_TRUE(WaitUntil([&] {
    for (const Received& r : requester.All())
      if (r.header.trnCode == codes::KX_PRODTBL_REPLY) return true;
    return false;
  }));
  Received chunk;
  for (const Received& r : requester.All())
    if (r.header.trnCode == codes::KX_PRODTBL_REPLY) chunk = r;
  EXPECT_EQ(chunk.products,
            (std::vector<std::pair<std::string, int32_t>>{{"P1_001", 1}, {"P1_002", 0}}));

  // The same chunk applied by a table that receives an update of modified products: only the
  // product sent with the flag goes, nothing is removed at the end.
  RunOnLoop(*session, [&] {
    PTClearTables();
    kx_products_test::BuildTable(kExch, {{1, 4}}, 12);
    ProductTable* table = _GetProductTable(kExch, PT_GET_TABLE);
    table->transactionState = PT_UPDATE_TABLE_PT;
    SAR_ProdTblReply list(static_cast<uint32_t>(chunk.products.size()));
    for (size_t i = 0; i < chunk.products.size(); ++i) {
      // The product's number is read back from its name: skipping the three characters of "P1_" in
      // "P1_001" leaves "001", which gives 1. NumberedProduct then rebuilds the same product for
      // the reply.
      const int n = std::atoi(chunk.products[i].first.c_str() + 3);
      PTProductToReply(kx_products_test::NumberedProduct(kExch, 1, n), list.GetArray()[i],
                       chunk.products[i].second);
    }
    for (int32_t code : {codes::KX_PRODTBL_BEGIN, codes::KX_PRODTBL_REPLY, codes::KX_PRODTBL_END}) {
      Reply message = Message(code, kExch, 0, kPTProtocolVersion);
      message.header.trnNumber = PT_SEND_MODIFIED_PRODUCTS;
      if (code == codes::KX_PRODTBL_REPLY) {
        message.header.nElements = static_cast<int32_t>(chunk.products.size());
        message.SetPayload(&list, false);
      }
      PTDispatch(PT_MESSAGE_INBOX, &message, QELmSubject());
      // The list is a local of the enclosing lambda, so the message gives up its pointer to it
      // before the message is destroyed.
      message.SetPayload(nullptr, false);
    }
    EXPECT_EQ(table->transactionState, PT_INITIAL_STATE);
    // Four products less P1_001, the one sent with the delete flag, leaves three. P1_000 and
    // P1_003 were not in the chunk and stay, which a load of all products would have removed at
    // its end.
    EXPECT_EQ(PTGetProductCount(kExch), 3);
    EXPECT_EQ(table->products[1].count("P1_001"), 0u);
  });
  EXPECT_TRUE(requester.CloseAndWait(true));
}

TEST_F(ProductTableProtocolTest, ALoadRequestOfVersion2IsRefusedWithBadVersion) {
  constexpr int32_t kExch = 9;
  TableRequester requester;
  QELmSubject inbox;
  const size_t before = Logged(10001144).size();
  int accepted = -1;
  RunOnLoop(*session, [&] {
    PTClearTables();
    inbox = kx_stream_ns::GetSubscriptionSubject(session->CreateInbox(requester));
    kx_products_test::BuildTable(kExch, {{1, 2}}, 5);
    Reply request = RequestFrom(codes::KX_PRODTBL_LOADREQ, kExch, PT_SEND_ALL_PRODUCTS);
    // Only the version is wrong; the exchange is known and its table is idle. The refusal can
    // therefore come from nothing but the version check, and the table must stay in its initial
    // state.
    request.header.iOpaque = 2;
    accepted = PTLoadProdTableAcc(request.header, inbox, 0);
  });
  EXPECT_EQ(accepted, 0);
  ASSERT_TRUE(WaitUntil([&] { return requester.All().size() == 1; }));
  const Header answer = requester.All()[0].header;
  EXPECT_EQ(answer.trnCode, codes::KX_PRODTBL_FAILED);
  EXPECT_EQ(answer.requestId, PT_ERROR_BAD_VERSION);
  EXPECT_EQ(_GetProductTable(kExch, PT_GET_TABLE)->transactionState, PT_INITIAL_STATE);
  const std::vector<std::string> lines = Logged(10001144);
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "Aborting request from 127.0.0.2 to load " +
                              std::string(GetExchangeName(kExch)) +
                              " Product Table because of an invalid version");
  EXPECT_TRUE(requester.CloseAndWait(true));
}

TEST_F(ProductTableProtocolTest, TheRefusalCounterLogsTheSkippedLineAndStartsOverPast500000) {
  const std::string skipped =
      "Skipped logging 500,000 errors. Please update all velmora clients to 7.9.8.10 or "
      "7.17.20.20 or above to prevent this from happening. [0]";
  constexpr int32_t kExch = 9;
  // A refusal counted on the shared counter: one of a peer, one of this server.
  const char* cases[] = {"a peer's failure notice", "a busy update request"};
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c]);
    TableRequester requester;
    QELmSubject inbox;
    const size_t before = Logged(10001170).size();
    RunOnLoop(*session, [&] {
      PTClearTables();
      inbox = kx_stream_ns::GetSubscriptionSubject(session->CreateInbox(requester));
      ProductTable* table = _GetProductTable(kExch, PT_CREATE_TABLE);
      // Sets the counter to the value from which the next refusal passes the limit. Each case then
      // makes exactly one refusal, which must log the line about skipped errors once and bring the
      // counter back to 0. It is set anew for each case because the first one has already reset
      // it.
      PTSetRejectionCounter(kPTRefusalCounterReset);
      if (c == 0) {
        table->transactionState = PT_LOAD_TABLE_PT;
        Reply failed = Message(codes::KX_PRODTBL_FAILED, kExch, 0, kPTProtocolVersion);
        failed.header.requestId = PT_ERROR_BAD_STATE;
        PTDispatch(PT_MESSAGE_INBOX, &failed, QELmSubject());
      } else {
        // An update request that arrives while the table is loading is refused as busy, so here
        // this server does the refusing. In the other case it only receives a peer's refusal; both
        // paths share the one counter.
        table->transactionState = PT_LOAD_TABLE_PT;
        Reply update = RequestFrom(codes::KX_PRODTBL_UPDREQ, kExch, PT_SEND_ALL_PRODUCTS);
        EXPECT_EQ(PTUpdateProdTableAcc(update.header, inbox, nullptr), 0);
      }
      EXPECT_EQ(PTRejectionCounter(), 0);
      table->transactionState = PT_INITIAL_STATE;
    });
    const std::vector<std::string> lines = Logged(10001170);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
              std::vector<std::string>{skipped});
    EXPECT_TRUE(requester.CloseAndWait(true));
  }
  PTSetRejectionCounter(0);
}

// The completion callback of a transfer on the process-wide engine, as the configuration
// exchange's: a failed or timed-out transfer replays the queue.
void ReplayQueue(int32_t code, int32_t, int32_t, Streamable*, int32_t) {
  // The failure the test sends for the busy transfer arrives here and starts the waiting requests.
  // Other codes leave the queue alone, since the transfer may still be running.
  if (code == codes::KX_FTP_FAILED || code == codes::KX_REQUEST_TIMEOUT) FTPProcessQueue();
}

// Load requests by file for a table this server knows without its file, queued to the bound
// behind a busy transfer: each fails at once and its end asks for the next, and the receive
// thread refuses them all one after the other, never one nested inside the one before.
TEST_F(ProductTableProtocolTest, AFullQueueOfLoadsOfATableWithoutItsFileIsRefusedInALoop) {
  constexpr int32_t kExch = 9;
  // A request time-out of 30 s becomes 30000 / 30000 * 3600000 ms, one hour, so the busy transfer
  // can't time out by itself while the queue is being filled.
  environment->timerMs = 3600 * 1000;  // the busy transfer ends when the test fails it
  ASSERT_TRUE(
      FTPSetQueuedRequestOperation(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, PTServeQueuedLoadRequest));
  Recorder silent;
  const std::string silentSubject = "KXTEST.PT.SILENTPEER";
  session->CreateListener(silentSubject, silent);
  RunOnLoop(*session, [&] {
    PTClearTables();
    BuildTable(kExch, {{1, 2}}, 5);
    // The table stays known in memory but there is no file to send, so each queued file request
    // fails as soon as its turn comes.
    std::filesystem::remove(PTGetProdTableFileName(kExch, kEnvironment));
    const int rc = FTPInit(session);
    ASSERT_TRUE(rc == 0 || rc == kFtpAlreadyInitialised) << rc;
    Reply busy;
    busy.header.trnCode = codes::KX_UPDATE_EXCHCFG;
    // The request goes to a subject whose listener only records it and never answers. The engine
    // therefore stays busy and the load requests queued next have to wait.
    ASSERT_GT(FTPRequestTransfer(kFtpReceive, QELmSubject(session->GetService(), silentSubject),
                                 busy, dirB->File("held").c_str(), &ReplayQueue, 0, kFtpBinary),
              0);
  });
  ASSERT_TRUE(WaitUntil([&] { return silent.Headers().size() == 1; }));
  for (size_t i = 0; i < kMaxQueuedRequests; ++i) {
    const Reply request = RequestFrom(codes::KX_PRODTBL_LOADREQ_FTP_BINARY, kExch, 0);
    const QELmSubject from(session->GetService(), "KXTEST.PT.REQUESTER." + std::to_string(i));
    ASSERT_EQ(FTPQueueRequest(&request.header, from, 0), 1) << i;
  }

  Reply failed;
  // The failure is built from the header of the request the silent listener received, so it
  // carries that request's own values. Only the code is changed before it is sent to the recorded
  // reply subject.
  failed.header = silent.Headers()[0];
  failed.header.trnCode = codes::KX_FTP_FAILED;
  session->CreateSender(silent.LastReply()).Send(failed);
  auto refused = [] {
    std::vector<uintptr_t> frames;
    for (const Seen& s : SeenFor(kExch))
      if (s.code == codes::KX_FTP_FAILED) frames.push_back(s.stackAt);
    return frames;
  };
  ASSERT_TRUE(WaitUntil([&] { return refused().size() == kMaxQueuedRequests; }))
      << refused().size();
  const std::vector<uintptr_t> frames = refused();
  // Refusals made one after the other run the callback at about the same stack depth, so the
  // addresses lie close together. If each were made inside the one before, the distance would grow
  // with every queued request and pass the 64 KiB allowed here.
  const auto [low, high] = std::minmax_element(frames.begin(), frames.end());
  EXPECT_LT(*high - *low, 64u * 1024) << "the refusals nested on the receive thread's stack";
  EXPECT_TRUE(FTPIsIdle());
  EXPECT_EQ(FTPProcessQueue(), 0);
  RunOnLoop(*session, [&] {
    EXPECT_EQ(_GetProductTable(kExch, PT_GET_TABLE)->transactionState, PT_INITIAL_STATE);
  });
  EXPECT_TRUE(silent.CloseAndWait(true));
  FTPShutdown();
}

}  // namespace
