// Data streams against the kxmd stand-in: files of every shape travel from a sending process to
// a receiving one and arrive equal; a refused request, a reordered block, a failed write at the
// receiver and silent peers (on a clock the test moves) end the stream with the right events,
// always followed by 3 and 5.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "tests/peertransfer/session_loop.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "transfer/data_stream.h"
#include "transfer/data_stream_receive.h"
#include "transfer/data_stream_send.h"

namespace {

using datastream_internal_ns::DataStreamAck;
using datastream_internal_ns::DataStreamData;
using kx_datastream_ns::DataStreamReceive;
using kx_datastream_ns::DataStreamRequestContext;
using kx_datastream_ns::DataStreamSend;
using kx_datastream_ns::DataStreamSetupRequest;
using kx_datastream_ns::DataStreamSetupResponse;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;
using kx_test::WaitUntil;
using kx_transfer_test::SessionLoop;
using kx_transfer_test::SetMessagingEnvironment;

constexpr const char* kServeSubject = "KXTEST.DS.SERVE";
constexpr int32_t kStopServing = 9;  // the request type that ends the serving child

struct Event {
  uint32_t kind;
  std::string text, detail;
};

// Records the events of one end.
class EventLog : public kx_datastream_ns::IDataStream {
 public:
  void OnEvent(uint32_t event, const char* text, const char* detail) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back({event, text, detail});
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }
  std::vector<uint32_t> Kinds() {
    std::vector<uint32_t> kinds;
    for (const Event& e : Events()) kinds.push_back(e.kind);
    return kinds;
  }
  // The detail of the first event of that kind; "-" when there is none.
  std::string Detail(uint32_t kind) {
    for (const Event& e : Events())
      if (e.kind == kind) return e.detail;
    return "-";
  }
  bool Closed() {
    for (const Event& e : Events())
      if (e.kind == kx_datastream_ns::kStreamClosed) return true;
    return false;
  }

 private:
  std::mutex m_lock;
  std::vector<Event> m_events;
};

// A clock the test moves; the ends' timers keep their real 2000 ms.
class ManualClock : public kx_datastream_ns::DataStreamClock {
 public:
  int64_t NowSeconds() override { return m_now.load(); }
  uint32_t RealMs(uint32_t ms) override { return ms; }
  void Advance(int64_t seconds) { m_now += seconds; }
  // Moves the clock by `seconds` at every look until `done` holds: an end renews its deadline
  // just after it reports an event, so one move made right after the event may come too early.
  template <typename Predicate>
  bool AdvanceUntil(int64_t seconds, Predicate&& done) {
    return WaitUntil([&] {
      if (done()) return true;
      Advance(seconds);
      return false;
    });
  }

 private:
  std::atomic<int64_t> m_now{1700000000};
};

// Answers set-up requests on its subject: type 1 streams the file that the receiver text names,
// `kStopServing` marks the end of the run, anything else is refused with "busy".
class StreamServer : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  struct Served {
    std::ifstream file;
    EventLog log;
    DataStreamSend end;
  };
  // The input of the next stream when no file is named (in-process tests).
  std::unique_ptr<std::istream> nextInput;

  void onData(QELmSession& session, const QELmSubject&, kx_stream_ns::QELmSender* reply,
              Streamable* object, const kx_stream_ns::QELmInbox&) override {
    auto* request = dynamic_cast<DataStreamSetupRequest*>(object);
    if (request && request->GetXferType() == kStopServing) m_stop = true;
    if (!request || m_stop || !reply) return;
    DataStreamRequestContext context;
    request->MakeRequestContext(context, session, reply->GetSubject(), "server 127.0.0.1");
    if (request->GetXferType() != 1) {
      EXPECT_TRUE(DataStreamSend::SendSetupResponse(context, 1, "busy"));
      return;
    }
    auto served = std::make_unique<Served>();
    std::istream* input = nextInput.get();
    if (!input) {
      served->file.open(request->GetReceiverText(), std::ios::binary);
      input = &served->file;
    }
    DataStreamSend& end = served->end;
    EventLog& log = served->log;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_served.push_back(std::move(served));
    }
    EXPECT_TRUE(end.Start(*input, log, context));
  }

  Served* At(size_t i) {
    std::lock_guard<std::mutex> lock(m_lock);
    return i < m_served.size() ? m_served[i].get() : nullptr;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_served.size();
  }
  bool Stopped() const { return m_stop.load(); }

 private:
  std::mutex m_lock;
  std::vector<std::unique_ptr<Served>> m_served;
  std::atomic<bool> m_stop{false};
};

