// Against a daemon stand-in, with the server's session looping on a thread: a listener whose
// handler throws logs the exception with its line marker and goes on with the next message;
// the process monitor reports a killed child as a crash and an exit 0 as a shutdown, announces
// both with status 14 on the exchange's status subject, and watches a hundred children at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "messages/server/status_pkt.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "server/process_monitor.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/status_publisher.h"
#include "server/subject_listeners.h"
#include "server/test/server_test_support.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/stream_exceptions.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"

namespace {

using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_core_ns::SAR_StatusPKT;
using kx_core_ns::StatusPKT;
using kx_server_test::CapturedLogs;
using kx_test::WaitUntil;

// Written by Counts on the session's loop thread and polled by the test thread, hence atomic. It
// lives for the whole process, so a test that runs after another one and compares against absolute
// values has to set it back to 0 first.
std::atomic<int> g_handled{0};

// The exception text comes first in the expected log line, followed by the third value of the
// matching row in kRoutes: "limit record refused while processing message at line: 1107".
void Throws(const kx_server_ns::DispatchContext&) {
  throw kx_stream_ns::KXMException("limit record refused");
}
// Leaves the counter alone when a reply subject is set, so a wait on g_handled also proves that
// the handler received an unset one.
void Counts(const kx_server_ns::DispatchContext& context) {
  if (context.replySubject.IsSet()) return;  // a message without one gets an empty one
  ++g_handled;
}

// A message with trnCode 18370 fits both rows, and the tests expect it to reach Throws; trnCode 1
// fits only the kAnyTrnCode row and reaches Counts.
constexpr kx_server_ns::DispatchRow kRoutes[] = {
    {Header::kClassCode, 18370, 1107, &Throws},
    {Header::kClassCode, kx_server_ns::kAnyTrnCode, 1200, &Counts},
};

// The tests create it with new and end it with Close(), never with delete.
class RoutedListener : public kx_server_ns::SubjectListener {
 public:
  explicit RoutedListener(const std::string& subject) : SubjectListener(kRoutes) {
    Listen(subject);
  }
};

// Records the status replies published on a subject.
class StatusRecorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  // Called while the test thread may be polling Saw(). Only the first element of a reply's list is
  // recorded, so later entries of a longer list cannot be found.
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender*, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* reply = dynamic_cast<Reply*>(object);
    auto* list = reply ? reply->PayloadAs<SAR_StatusPKT>() : nullptr;
    // A message that is not a Reply, has another payload or carries an empty list is dropped here,
    // which keeps the GetArray()[0] reads below within bounds.
    if (list == nullptr || list->GetSize() == 0) return;
    std::lock_guard<std::mutex> lock(m_lock);
    // Builds the exact text that Saw() compares as a whole, for instance "KXQEL.SrvSts.0 pid 4242
    // status 14".
    m_seen.push_back(subject.ToString() + " pid " + std::to_string(list->GetArray()[0].pid) +
                     " status " + std::to_string(list->GetArray()[0].status));
  }
  bool Saw(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& s : m_seen)
      if (s == text) return true;
    return false;
  }

 private:
  // Guards m_seen, which onData() appends to while the test thread searches it.
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

class ServerMessagingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(messaging.ready) << messaging.daemon.LogText(); }
  kx_server_test::MessagingFixture messaging;
  CapturedLogs& logs = CapturedLogs::Instance();
};

TEST_F(ServerMessagingTest, AThrowingHandlerIsLoggedWithItsLineAndTheLoopGoesOn) {
  auto* listener = new RoutedListener("KXTEST.SRV.ROUTED");
  auto sender = messaging.session->CreateSender("KXTEST.SRV.ROUTED");
  Header request;
  request.trnCode = 18370;
  Header other;
  other.trnCode = 1;
  // The captured log is one shared instance, so the check below is relative to the lines already
  // there.
  const size_t before = logs.Count("while processing message at line:");
  // The failing message goes first: the second can only be counted if the loop survived the
  // exception.
  sender.Send(request);
  sender.Send(other);
  EXPECT_TRUE(WaitUntil([] { return g_handled.load() == 1; }));
  EXPECT_TRUE(logs.WaitFor("limit record refused while processing message at line: 1107"));
  EXPECT_EQ(logs.Count("while processing message at line:"), before + 1);
  listener->Close();
}

// A frame that claims to be a serialised object but is not one.
void SendUndecodable(kx_stream_ns::QELmSender& sender) {
  kx_smq_ns::sIPCMessagePtr message;
  sender.PrepareMessage(message, nullptr);
  {
    // The inner scope destroys the writer before the message is published.
    kxm::message::cStreamingDataBufferWriter writer(message);
    // 43 bytes in all, 3 for the prefix and 40 of 0xff.
    const std::string bytes = "QEL" + std::string(40, '\xff');
    // A failed assertion returns from this helper only, before publishing; the calling test
    // carries on.
    ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
    writer.Finish();
  }
  sender.PublishMessage(message, 0);
}

// A flood of bad frames or failing messages writes the limiter's burst of lines, one marked
// line, and then nothing more in the interval; each listener has a burst of its own.
TEST_F(ServerMessagingTest, FloodsOfBadMessagesAreLoggedInABurstPerListenerThenLeftOut) {
  // Has to stay above kBurst, or the limiter would not be reached and no "Limited" line would
  // appear.
  constexpr int kFlood = 120;
  constexpr size_t kBurst = 50;  // the library's burst limit
  g_handled = 0;
  auto* first = new RoutedListener("KXTEST.SRV.FLOOD1");
  auto* second = new RoutedListener("KXTEST.SRV.FLOOD2");
  auto toFirst = messaging.session->CreateSender("KXTEST.SRV.FLOOD1");
  auto toSecond = messaging.session->CreateSender("KXTEST.SRV.FLOOD2");
  Header failing;
  failing.trnCode = 18370;
  Header counted;
  counted.trnCode = 1;
  const std::string undecodable = "QELMessaging, line: ";
  const std::string refused = "limit record refused while processing message at line: 1107";
  const size_t undecodableBefore = logs.Count(undecodable), refusedBefore = logs.Count(refused);
  // Both kinds of failure go through the same listener and each is expected to reach a full burst,
  // so they are limited separately. The counted message sent last acts as a barrier: once
  // g_handled is 1, the loop has got past the flood.
  for (int i = 0; i < kFlood; ++i) SendUndecodable(toFirst);
  for (int i = 0; i < kFlood; ++i) toFirst.Send(failing);
  toFirst.Send(counted);
  ASSERT_TRUE(WaitUntil([] { return g_handled.load() == 1; }));
  // One message of each kind on the second listener must still be logged although the first has
  // used up its burst.
  SendUndecodable(toSecond);
  toSecond.Send(failing);
  toSecond.Send(counted);
  ASSERT_TRUE(WaitUntil([] { return g_handled.load() == 2; }));

  // The first listener gives 50 plain lines and one starting with "Limited", which contains the
  // same text, and the second gives one: 50 + 1 + 1 = 52. The second listener's refused line is
  // the last one expected, so waiting for it lets the counts below be taken at once.
  EXPECT_TRUE(logs.WaitFor(refused, refusedBefore + kBurst + 2));
  EXPECT_EQ(logs.Count(undecodable), undecodableBefore + kBurst + 2);
  EXPECT_EQ(logs.Count("Limited " + undecodable), 1u);
  EXPECT_EQ(logs.Count(refused), refusedBefore + kBurst + 2);
  EXPECT_EQ(logs.Count("Limited " + refused), 1u);
  first->Close();
  second->Close();
}