// Receives what reaches its inbox or subject and keeps the last reply subject.
class ScriptedPeer : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const QELmSubject&, kx_stream_ns::QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (reply && reply->GetSubject().IsSet()) m_reply = reply->GetSubject();
    if (auto* ack = dynamic_cast<DataStreamAck*>(object))
      m_seen.push_back("ack " + std::to_string(ack->m_ackcode) + "," + std::to_string(ack->m_seq));
    else if (auto* data = dynamic_cast<DataStreamData*>(object))
      m_seen.push_back("block " + std::to_string(data->m_seq) + "," + std::to_string(data->m_code));
    else if (auto* response = dynamic_cast<DataStreamSetupResponse*>(object))
      m_seen.push_back("response " + std::to_string(response->m_code));
    else if (dynamic_cast<DataStreamSetupRequest*>(object))
      m_seen.push_back("request");
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  QELmSubject Reply() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reply;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_seen;
  QELmSubject m_reply;
};

// Bytes of every value, zero runs included, the same for a seed.
std::string SourceBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = (i % 700 < 50) ? '\0' : static_cast<char>(random());
  return bytes;
}

// The receiving end of one stream with its file and events.
struct Fetch {
  std::ofstream out;
  EventLog log;
  DataStreamReceive end;
};

class DataStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<kx_log_test::CaptureStream>();
    kx_log::GetDefaultLogger().Start(log, "TEST", "ENV");
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    SetMessagingEnvironment(daemon.Port());
    messaging.emplace();
    ASSERT_TRUE(messaging->Started());
  }
  void TearDown() override { kx_datastream_ns::SetDataStreamClock(nullptr); }
  QELmSession& Session() { return *messaging->session; }

  // Starts a receiving end that asks `subject` for a stream of `type`, writing into the file
  // `target` or into `output`.
  std::unique_ptr<Fetch> Ask(const std::string& subject, int32_t type, const std::string& text,
                             const std::string& target = "", std::streambuf* output = nullptr) {
    auto f = std::make_unique<Fetch>();
    if (!target.empty()) f->out.open(target, std::ios::binary);
    if (output) f->out.std::ios::rdbuf(output);
    EXPECT_TRUE(f->end.Start(Session(), f->out, f->log));
    f->end.SetTimeout(30);
    DataStreamSetupRequest request;
    request.SetReceiverText(text.c_str());
    request.SetXferType(type);
    EXPECT_TRUE(f->end.SendRequest(subject, request));
    return f;
  }

  std::shared_ptr<kx_log_test::CaptureStream> log;
  kx_test::KxmdStandIn daemon;
  std::optional<SessionLoop> messaging;
  kx_test::TempDir dir;
};

// The sending process of the next test: serves requests until it is told to stop, then checks
// that every stream it served completed.
TEST(DataStreamChild, Serve) {
  if (std::getenv("KX_DS_CHILD") == nullptr) GTEST_SKIP() << "started by FilesArriveEqual";
  SessionLoop messaging;
  ASSERT_TRUE(messaging.Started());
  StreamServer server;
  ASSERT_NE(messaging.session->CreateListener(kServeSubject, server).Entry(), nullptr);
  kx_test::WriteText(std::getenv("KX_DS_CHILD"), "ready");
  ASSERT_TRUE(WaitUntil([&] { return server.Stopped(); }));
  ASSERT_TRUE(WaitUntil([&] {
    for (size_t i = 0; i < server.Count(); ++i)
      if (!server.At(i)->log.Closed()) return false;
    return true;
  }));
  for (size_t i = 0; i < server.Count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(server.At(i)->log.Kinds(), (std::vector<uint32_t>{0, 1, 3, 5}));
  }
  EXPECT_TRUE(server.CloseAndWait(true));
}