// The status replies on "KXQEL.SrvSts.0" and the monitor started with the server's callback.
class MonitorTest : public ServerMessagingTest {
 protected:
  void SetUp() override {
    ServerMessagingTest::SetUp();
    // The recorder listens before the monitor starts, so no announcement can be missed.
    ASSERT_NE(messaging.session->CreateListener("KXQEL.SrvSts.>", recorder).Entry(), nullptr);
    kx_server_ns::ProcessMonitor::Instance().Start(&kx_server_ns::OnProcessMonitorEvent);
  }
  void TearDown() override {
    // The monitor stops before its audience goes. The recorder must be closed by the end of
    // TearDown, because as a member of the derived fixture it is destroyed before the messaging it
    // listens through.
    kx_server_ns::ProcessMonitor::Instance().Stop();
    recorder.CloseAndWait(true);
  }
  // Announces the children as servers of exchange 0 (order servers by default) in one reply.
  void Announce(const std::vector<pid_t>& pids, uint32_t serverCode = 2) {
    SAR_StatusPKT list(static_cast<uint32_t>(pids.size()));
    for (size_t i = 0; i < pids.size(); ++i) {
      list.GetArray()[i].pid = static_cast<uint32_t>(pids[i]);
      list.GetArray()[i].serverCode = serverCode;
      // The last known status matters when the way a process ended is unknown: after 6 that counts
      // as a crash, after 8 or 10 as a shutdown, as the table in the last test shows.
      list.GetArray()[i].status = 6;
    }
    Reply reply;
    reply.header.trnCode = kx_server_ns::KX_SRV_STAT_REPLY;
    reply.header.nElements = static_cast<int32_t>(pids.size());
    reply.SetPayload(&list, false);
    // The list and the reply are locals, so they last only until this call has returned.
    kx_server_ns::ProcessMonitor::Instance().AddProcesses(reply);
  }
  StatusRecorder recorder;
};

TEST_F(MonitorTest, AKilledChildIsACrashAndAnExitZeroIsAShutdownBothAnnouncedDown) {
  kx_test::TempDir dir;
  const pid_t crashing = kx_test::SpawnProgram({"/bin/sleep", "600"});
  const std::string go = dir.File("go");
  // The shell takes "sh" as $0 and the path as $1, and polls for that file every 10 ms. When the
  // file appears the loop ends and the shell exits with 0.
  const pid_t ending = kx_test::SpawnProgram(
      {"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done", "sh", go});
  ASSERT_GT(crashing, 0);
  ASSERT_GT(ending, 0);
  Announce({crashing, ending});
  // Both children must be reported as watched before either is ended.
  EXPECT_TRUE(logs.WaitFor("Monitor:ORDER Exch:KX Pid:" + std::to_string(crashing)));
  EXPECT_TRUE(logs.WaitFor("Monitor:ORDER Exch:KX Pid:" + std::to_string(ending)));
  Announce({crashing});  // known already: nothing new
  EXPECT_EQ(kx_server_ns::ProcessMonitor::Instance().WatchedCount(), 2u);

  ::kill(crashing, SIGKILL);
  // 137 is 128 plus signal 9, SIGKILL.
  EXPECT_TRUE(logs.WaitFor("Crash:ORDER Exch:KX Pid:" + std::to_string(crashing) + " Exit:137"));
  EXPECT_TRUE(WaitUntil([&] {
    return recorder.Saw("KXQEL.SrvSts.0 pid " + std::to_string(crashing) + " status 14");
  }));
  // Reaped only after the monitor has reported the end; until then the pid cannot be given to
  // another process.
  kx_test::WaitChild(crashing);

  kx_test::WriteText(go, "");
  EXPECT_TRUE(logs.WaitFor("Shutdown:ORDER Exch:KX Pid:" + std::to_string(ending) + " Exit:0"));
  EXPECT_TRUE(WaitUntil(
      [&] { return recorder.Saw("KXQEL.SrvSts.0 pid " + std::to_string(ending) + " status 14"); }));
  EXPECT_EQ(kx_test::WaitChild(ending).m_exitCode, 0);
  EXPECT_TRUE(
      WaitUntil([] { return kx_server_ns::ProcessMonitor::Instance().WatchedCount() == 0; }));
  // Announced twice but logged once, so the repeated announcement added no second watch.
  EXPECT_EQ(logs.Count("Monitor:ORDER Exch:KX Pid:" + std::to_string(crashing)), 1u);
}

TEST_F(MonitorTest, ClientEntriesAreWatchedOnlyWhenAReplyCarriesOneAlone) {
  const pid_t first = kx_test::SpawnProgram({"/bin/sleep", "600"});
  const pid_t second = kx_test::SpawnProgram({"/bin/sleep", "600"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // Server code 3 is the one logged as FILL. Two such entries in one reply are both ignored, while
  // the same pid alone in the next reply is taken.
  Announce({first, second}, 3);
  EXPECT_EQ(kx_server_ns::ProcessMonitor::Instance().WatchedCount(), 0u);
  Announce({first}, 3);
  EXPECT_EQ(kx_server_ns::ProcessMonitor::Instance().WatchedCount(), 1u);
  ::kill(first, SIGTERM);
  // SIGTERM counts as an orderly end although the code is not zero: 128 + 15 = 143.
  EXPECT_TRUE(logs.WaitFor("Shutdown:FILL Exch:KX Pid:" + std::to_string(first) + " Exit:143"));
  ::kill(second, SIGKILL);
  kx_test::WaitChild(first);
  kx_test::WaitChild(second);
}

TEST_F(ServerMessagingTest, ATimeOutRunsItsIntervalAndCancelOnlyMarksIt) {
  kx_server_ns::Timeout timeout(*messaging.session, 50);
  EXPECT_FALSE(timeout.IsRunning());
  timeout.Cancel();  // not running: nothing changes
  EXPECT_FALSE(timeout.IsRunning());
  EXPECT_EQ(timeout.Arm(), 1);
  EXPECT_TRUE(timeout.IsRunning());
  EXPECT_TRUE(WaitUntil([&] { return !timeout.IsRunning(); }));  // expired on the loop
  timeout.Arm();
  // The check follows without a wait, so Cancel() itself must end the running state before it
  // returns.
  timeout.Cancel();
  EXPECT_FALSE(timeout.IsRunning());
  timeout.Close();
}

TEST_F(MonitorTest, AHundredChildrenAreWatchedInOneWait) {
  std::vector<pid_t> children;
  for (int i = 0; i < 100; ++i) {
    const pid_t child = kx_test::SpawnProgram({"/bin/sleep", "600"});
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  Announce(children);
  // Read straight after Announce(), so AddProcesses() must have registered all hundred entries by
  // the time it returns.
  EXPECT_EQ(kx_server_ns::ProcessMonitor::Instance().WatchedCount(), 100u);
  // All are killed before the first log line is awaited, so the monitor has to cope with many ends
  // close together.
  for (pid_t child : children) ::kill(child, SIGKILL);
  for (pid_t child : children)
    EXPECT_TRUE(logs.WaitFor("Crash:ORDER Exch:KX Pid:" + std::to_string(child) + " Exit:137"));
  // Polled because an entry may still be counted when its crash line is already in the log.
  EXPECT_TRUE(
      WaitUntil([] { return kx_server_ns::ProcessMonitor::Instance().WatchedCount() == 0; }));
  for (pid_t child : children) kx_test::WaitChild(child);
}

TEST(ProcessEndTest, ExitCodesAndSignalsCountAsShutdownOrCrash) {
  using kx_platform_ns::ProcessExit;
  // The exit values take three forms: {true, false, n} for an exit code, {true, true, s} for a
  // signal, reported as 128 + s, and {false, false, 0} for an unknown end, reported as -1. Only
  // SIGTERM, SIGINT and exit code 0 are expected as shutdowns among the known ends.
  struct Case {
    ProcessExit exit;
    // Decides the outcome only for an unknown end: SIGSEGV after status 8 is still a crash, while
    // an unknown end after 8 is a shutdown.
    int32_t lastStatus;
    int kind;
    int code;
  } cases[] = {
      {{true, false, 0}, 6, kx_server_ns::kProcessShutdown, 0},
      {{true, false, 1}, 6, kx_server_ns::kProcessCrash, 1},
      {{true, true, SIGTERM}, 6, kx_server_ns::kProcessShutdown, 143},
      {{true, true, SIGINT}, 6, kx_server_ns::kProcessShutdown, 130},
      {{true, true, SIGKILL}, 6, kx_server_ns::kProcessCrash, 137},
      {{true, true, SIGSEGV}, 8, kx_server_ns::kProcessCrash, 139},
      {{false, false, 0}, 8, kx_server_ns::kProcessShutdown, -1},
      {{false, false, 0}, 10, kx_server_ns::kProcessShutdown, -1},
      {{false, false, 0}, 6, kx_server_ns::kProcessCrash, -1},
  };
  for (const Case& c : cases) {
    const auto end = kx_server_ns::ClassifyProcessEnd(c.exit, c.lastStatus);
    EXPECT_EQ(end.kind, c.kind) << c.exit.code << " " << c.lastStatus;
    EXPECT_EQ(end.exitCode, c.code) << c.exit.code << " " << c.lastStatus;
  }
}

}  // namespace