TEST_F(DataStreamTest, FilesOfEveryShapeTravelBetweenTwoProcessesAndArriveEqual) {
  const std::string ready = dir.File("ready");
  const pid_t child =
      kx_test::SpawnSelf("DataStreamChild.Serve",
                         {"KX_DS_CHILD=" + ready, daemon.PortEnvironment(),
                          "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR"},
                         dir.File("child.err"));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }));

  // Empty, exactly one block (ends with an empty last block), a short last block, many blocks.
  for (size_t size : {size_t{0}, size_t{2048}, size_t{5000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string source = dir.File("source_" + std::to_string(size));
    const std::string target = dir.File("target_" + std::to_string(size));
    kx_test::WriteText(source, SourceBytes(size, static_cast<unsigned>(size)));
    auto f = Ask(kServeSubject, 1, source, target);
    ASSERT_TRUE(WaitUntil([&] { return f->log.Closed(); }));
    f->out.close();
    EXPECT_EQ(f->log.Kinds(), (std::vector<uint32_t>{0, 1, 3, 5}));
    EXPECT_EQ(f->log.Detail(0), "Data transfer from started, ");
    EXPECT_EQ(f->log.Detail(1), "Complete");
    EXPECT_EQ(f->log.Events().back().text, "server 127.0.0.1");
    EXPECT_TRUE(kx_test::ReadText(target) == kx_test::ReadText(source));
    EXPECT_EQ(std::filesystem::file_size(target), size);
  }

  auto stop = Session().CreateSender(kServeSubject);
  DataStreamSetupRequest request;
  request.SetXferType(kStopServing);
  stop.Send(request);
  const kx_test::ChildEnd end = kx_test::WaitChild(child);
  EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << kx_test::ReadText(dir.File("child.err"));
}

// An output that takes every byte but fails when it is flushed, as a file system may report a
// full disk only when buffered data goes out.
class FailsAtFlush : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  int sync() override { return -1; }
};

// A failed write at the receiver is reported, never "Complete": whether it shows on the first
// block (a full device) or only when the last block is flushed.
TEST_F(DataStreamTest, AFullDiskAtTheReceiverIsAWriteErrorNeverComplete) {
  StreamServer server;
  ASSERT_NE(Session().CreateListener(kServeSubject, server).Entry(), nullptr);
  FailsAtFlush failsAtFlush;
  const struct {
    const char* target;
    std::streambuf* output;
    size_t size;
  } cases[] = {{"/dev/full", nullptr, size_t{1} << 20}, {"", &failsAtFlush, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t index = server.Count();
    server.nextInput = std::make_unique<std::istringstream>(SourceBytes(c.size, 1));
    auto f = Ask(kServeSubject, 1, "receiver", c.target, c.output);
    if (!c.output && !f->out.is_open()) GTEST_SKIP() << "no /dev/full on this machine";
    ASSERT_TRUE(WaitUntil([&] { return f->log.Closed(); }));
    EXPECT_EQ(f->log.Kinds(), (std::vector<uint32_t>{0, 2, 3, 5}));
    EXPECT_EQ(f->log.Detail(2), "Write error");
    ASSERT_TRUE(WaitUntil([&] { return server.At(index) && server.At(index)->log.Closed(); }));
    EXPECT_EQ(server.At(index)->log.Detail(2), "Receiver experienced an error");
  }
  EXPECT_TRUE(server.CloseAndWait(true));
}

TEST_F(DataStreamTest, ARefusedRequestIsReportedWithItsReason) {
  StreamServer server;
  ASSERT_NE(Session().CreateListener(kServeSubject, server).Entry(), nullptr);
  auto f = Ask(kServeSubject, 4, "receiver");
  ASSERT_TRUE(WaitUntil([&] { return f->log.Closed(); }));
  EXPECT_EQ(f->log.Kinds(), (std::vector<uint32_t>{2, 3, 5}));
  EXPECT_EQ(f->log.Detail(2), "Denied transfer request, busy");
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_TRUE(server.CloseAndWait(true));
}

// A request from an end that was never started is refused and logged.
TEST_F(DataStreamTest, ARequestFromAnEndNotStartedIsLogged) {
  DataStreamReceive end;
  DataStreamSetupRequest request;
  EXPECT_FALSE(end.SendRequest(kServeSubject, request));
  kx_log::GetDefaultLogger().Flush(true);
  EXPECT_NE(log->Output().find("Failed to send request for sharedconfig, reason: Listner does not "
                               "exist"),
            std::string::npos);
}

// A message of another class, or a set-up response of an unknown code, ends an end with events
// 3 and 5 only.
TEST_F(DataStreamTest, AnUnexpectedMessageEndsEitherEndWithoutAFailure) {
  ScriptedPeer peer;
  ASSERT_NE(Session().CreateListener(kServeSubject, peer).Entry(), nullptr);
  const auto peerInbox = Session().CreateInbox(peer);
  DataStreamSetupResponse unknownCode;
  unknownCode.m_code = 7;
  DataStreamSetupRequest otherClass;
  size_t seen = 0;
  for (Streamable* message : std::initializer_list<Streamable*>{&unknownCode, &otherClass}) {
    auto f = Ask(kServeSubject, 1, "receiver");
    ASSERT_TRUE(WaitUntil([&] { return peer.Seen().size() == seen + 1; }));
    ++seen;
    Session().CreateSender(peer.Reply()).Send(*message);
    ASSERT_TRUE(WaitUntil([&] { return f->log.Closed(); }));
    EXPECT_EQ(f->log.Kinds(), (std::vector<uint32_t>{3, 5}));
  }

  DataStreamSetupRequest request;
  DataStreamRequestContext context;
  request.MakeRequestContext(context, Session(), peerInbox.GetSubject(), "sender");
  std::istringstream input(SourceBytes(5000, 4));
  EventLog log;
  DataStreamSend end;
  ASSERT_TRUE(end.Start(input, log, context));
  ASSERT_TRUE(WaitUntil([&] { return peer.Seen().size() == seen + 2; }));  // response, block
  DataStreamData block;
  Session().CreateSender(peer.Reply()).Send(block);
  ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
  EXPECT_EQ(log.Kinds(), (std::vector<uint32_t>{0, 3, 5}));
  EXPECT_TRUE(peer.CloseAndWait(true));
}

// The test plays the sending end by hand.
TEST_F(DataStreamTest, AReorderedBlockEndsWithUnexpectedSequence) {
  ScriptedPeer peer;
  ASSERT_NE(Session().CreateListener(kServeSubject, peer).Entry(), nullptr);
  const auto peerInbox = Session().CreateInbox(peer);
  auto f = Ask(kServeSubject, 1, "receiver", dir.File("target"));
  ASSERT_TRUE(WaitUntil([&] { return peer.Reply().IsSet(); }));
  auto toReceiver = Session().CreateSender(peer.Reply());
  DataStreamSetupResponse accepted;
  accepted.m_code = 0;
  toReceiver.SendWithReply(peerInbox.GetSubject(), accepted);
  DataStreamData block;
  block.m_datasize = 3;
  for (uint32_t seq : {0u, 2u}) {
    block.m_seq = seq;
    toReceiver.SendWithReply(peerInbox.GetSubject(), block);
  }
  ASSERT_TRUE(WaitUntil([&] { return f->log.Closed(); }));
  EXPECT_EQ(f->log.Kinds(), (std::vector<uint32_t>{0, 2, 3, 5}));
  EXPECT_EQ(f->log.Detail(2), "Unexpected sequence");
  ASSERT_TRUE(WaitUntil([&] { return peer.Seen().size() == 3; }));
  EXPECT_EQ(peer.Seen(), (std::vector<std::string>{"request", "ack 0,0", "ack 2,0"}));
  EXPECT_TRUE(peer.CloseAndWait(true));
}

// A peer that never answers: the receiver gives up silently before any message named the
// sending end, and with {3, 0} after one did.
TEST_F(DataStreamTest, ASilentSenderTimesOutOnTheMovedClock) {
  ManualClock clock;
  kx_datastream_ns::SetDataStreamClock(&clock);
  ScriptedPeer peer;
  ASSERT_NE(Session().CreateListener(kServeSubject, peer).Entry(), nullptr);
  const auto peerInbox = Session().CreateInbox(peer);

  auto unanswered = Ask(kServeSubject, 1, "receiver");
  auto accepted = Ask(kServeSubject, 1, "receiver");
  ASSERT_TRUE(WaitUntil([&] { return peer.Seen().size() == 2; }));
  auto toReceiver = Session().CreateSender(peer.Reply());
  DataStreamSetupResponse response;
  response.m_code = 0;
  toReceiver.SendWithReply(peerInbox.GetSubject(), response);
  ASSERT_TRUE(WaitUntil([&] { return accepted->log.Kinds().size() == 1; }));

  // past the 30 s given to both
  ASSERT_TRUE(
      clock.AdvanceUntil(31, [&] { return unanswered->log.Closed() && accepted->log.Closed(); }));
  for (Fetch* f : {unanswered.get(), accepted.get()}) {
    EXPECT_EQ(f->log.Kinds().back(), 5u);
    EXPECT_EQ(f->log.Detail(4), "Timeout waiting for data");
  }
  ASSERT_TRUE(WaitUntil([&] { return peer.Seen().size() == 3; }));
  EXPECT_EQ(peer.Seen().back(), "ack 3,0");
  EXPECT_TRUE(peer.CloseAndWait(true));
}

// The test plays the receiving end by hand: a sender without acknowledgement times out, and one
// told that the receiver timed out reports it.
TEST_F(DataStreamTest, TheSenderEndsOnAMissingOrATimedOutAcknowledgement) {
  ManualClock clock;
  kx_datastream_ns::SetDataStreamClock(&clock);
  struct Receiver {
    ScriptedPeer peer;
    kx_stream_ns::QELmInbox inbox;
    std::istringstream input{SourceBytes(5000, 2)};
    EventLog log;
    DataStreamSend end;
  } silent, told;
  for (Receiver* r : {&silent, &told}) {
    r->inbox = Session().CreateInbox(r->peer);
    DataStreamSetupRequest request;
    request.SetReceiverText("receiver");
    DataStreamRequestContext context;
    request.MakeRequestContext(context, Session(), r->inbox.GetSubject(), "sender");
    ASSERT_TRUE(r->end.Start(r->input, r->log, context));
    ASSERT_TRUE(WaitUntil([&] { return r->peer.Seen().size() == 2; }));
    EXPECT_EQ(r->peer.Seen(), (std::vector<std::string>{"response 0", "block 0,0"}));
  }
  auto toTold = Session().CreateSender(told.peer.Reply());
  DataStreamAck timedOut(DataStreamAck::kTimedOut, 0);
  toTold.Send(timedOut);
  ASSERT_TRUE(WaitUntil([&] { return told.log.Closed(); }));
  EXPECT_EQ(told.log.Kinds(), (std::vector<uint32_t>{0, 4, 3, 5}));
  EXPECT_EQ(told.log.Detail(4), "timed out waiting for an ACK");
  EXPECT_EQ(told.log.Events().front().text, "receiver");

  // past the 15 s the first acknowledgement may take
  ASSERT_TRUE(clock.AdvanceUntil(16, [&] { return silent.log.Closed(); }));
  EXPECT_EQ(silent.log.Kinds(), (std::vector<uint32_t>{0, 4, 3, 5}));
  EXPECT_EQ(silent.log.Detail(4), "Timed out waiting for ACK");
  for (Receiver* r : {&silent, &told}) EXPECT_TRUE(r->peer.CloseAndWait(true));
}

}  // namespace
