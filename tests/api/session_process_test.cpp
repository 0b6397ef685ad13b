// The application API against the kxmd stand-in, with the messaging library started in the test
// process through QELmInit: a listener receives a registered object and raw bytes, replies to an
// inbox, survives a handler that throws, and runs its timer on the receive-loop thread; closing
// waits for onClose; listeners and inboxes receive what arrives before the loop runs; the
// session's errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "messaging/api/message_hook_registry.h"
#include "messaging/api/qelm_advisory_callback.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_opaque.h"
#include "messaging/api/qelm_session.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/pool/timing_collector.h"
#include "messaging/transport/sys/log_sink.h"
#include "messaging/transport/sys/statistics_engine_proxy.h"
#include "platform/thread_id.h"
#include "stream/class_registry.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/pool_counts.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_note.h"
#include "testsupport/wait_until.h"

namespace {

using kx_stream_ns::QELmException;
using kx_stream_ns::QELmOpaque;
using kx_stream_ns::QELmSession;
using kx_stream_ns::Streamable;
using kx_test::Note;
using kx_test::WaitUntil;

// A class that no registry of the receiving process knows.
class Unknown : public Note {
 public:
  KX_CLASS_IDENTITY(60002, "kxtest::Unknown")
};

// Message hooks: count the walks of each step; suppress the delivery of subjects with "SKIP".
std::atomic<int> g_makeWalks{0}, g_deliverWalks{0};
void CountingHook(int32_t* control, kx_stream_ns::MessageHookContext& context) {
  ++(context.operation == kx_stream_ns::MessageHookContext::kMakeObject ? g_makeWalks
                                                                        : g_deliverWalks);
  if (context.operation == kx_stream_ns::MessageHookContext::kDeliver &&
      context.subject.find("SKIP") != std::string::npos && context.object != nullptr) {
    *control = kx_stream_ns::hook_control::kSkipStep;
  }
}

// Records what reaches it as "Note:<text>" or "Opaque:<bytes>", replies "pong" when asked to,
// throws on the text "throw", and records the thread of each timer expiry.
class Recorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender* reply,
              Streamable* object, const kx_stream_ns::QELmInbox&) override {
    if (auto* note = dynamic_cast<Note*>(object); note && note->text == "throw")
      throw std::runtime_error("listener failed");
    const std::string seen = kx_test::SeenAndAnswered(object, reply);
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(seen);
  }
  void onTimer(QELmSession&, kx_stream_ns::QELmTimerHandle&) override {
    m_timerThread = kx_platform_ns::CurrentThreadId();
    ++m_timers;
  }
  void onClose() override {
    ++m_closes;
    NonSelfDeletingQELmCallback::onClose();
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  std::atomic<uint32_t> m_timerThread{0};
  std::atomic<int> m_timers{0}, m_closes{0};

 private:
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

// Records the advisories and the thread they ran on.
class AdvisoryRecorder : public CoreMessaging::AdvisoryHandler {
 public:
  using AdvisoryHandler::AdvisoryHandler;
  void OnAdvisory(QELmSession&, int32_t code, std::string text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(std::to_string(code) + " " + text);
    m_thread = kx_platform_ns::CurrentThreadId();
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  std::atomic<uint32_t> m_thread{0};

 private:
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(std::vector<std::string> daemonArgs = {}) : daemon(std::move(daemonArgs)) {}
  void SetUp() override {
    log = std::make_shared<kx_log_test::CaptureStream>();
    kx_log::GetDefaultLogger().Start(log, "TEST", "ENV");
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
    kxm::KXMStartParams params;
    ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  }
  // The environment of a child process on this test's daemon, with `settings` added.
  std::vector<std::string> ChildEnvironment(std::vector<std::string> settings) const {
    settings.insert(settings.end(),
                    {daemon.PortEnvironment(), "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests",
                     "KXMAPI_LOG_TYPE=STDERR"});
    return settings;
  }
  // Runs one test of this program in a child process on this test's daemon, with `flag` set.
  ::testing::AssertionResult ChildPasses(const std::string& test, const std::string& flag) {
    kx_test::TempDir dir;
    const kx_test::ChildEnd end =
        kx_test::RunSelf(test, ChildEnvironment({flag + "=1"}), dir.File("stderr"));
    if (end.m_finished && end.m_exitCode == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << kx_test::ReadText(dir.File("stderr"));
  }
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return log->Output().find(text) != std::string::npos; });
  }
  std::shared_ptr<kx_log_test::CaptureStream> log;
  kx_test::KxmdStandIn daemon;
  kx_stream_ns::detail::QELmFiniHelper library;
};

TEST_F(SessionTest, AFailedListenerLeavesTheEarlierSubscriptionOfItsCallbackWorking) {
  QELmSession session("", "10400", "ignored", 0);
  Recorder listener;
  ASSERT_NE(session.CreateListener("KXTEST.API.KEEP", listener).Entry(), nullptr);
  auto sender = session.CreateSender("KXTEST.API.KEEP");
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  Note before("before");
  sender.Send(before);
  ASSERT_TRUE(WaitUntil([&] { return listener.Seen().size() == 1; }));

  // A held daemon never answers, so the second subscription of the same callback fails.
  ASSERT_TRUE(daemon.Hold());
  EXPECT_THROW(session.CreateListener("KXTEST.API.LOST", listener), QELmException);
  daemon.Resume();

  EXPECT_NE(listener.Receiver(), nullptr);
  Note after("after");
  sender.Send(after);
  EXPECT_TRUE(WaitUntil([&] { return listener.Seen().size() == 2; }));
  EXPECT_EQ(listener.Seen(), (std::vector<std::string>{"Note:before", "Note:after"}));

  EXPECT_TRUE(listener.CloseAndWait(true));
  session.Stop();
  loop.join();
}

// Each delivery with a reply subject reads the listener's session while another thread closes
// the listener (the sanitizer build reports a race on the session's receiver otherwise).
TEST_F(SessionTest, AListenerClosedOnAnotherThreadDuringDeliveriesWithRepliesClosesCleanly) {
  QELmSession session("", "10400", "", 0);
  Recorder listener, inbox;
  (void)session.CreateListener("KXTEST.API.CLOSING", listener);
  const auto inboxHandle = session.CreateInbox(inbox);
  auto sender = session.CreateSender("KXTEST.API.CLOSING");
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));

  std::atomic<bool> stop{false};
  std::thread sending([&] {
    Note note("ask");
    while (!stop.load()) {
      try {
        sender.SendWithReply(inboxHandle.GetSubject(), note);
      } catch (const kx_stream_ns::QELmException&) {
        // The flood can outrun a loaded receiver: a send that finds no free buffer within its
        // wait is refused, and the flood goes on.
      }
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return inbox.Seen().size() >= 20; }));
  EXPECT_TRUE(listener.CloseAndWait(true));
  stop = true;
  sending.join();
  EXPECT_EQ(listener.m_closes.load(), 1);
  EXPECT_TRUE(inbox.CloseAndWait(true));
  session.Stop();
  loop.join();
}

TEST_F(SessionTest, ListenerGetsObjectsAndRawBytesRepliesToAnInboxAndRunsItsTimerOnTheLoop) {
  QELmSession session("", "10400", "ignored", 0);
  EXPECT_EQ(session.GetService(), 10400);
  Recorder listener, inbox;
  const auto handle = session.CreateListener("KXTEST.API.A", listener);
  ASSERT_NE(handle.Entry(), nullptr);
  const auto inboxHandle = session.CreateInbox(inbox);
  ASSERT_TRUE(inboxHandle.GetSubject().IsSet());
  auto sender = session.CreateSender("KXTEST.API.A");

  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  const uint32_t loopThread = session.GetReceiver()->ReceiveLoopThreadId();

  Note first("one"), failing("throw"), last("two");
  QELmOpaque raw(std::string("ab\0c", 4));
  sender.Send(first);
  sender.Send(raw);
  sender.Send(failing);  // logged by the wrapper; the loop goes on
  Unknown unknown;
  sender.Send(unknown);  // cannot be decoded here: logged, not delivered
  sender.SendWithReply(inboxHandle.GetSubject(), last);
  ASSERT_TRUE(WaitUntil([&] { return listener.Seen().size() == 3 && inbox.Seen().size() == 1; }));
  EXPECT_EQ(listener.Seen(), (std::vector<std::string>{"Note:one", std::string("Opaque:ab\0c", 11),
                                                       "Note:two +reply"}));
  EXPECT_EQ(inbox.Seen(), (std::vector<std::string>{"Opaque:pong"}));
  EXPECT_TRUE(Logged("std::exception, QELmCallback::onData: listener failed"));
  EXPECT_TRUE(Logged("QELMessaging, line: 834 "));

  listener.CreateTimer(session, 5, false, true);
  ASSERT_TRUE(WaitUntil([&] { return listener.m_timers.load() == 1; }));
  EXPECT_EQ(listener.m_timerThread.load(), loopThread);

  // Closing from this thread waits for onClose on the loop's thread.
  EXPECT_TRUE(listener.CloseAndWait(true));
  EXPECT_EQ(listener.m_closes.load(), 1);
  EXPECT_EQ(listener.OpenSubscriptions(), 0);
  EXPECT_TRUE(inbox.CloseAndWait(true));

  session.Stop();
  loop.join();
  EXPECT_FALSE(session.IsInitialized());
  EXPECT_FALSE(session.HoldsLibrary());
}

// Answers every request that asks for a reply with "pong", through the sender it is given, and
// counts the requests it saw and the replies it could not send.
class Responder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender* reply,
              Streamable*, const kx_stream_ns::QELmInbox&) override {
    ++requests;
    if (reply == nullptr) return;
    QELmOpaque pong(std::string("pong"));
    try {
      reply->Send(pong);
    } catch (const QELmException&) {
      ++refusedReplies;
      throw;
    }
  }
  std::atomic<int> requests{0}, refusedReplies{0};
};

class ReplyCounter : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender*,
              Streamable*, const kx_stream_ns::QELmInbox&) override {
    ++replies;
  }
  std::atomic<int> replies{0};
};

// One request on a fresh inbox; the inbox closed afterwards. Empty when the reply came, else
// which side missed it, so that a lost request and a lost reply read apart.
std::string AskOnFreshInboxFailure(QELmSession& session, kx_stream_ns::QELmSender& toResponder,
                                   const Responder* responder = nullptr) {
  ReplyCounter answer;
  const int requestsBefore = responder ? responder->requests.load() : 0;
  const int refusedBefore = responder ? responder->refusedReplies.load() : 0;
  std::string failure;
  try {
    const auto inbox = session.CreateInbox(answer);
    Note ask("ask");
    toResponder.SendWithReply(inbox.GetSubject(), ask);
    if (!WaitUntil([&] { return answer.replies.load() == 1; })) {
      if (responder == nullptr)
        failure = "no reply";
      else if (responder->requests.load() == requestsBefore)
        failure = "request not received by the responder";
      else if (responder->refusedReplies.load() != refusedBefore)
        failure = "reply refused by the responder's send";
      else
        failure = "reply not received";
    }
  } catch (const QELmException& e) {
    failure = e.GetMessage();
  }
  if (!answer.CloseAndWait(true) && failure.empty()) failure = "inbox not closed";
  return failure;
}

bool AskOnFreshInbox(QELmSession& session, kx_stream_ns::QELmSender& toResponder) {
  return AskOnFreshInboxFailure(session, toResponder).empty();
}

// A responder session and a client session with a sender to it, each on its receive loop.
struct AskWorld {
  explicit AskWorld(const std::string& subject = "KXTEST.API.ASK") {
    server.CreateListener(subject, responder);
    toResponder = client.CreateSender(subject);
    serverLoop = std::thread([this] { QELmSession::Run(&server); });
    clientLoop = std::thread([this] { QELmSession::Run(&client); });
  }
  ~AskWorld() {
    server.Stop();
    client.Stop();
    serverLoop.join();
    clientLoop.join();
  }
  bool Running() {
    return WaitUntil([&] {
      return server.GetReceiver()->ReceiveLoopThreadId() != 0 &&
             client.GetReceiver()->ReceiveLoopThreadId() != 0;
    });
  }
  QELmSession server{"", "10400", "", 0}, client{"", "10400", "", 0};
  Responder responder;
  kx_stream_ns::QELmSender toResponder;
  std::thread serverLoop, clientLoop;
};

// The free stack entries and free buffers of the daemon's pool, read through a mapping of its
// own.
struct FreeCounts {
  explicit FreeCounts(const std::string& poolName)
      : opened(kx_smq_ns::MMSharedPool::OpenPool(poolName, false)) {}
  uint32_t Entries() const { return kx_smq_ns::lists::Count(opened.pool->Bank0().FreeEntryList()); }
  uint32_t Buffers() const {
    return kx_smq_ns::lists::Count(opened.pool->Bank0().FreeBufferList());
  }
  kx_smq_ns::OpenedPool opened;
};

// A responder answers each request through the reply sender it is given: what those senders'
// publishers hold in the pool comes back, and the host's other processes keep their messaging.
TEST_F(SessionTest, RequestsOnFreshInboxesGiveTheirPoolRecordsBackWhileTheResponderRuns) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  const auto freeEntries = [&] { return counts.Entries(); };
  const auto freeBuffers = [&] { return counts.Buffers(); };
  AskWorld world;
  ASSERT_TRUE(world.Running());
  QELmSession& client = world.client;
  kx_stream_ns::QELmSender& toResponder = world.toResponder;
  // The first round makes what every later one reuses.
  ASSERT_TRUE(AskOnFreshInbox(client, toResponder));
  const uint32_t entries = freeEntries(), buffers = freeBuffers();
  // Past the 8,000 or so idle reply publishers that used to exhaust the stand-in's pool. The
  // slower sanitizer builds stop earlier: a buffer kept per round would still take the counts
  // below far more than the slack allowed for below.
  constexpr int kRounds = kx_test::kSanitizerBuild ? 2000 : 20000;
  int failed = 0, round = 0;
  for (; round < kRounds && failed == 0; ++round)
    failed += AskOnFreshInbox(client, toResponder) ? 0 : 1;
  EXPECT_EQ(failed, 0) << "at round " << round << ": " << freeEntries() << " free entries, "
                       << freeBuffers() << " free buffers";
  // Back where they were, but for what the record allocators of the daemon and of this process
  // keep for reuse: a few buffers' worth each, taken from the pool once.
  const uint32_t entrySlack = entries / 20, bufferSlack = 64;
  EXPECT_TRUE(WaitUntil([&] {
    return freeEntries() + entrySlack >= entries && freeBuffers() + bufferSlack >= buffers;
  })) << freeEntries()
      << " free entries of " << entries << ", " << freeBuffers() << " free buffers of " << buffers;
  // A client that comes now gets its inbox and its answer.
  {
    QELmSession late("", "10400", "", 0);
    auto lateSender = late.CreateSender("KXTEST.API.ASK");
    std::thread lateLoop([&] { QELmSession::Run(&late); });
    EXPECT_TRUE(WaitUntil([&] { return late.GetReceiver()->ReceiveLoopThreadId() != 0; }));
    EXPECT_TRUE(AskOnFreshInbox(late, lateSender));
    late.Stop();
    lateLoop.join();
  }
  EXPECT_TRUE(world.responder.CloseAndWait(true));
}

// Closing an inbox while the pool has no buffer left still withdraws its subscription: the
// stop needs no record taken at that moment, and what the inbox held comes back, so that inbox
// after inbox closed that way leaves the pool as the first one did.
TEST_F(SessionTest, InboxesClosedWhileThePoolIsExhaustedGiveTheirRecordsBack) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  const auto freeEntries = [&] { return counts.Entries(); };
  const auto freeBuffers = [&] { return counts.Buffers(); };
  QELmSession session("", "10400", "", 0);
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  const auto kxmPool = kxm::ipc::cPoolManager::Instance()->GetPool();
  const auto& pool = kxmPool->Pool();
  uint32_t entries = 0, buffers = 0;
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ReplyCounter answer;
    (void)session.CreateInbox(answer);
    // No buffer left, and no free record of any request type.
    std::vector<kx_smq_ns::sIPCMessagePtr> taken;
    for (kx_smq_ns::sIPCMessagePtr block; kxm::message::StampMessageBlock(pool, block);)
      taken.push_back(std::move(block));
    for (const auto& info : kx_smq_ns::kGlobalRequestTypes) {
      kx_smq_ns::RequestAllocator* allocator = kxmPool->Allocator(info.type);
      for (kx_smq_ns::sIPCMessagePtr record; allocator && allocator->Take(record);)
        taken.push_back(std::move(record));
    }
    ASSERT_EQ(freeBuffers(), 0u);
    EXPECT_TRUE(answer.CloseAndWait(true));
    EXPECT_EQ(answer.OpenSubscriptions(), 0);
    taken.clear();
    if (round == 0) {
      entries = freeEntries();
      buffers = freeBuffers();
    } else {
      // Back where the first round left them, but for what the record allocators of the daemon
      // and of this process take from the pool at their own moments to keep for reuse (a
      // buffer's worth of records at a time); the subscription itself is gone, checked above.
      const uint32_t entrySlack = entries / 20, bufferSlack = 4;
      EXPECT_TRUE(WaitUntil([&] {
        return freeEntries() + entrySlack >= entries && freeBuffers() + bufferSlack >= buffers;
      })) << freeEntries()
          << " free entries of " << entries << ", " << freeBuffers() << " free buffers of "
          << buffers;
    }
  }
  session.Stop();
  loop.join();
}

// A quarter of the stand-in's pool, so that what runs it low takes a quarter of the rounds.
class SmallPoolSessionTest : public SessionTest {
 protected:
  SmallPoolSessionTest() : SessionTest({"--buffers=2048", "--extra-entries=2048"}) {}
};

// A server that sends once on each of many subjects (one per request it answers, say) leaves an
// idle publisher per subject, kept for reuse: they give their pool records back once the pool
// runs low, and the host's messaging goes on. The rounds go on until they have taken three
// quarters of the pool's stack entries or buffers, and then as many again: more than the pool
// holds unless the idle publishers give way.
TEST_F(SmallPoolSessionTest, IdlePublishersGiveWayWhenThePoolRunsLow) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  AskWorld world;
  ASSERT_TRUE(world.Running());
  QELmSession& client = world.client;
  kx_stream_ns::QELmSender& toResponder = world.toResponder;
  const auto& bank0 = counts.opened.pool->Bank0();
  const auto low = [&] {
    return counts.Entries() * 4 < bank0.StackEntryCount().Acquire() ||
           counts.Buffers() * 4 < bank0.BufferCount().Acquire();
  };
  constexpr int kMostRounds = 20000;  // ends a run whose pool never runs low
  int sent = 0, lowAt = 0;
  try {
    for (; sent < kMostRounds && (lowAt == 0 || sent < 2 * lowAt); ++sent) {
      auto once = client.CreateSender("KXTEST.API.ONCE." + std::to_string(sent));
      Note note("once");
      once.Send(note);
      if (!AskOnFreshInbox(client, toResponder)) break;
      if (lowAt == 0 && low()) lowAt = sent + 1;
    }
  } catch (const QELmException& e) {
    ADD_FAILURE() << e.GetMessage();
  }
  EXPECT_NE(lowAt, 0) << "the pool never ran low in " << sent << " rounds";
  EXPECT_EQ(sent, 2 * lowAt) << "round " << sent << " failed";
  EXPECT_TRUE(world.responder.CloseAndWait(true));
}

// Records the subscription subject each handle names, and keeps the first handle's subject
// through GetSubscriptionSubject.
class SubjectKeeper : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender*,
              Streamable*, const kx_stream_ns::QELmInbox& handle) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_names.emplace_back(handle.Subject()->Name());
    if (!m_kept.IsSet()) m_kept = kx_stream_ns::GetSubscriptionSubject(handle);
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_names;
  }
  std::string KeptName() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_kept.IsSet() ? m_kept.Get()->Name() : "";
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_names;
  kx_stream_ns::QELmSubject m_kept;
};

// The handle's subject is refilled for each message, and a share the application keeps is not
// overwritten by later messages.
TEST_F(SessionTest, EachHandleNamesItsSubscriptionAndAKeptSubjectStaysAsItWas) {
  QELmSession session("", "10400", "", 0);
  SubjectKeeper listener;
  session.CreateListener("KXTEST.API.ONE", listener);
  session.CreateListener("KXTEST.API.TWO", listener);
  auto one = session.CreateSender("KXTEST.API.ONE");
  auto two = session.CreateSender("KXTEST.API.TWO");
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  Note note("n");
  for (auto* sender : {&one, &two, &one, &two}) {
    const size_t before = listener.Names().size();
    sender->Send(note);  // one at a time: the two subjects are published on separate paths
    ASSERT_TRUE(WaitUntil([&] { return listener.Names().size() == before + 1; }));
  }
  EXPECT_EQ(listener.Names(), (std::vector<std::string>{"KXTEST.API.ONE", "KXTEST.API.TWO",
                                                        "KXTEST.API.ONE", "KXTEST.API.TWO"}));
  EXPECT_EQ(listener.KeptName(), "KXTEST.API.ONE");
  EXPECT_FALSE(kx_stream_ns::GetSubscriptionSubject(kx_stream_ns::QELmInbox()).IsSet());
  EXPECT_TRUE(listener.CloseAndWait(true));
  session.Stop();
  loop.join();
}

// Holds its first delivery in the handler until let go, and records for each delivery the name
// of its handle's subject before and after any hold.
class HoldingListener : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender*,
              Streamable*, const kx_stream_ns::QELmInbox& handle) override {
    const std::string before = handle.Subject()->Name();
    if (!held.exchange(true)) {
      holding = true;
      (void)WaitUntil([&] { return release.load(); });
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(before + "=" + handle.Subject()->Name());
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  std::atomic<bool> held{false}, holding{false}, release{false};

 private:
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

// A listener closed on one session and opened on another while a delivery of the first is still
// in its handler: two loops deliver to it at once, each handle keeps its own subscription's
// subject.
TEST_F(SessionTest, AListenerMovedToAnotherSessionMidDeliveryKeepsEachHandlesSubject) {
  QELmSession first("", "10400", "", 0), second("", "10400", "", 0);
  HoldingListener listener;
  first.CreateListener("KXTEST.API.FIRST", listener);
  auto toFirst = first.CreateSender("KXTEST.API.FIRST");
  std::thread firstLoop([&] { QELmSession::Run(&first); });
  std::thread secondLoop([&] { QELmSession::Run(&second); });
  ASSERT_TRUE(WaitUntil([&] {
    return first.GetReceiver()->ReceiveLoopThreadId() != 0 &&
           second.GetReceiver()->ReceiveLoopThreadId() != 0;
  }));
  Note note("n");
  toFirst.Send(note);
  ASSERT_TRUE(WaitUntil([&] { return listener.holding.load(); }));
  listener.Close();
  second.CreateListener("KXTEST.API.SECOND", listener);
  auto toSecond = second.CreateSender("KXTEST.API.SECOND");
  for (size_t n = 1; n <= 2; ++n) {
    toSecond.Send(note);
    ASSERT_TRUE(WaitUntil([&] { return listener.Seen().size() == n; }));
  }
  listener.release = true;
  ASSERT_TRUE(WaitUntil([&] { return listener.Seen().size() == 3; }));
  EXPECT_EQ(listener.Seen(), (std::vector<std::string>{"KXTEST.API.SECOND=KXTEST.API.SECOND",
                                                       "KXTEST.API.SECOND=KXTEST.API.SECOND",
                                                       "KXTEST.API.FIRST=KXTEST.API.FIRST"}));
  EXPECT_TRUE(listener.CloseAndWait(true));
  first.Stop();
  second.Stop();
  firstLoop.join();
  secondLoop.join();
}

// A listener or inbox receives from the moment it is made: what comes before the session's loop
// runs, or while its thread is starting, waits for the loop instead of being dropped.
TEST_F(SessionTest, ListenersAndInboxesReceiveWhatArrivesBeforeTheLoopRuns) {
  {
    QELmSession session("", "10400", "", 0);
    Recorder listener;
    session.CreateListener("KXTEST.API.EARLY", listener);
    auto sender = session.CreateSender("KXTEST.API.EARLY");
    Note note("before");
    sender.Send(note);
    std::thread loop([&] { QELmSession::Run(&session); });
    EXPECT_TRUE(WaitUntil([&] { return !listener.Seen().empty(); }));
    EXPECT_EQ(listener.Seen(), (std::vector<std::string>{"Note:before"}));
    EXPECT_TRUE(listener.CloseAndWait(true));
    session.Stop();
    loop.join();
  }
  // A client that makes its inbox and asks at once, its loop started just before or just after
  // the request: the first reply comes in every round (it was lost in half the rounds).
  QELmSession server("", "10400", "", 0);
  Responder responder;
  server.CreateListener("KXTEST.API.ASK", responder);
  std::thread serverLoop([&] { QELmSession::Run(&server); });
  constexpr int kRounds = 12;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool startFirst = round % 2 == 0;
    QELmSession client("", "10400", "", 0);
    ReplyCounter answer;
    const auto inbox = client.CreateInbox(answer);
    auto toResponder = client.CreateSender("KXTEST.API.ASK");
    Note ask("ask");
    std::thread loop;
    if (startFirst) loop = std::thread([&] { QELmSession::Run(&client); });
    toResponder.SendWithReply(inbox.GetSubject(), ask);
    if (!startFirst) loop = std::thread([&] { QELmSession::Run(&client); });
    EXPECT_TRUE(WaitUntil([&] { return answer.replies.load() == 1; }))
        << "round " << round << (startFirst ? ", loop started first" : ", request sent first");
    EXPECT_TRUE(answer.CloseAndWait(true));
    client.Stop();
    loop.join();
    if (HasFailure()) break;
  }
  EXPECT_TRUE(responder.CloseAndWait(true));
  server.Stop();
  serverLoop.join();
}

// The library's log lines of one message id, counted (a sink set by the tests that read them).
std::atomic<int> g_stallRecoveries{0}, g_slowConsumers{0};
void CountStallLines(kxm::sys::LogTarget, int, uint32_t id, const char*) {
  if (id == 10118538) ++g_stallRecoveries;  // "Stalled queue: 0x%x was reconnected"
  if (id == 10118822) ++g_slowConsumers;    // "Detected slow consumer in PID %d QID 0x%x ..."
}
struct StallLineCount {
  StallLineCount() {
    g_stallRecoveries = 0;
    g_slowConsumers = 0;
    kxm::sys::SetLogSink(&CountStallLines);
  }
  ~StallLineCount() { kxm::sys::SetLogSink(nullptr); }
};

// The asking side of the next test, in a process of its own started while a listener of the
// parent that never read holds what it was flooded with: it starts the library, and a request
// and reply pair of its own is answered in every round.
TEST(SessionChild, AskRoundsChild) {
  if (std::getenv("KX_API_ASK_CHILD") == nullptr) GTEST_SKIP() << "started by IdleListener test";
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  AskWorld world;
  ASSERT_TRUE(world.Running());
  AdvisoryRecorder clientNotices(world.client), serverNotices(world.server);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string failure =
        AskOnFreshInboxFailure(world.client, world.toResponder, &world.responder);
    EXPECT_EQ(failure, "") << "round " << round << "; notices to the asking session: "
                           << testing::PrintToString(clientNotices.Seen())
                           << ", to the responding session: "
                           << testing::PrintToString(serverNotices.Seen());
  }
  EXPECT_TRUE(world.responder.CloseAndWait(true));
}

// A listener whose loop has not run yet, flooded with twice the pool: its queue holds no more
// than the pool has left free and is then stalled, so the pool never runs dry, another process
// starts the library and is answered every time, and when the loop runs at last the listener's
// owner is told of the drop and what comes next is delivered.
TEST_F(SessionTest, AnIdleListenerFloodedPastThePoolLeavesTheHostsMessagingWorking) {
  StallLineCount lines;
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  const uint32_t buffers = counts.opened.pool->Bank0().BufferCount().Acquire();
  QELmSession idle("", "10400", "", 0), flooder("", "10400", "", 0);
  AdvisoryRecorder advisories(idle);
  Recorder listener;
  idle.CreateListener("KXTEST.API.IDLE", listener);
  auto sender = flooder.CreateSender("KXTEST.API.IDLE");
  std::atomic<bool> sampling{true};
  std::atomic<uint32_t> leastFree{counts.Buffers()};
  std::thread sampler([&] {
    while (sampling) {
      leastFree = std::min(leastFree.load(), counts.Buffers());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  uint32_t sent = 0;
  try {
    Note note("flood");
    for (; sent < 2 * buffers; ++sent) sender.Send(note);
  } catch (const QELmException& e) {
    ADD_FAILURE() << e.GetMessage() << " after " << sent << " messages";
  }
  EXPECT_EQ(idle.GetReceiver()->QueueState(), kx_smq_ns::kQueueStalled);
  EXPECT_LE(idle.GetReceiver()->WaitingCount(), buffers / 2 + 1);
  EXPECT_GE(g_slowConsumers.load(), 1);
  EXPECT_TRUE(ChildPasses("SessionChild.AskRoundsChild", "KX_API_ASK_CHILD"));
  sampling = false;
  sampler.join();
  EXPECT_GT(leastFree.load(), 0u);

  std::thread loop([&] { QELmSession::Run(&idle); });
  EXPECT_TRUE(WaitUntil([&] { return !advisories.Seen().empty(); }));
  EXPECT_EQ(advisories.Seen(), (std::vector<std::string>{"3 DataDropped"}));
  EXPECT_EQ(g_stallRecoveries.load(), 1);
  Note after("after");
  sender.Send(after);
  EXPECT_TRUE(WaitUntil([&] {
    const auto seen = listener.Seen();
    return !seen.empty() && seen.back() == "Note:after";
  }));
  EXPECT_TRUE(listener.CloseAndWait(true));
  idle.Stop();
  loop.join();
}

// Many idle listeners of one process, each flooded in turn until its queue is stalled: together
// they leave a quarter of the pool free but for a few messages each (every new queue used to take
// half of what was left, down to nothing), so another process is answered every time and a
// 20,000-byte message of another session still arrives.
TEST_F(SessionTest, ManyIdleListenersOfOneProcessFloodedInTurnLeaveThePoolsReserve) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  const uint32_t buffers = counts.opened.pool->Bank0().BufferCount().Acquire();
  constexpr uint32_t kQueues = 24, kMostAFloorHolds = 16;
  const uint32_t leastFree = buffers / 4 - kQueues * kMostAFloorHolds;
  std::vector<Recorder> listeners(kQueues);
  std::vector<std::unique_ptr<QELmSession>> idle;
  QELmSession flooder("", "10400", "", 0);
  Note note("flood");
  for (uint32_t i = 0; i < kQueues && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    idle.push_back(std::make_unique<QELmSession>("", "10400", "", 0));
    const std::string subject = "KXTEST.API.IDLE" + std::to_string(i);
    idle.back()->CreateListener(subject, listeners[i]);
    auto sender = flooder.CreateSender(subject);
    for (uint32_t sent = 0;
         sent < buffers && idle.back()->GetReceiver()->QueueState() != kx_smq_ns::kQueueStalled;
         ++sent)
      sender.Send(note);
    EXPECT_EQ(idle.back()->GetReceiver()->QueueState(), kx_smq_ns::kQueueStalled);
    EXPECT_GE(counts.Buffers(), leastFree) << "of " << buffers;
  }
  EXPECT_TRUE(ChildPasses("SessionChild.AskRoundsChild", "KX_API_ASK_CHILD")) << "daemon log:\n"
                                                                              << daemon.LogText();
  {
    QELmSession rx("", "10400", "", 0), tx("", "10400", "", 0);
    Recorder big;
    rx.CreateListener("KXTEST.API.BIG", big);
    auto toBig = tx.CreateSender("KXTEST.API.BIG");
    std::thread loop([&] { QELmSession::Run(&rx); });
    QELmOpaque blob(std::string(20000, 'x'));
    EXPECT_NO_THROW(toBig.Send(blob));
    EXPECT_TRUE(WaitUntil([&] { return big.Seen().size() == 1; }));
    EXPECT_TRUE(big.CloseAndWait(true));
    rx.Stop();
    loop.join();
  }
  for (uint32_t i = 0; i < idle.size(); ++i) {
    std::thread loop([&] { QELmSession::Run(idle[i].get()); });
    EXPECT_TRUE(listeners[i].CloseAndWait(true));
    idle[i]->Stop();
    loop.join();
  }
}

// True once child i of `count` has written its file "ready<i>" in `dir`.
bool ChildrenReady(const kx_test::TempDir& dir, int count) {
  return WaitUntil(
      [&] {
        for (int i = 0; i < count; ++i)
          if (!std::filesystem::exists(dir.File("ready" + std::to_string(i)))) return false;
        return true;
      },
      kx_test::kChildDeadline);
}

// Writes the stop file and expects each child to end cleanly, showing its "stderr<i>" if not.
void StopChildren(const kx_test::TempDir& dir, const std::string& stop,
                  const std::vector<pid_t>& children) {
  kx_test::WriteText(stop, "stop");
  for (size_t i = 0; i < children.size(); ++i) {
    const kx_test::ChildEnd end = kx_test::WaitChild(children[i]);
    EXPECT_TRUE(end.m_finished && end.m_exitCode == 0)
        << kx_test::DescribeEnd(end) << kx_test::ReadText(dir.File("stderr" + std::to_string(i)));
  }
}

// An idle listener in a process of its own for the next test: it listens on the subject that
// test floods, never runs its loop, and ends when the stop file appears.
TEST(SessionChild, IdleListenerChild) {
  const char* ready = std::getenv("KX_API_IDLE_READY");
  if (ready == nullptr) GTEST_SKIP() << "started by the idle processes test";
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "", 0);
  Recorder idle;
  session.CreateListener("KXTEST.API.SHARED", idle);
  kx_test::WriteText(ready, "ready");
  EXPECT_TRUE(WaitUntil([] { return std::filesystem::exists(std::getenv("KX_API_IDLE_STOP")); },
                        kx_test::kChildDeadline));
}

// Idle listeners of several processes on one flooded subject: every message takes a stack entry
// in each of their queues, so together they hold far more entries than buffers. They leave the
// pool's spare stack entries a reserve as they leave its buffers one: a new process starts the
// library and is answered every time (the entries ran out, and no process could start).
TEST_F(SessionTest, IdleListenersOfSeveralProcessesOnOneFloodedSubjectLeaveThePoolsEntries) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  const auto& bank0 = counts.opened.pool->Bank0();
  const uint32_t buffers = bank0.BufferCount().Acquire();
  const uint32_t entries = bank0.StackEntryCount().Acquire();
  constexpr int kProcesses = 4;
  constexpr uint32_t kMostAFloorHolds = 16;
  kx_test::TempDir dir;
  const std::string stop = dir.File("stop");
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string n = std::to_string(i);
    children.push_back(
        kx_test::SpawnSelf("SessionChild.IdleListenerChild",
                           ChildEnvironment({"KX_API_IDLE_READY=" + dir.File("ready" + n),
                                             "KX_API_IDLE_STOP=" + stop}),
                           dir.File("stderr" + n)));
  }
  EXPECT_TRUE(ChildrenReady(dir, kProcesses));
  if (!HasFailure()) {
    QELmSession flooder("", "10400", "", 0);
    auto sender = flooder.CreateSender("KXTEST.API.SHARED");
    Note note("flood");
    uint32_t sent = 0;
    try {
      for (; sent < 2 * buffers; ++sent) sender.Send(note);
    } catch (const QELmException& e) {
      ADD_FAILURE() << e.GetMessage() << " after " << sent << " messages";
    }
    EXPECT_GE(counts.Entries(), entries / 16 - kProcesses * kMostAFloorHolds) << "of " << entries;
    EXPECT_TRUE(ChildPasses("SessionChild.AskRoundsChild", "KX_API_ASK_CHILD")) << "daemon log:\n"
                                                                                << daemon.LogText();
  }
  StopChildren(dir, stop, children);
}

// A process for the next test that makes session after session, one idle listener each, until
// one is refused; it writes how many it made and the refusal, and its requester (made first)
// still gets a fresh inbox and its answer each time. It ends when the stop file appears.
TEST(SessionChild, SessionHogChild) {
  const char* ready = std::getenv("KX_API_HOG_READY");
  if (ready == nullptr) GTEST_SKIP() << "started by the queue share test";
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  AskWorld world("KXTEST.API.HOGASK");  // apart from the asking process's responder
  ASSERT_TRUE(world.Running());
  std::vector<std::unique_ptr<QELmSession>> sessions;
  std::vector<std::unique_ptr<Recorder>> listeners;
  std::string refusal;
  for (int n = 0; n < 256 && refusal.empty(); ++n) {
    try {
      sessions.push_back(std::make_unique<QELmSession>("", "10400", "", 0));
      listeners.push_back(std::make_unique<Recorder>());
      sessions.back()->CreateListener("KXTEST.API.HOG." + std::to_string(n), *listeners.back());
    } catch (const QELmException& e) {
      refusal = e.GetMessage();
    }
  }
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(AskOnFreshInboxFailure(world.client, world.toResponder), "") << "round " << round;
  kx_test::WriteText(ready, std::to_string(sessions.size()) + " " + refusal);
  EXPECT_TRUE(WaitUntil([] { return std::filesystem::exists(std::getenv("KX_API_HOG_STOP")); },
                        kx_test::kChildDeadline));
  for (auto& listener : listeners) (void)listener->CloseAndWait(false);
  EXPECT_TRUE(world.responder.CloseAndWait(true));
}

// One process that makes sessions without end holds at most its share of the pool's queue slots
// (it took nearly all 255, and then a new process could not start the library and inboxes could
// not be made): it is refused in that process alone, its own inboxes keep working, a new process
// starts and is answered, and this process still makes a session.
TEST_F(SessionTest, AProcessMakingSessionsWithoutEndHoldsOnlyItsShareOfThePoolsQueues) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  const uint32_t slots = counts.opened.pool->Bank0().QueueCount().Acquire();
  kx_test::TempDir dir;
  const pid_t hog = kx_test::SpawnSelf("SessionChild.SessionHogChild",
                                       ChildEnvironment({"KX_API_HOG_READY=" + dir.File("ready"),
                                                         "KX_API_HOG_STOP=" + dir.File("stop")}),
                                       dir.File("stderr"));
  // The file is written in place: it may be seen empty before the child's text reaches it.
  std::string made;
  EXPECT_TRUE(WaitUntil([&] { return !(made = kx_test::ReadText(dir.File("ready"))).empty(); },
                        kx_test::kChildDeadline));
  EXPECT_LE(std::atoi(made.c_str()), static_cast<int>(slots / 2)) << made;
  EXPECT_NE(made.find(' '), made.size() - 1) << "no refusal: " << made;
  EXPECT_TRUE(ChildPasses("SessionChild.AskRoundsChild", "KX_API_ASK_CHILD")) << "daemon log:\n"
                                                                              << daemon.LogText();
  {
    QELmSession own("", "10400", "", 0);
    Recorder listener;
    EXPECT_NO_THROW(own.CreateListener("KXTEST.API.OWN", listener));
    EXPECT_TRUE(listener.CloseAndWait(false));
  }
  kx_test::WriteText(dir.File("stop"), "stop");
  const kx_test::ChildEnd end = kx_test::WaitChild(hog);
  EXPECT_TRUE(end.m_finished && end.m_exitCode == 0)
      << kx_test::DescribeEnd(end) << kx_test::ReadText(dir.File("stderr"));
}

// Sends 20 messages of 20,000 bytes (five buffers each) from `tx` to a listener of `rx` that
// keeps up, each once the one before has arrived; empty when all were sent and received, else what
// failed. The sessions are made by the caller, before it holds its share of the pool's queues.
std::string SendLargeMessagesToItself(QELmSession& rx, QELmSession& tx) {
  const std::string subject = "KXTEST.API.BIGSELF." + std::to_string(getpid());
  Recorder big;
  rx.CreateListener(subject, big);
  std::thread loop([&] { QELmSession::Run(&rx); });
  auto toSelf = tx.CreateSender(subject);
  QELmOpaque blob(std::string(20000, 'b'));
  std::string failure;
  // A small message first, within any queue's floor: once it is taken the reader counts as one
  // that keeps up (a reader that has never taken is held like an idle one).
  Note start("start");
  toSelf.Send(start);
  if (!WaitUntil([&] { return big.Seen().size() == 1; })) failure = "first message not received";
  for (size_t i = 1; i <= 20 && failure.empty(); ++i) {
    try {
      toSelf.Send(blob);
    } catch (const std::exception& e) {
      failure = "send " + std::to_string(i) + ": " + e.what();
    }
    if (failure.empty() && !WaitUntil([&] { return big.Seen().size() == i + 1; }))
      failure = "message " + std::to_string(i) + " not received";
  }
  if (!big.CloseAndWait(true) && failure.empty()) failure = "listener not closed";
  rx.Stop();
  loop.join();
  return failure;
}

// A process of idle sessions for the next test: each session listens on a subject of its own and
// never runs its loop; once the send file appears the process sends large messages to itself, and
// it ends when the stop file appears.
TEST(SessionChild, IdleSessionsChild) {
  const char* ready = std::getenv("KX_API_SESSIONS_READY");
  if (ready == nullptr) GTEST_SKIP() << "started by the large-message flood test";
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  const int sessions = std::atoi(std::getenv("KX_API_SESSIONS"));
  QELmSession rx("", "10400", "", 0), tx("", "10400", "", 0);
  std::vector<std::unique_ptr<QELmSession>> idle;
  std::vector<Recorder> listeners(sessions);
  for (int j = 0; j < sessions; ++j) {
    idle.push_back(std::make_unique<QELmSession>("", "10400", "", 0));
    idle.back()->CreateListener(std::getenv("KX_API_SESSIONS_SUBJECT") + std::to_string(j),
                                listeners[j]);
  }
  kx_test::WriteText(ready, "ready");
  ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists(std::getenv("KX_API_SESSIONS_SEND")); },
                        kx_test::kChildDeadline));
  EXPECT_EQ(SendLargeMessagesToItself(rx, tx), "");
  EXPECT_TRUE(WaitUntil([] { return std::filesystem::exists(std::getenv("KX_API_SESSIONS_STOP")); },
                        kx_test::kChildDeadline));
}

// Idle sessions of several processes, each flooded with messages of 30,000 bytes (eight buffers
// each): what their queues hold is counted in buffers, so together they leave the pool at least a
// sixteenth free (they held a few messages each past their floor, which took the pool down to a
// handful of buffers). Every process's large sends keep working, and a new process starts the
// library and is answered.
TEST_F(SessionTest, IdleSessionsOfSeveralProcessesFloodedWithLargeMessagesLeaveThePoolsReserve) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  const uint32_t buffers = counts.opened.pool->Bank0().BufferCount().Acquire();
  // Each process holds its sessions within its share of the pool's queue slots (the share leaves
  // room for other processes' starts): four of 22 idle sessions besides their library's queues.
  constexpr int kProcesses = 4, kSessions = 22;
  kx_test::TempDir dir;
  std::vector<pid_t> children;
  const auto subject = [](int child) { return "KXTEST.API.BIG." + std::to_string(child) + "."; };
  QELmSession rx("", "10400", "", 0), tx("", "10400", "", 0);
  for (int i = 0; i < kProcesses; ++i) {
    const std::string n = std::to_string(i);
    children.push_back(
        kx_test::SpawnSelf("SessionChild.IdleSessionsChild",
                           ChildEnvironment({"KX_API_SESSIONS_READY=" + dir.File("ready" + n),
                                             "KX_API_SESSIONS=" + std::to_string(kSessions),
                                             "KX_API_SESSIONS_SUBJECT=" + subject(i),
                                             "KX_API_SESSIONS_SEND=" + dir.File("send"),
                                             "KX_API_SESSIONS_STOP=" + dir.File("stop")}),
                           dir.File("stderr" + n)));
  }
  EXPECT_TRUE(ChildrenReady(dir, kProcesses));
  std::atomic<bool> sampling{true};
  std::atomic<uint32_t> leastFree{counts.Buffers()};
  std::thread sampler([&] {
    while (sampling) {
      leastFree = std::min(leastFree.load(), counts.Buffers());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  if (!HasFailure()) {
    QELmSession flooder("", "10400", "", 0);
    QELmOpaque large(std::string(30000, 'f'));
    for (int i = 0; i < kProcesses; ++i) {
      for (int j = 0; j < kSessions; ++j) {
        auto sender = flooder.CreateSender(subject(i) + std::to_string(j));
        try {
          for (int sent = 0; sent < 24; ++sent) sender.Send(large);
        } catch (...) {
          // The flooder's own large sends may fail while the pool is short; what counts is below.
        }
      }
    }
  }
  sampling = false;
  sampler.join();
  EXPECT_GE(leastFree.load(), buffers / 16) << "of " << buffers;
  EXPECT_EQ(SendLargeMessagesToItself(rx, tx), "");
  kx_test::WriteText(dir.File("send"), "send");
  EXPECT_TRUE(ChildPasses("SessionChild.AskRoundsChild", "KX_API_ASK_CHILD"));
  StopChildren(dir, dir.File("stop"), children);
}

// One round of a consumer falling behind its queue of 200: its first delivery is held while
// `send` sends past that, which stalls the queue, and is then released; returns once the
// library has logged the recovery of stall number `round`.
void FallBehind(HoldingListener& listener, QELmSession& session, const std::function<void()>& send,
                int round) {
  listener.held = false;  // the round's first delivery is held
  listener.holding = false;
  listener.release = false;
  send();
  ASSERT_TRUE(WaitUntil([&] { return listener.holding.load(); }));
  for (int i = 0; i < 300; ++i) send();
  EXPECT_EQ(session.GetReceiver()->QueueState(), kx_smq_ns::kQueueStalled);
  listener.release = true;
  ASSERT_TRUE(WaitUntil([&] { return g_stallRecoveries.load() == round; }));
}

class StatsSessionTest : public SessionTest {
 protected:
  StatsSessionTest() : SessionTest({"--stats-interval-ms=100"}) {}
};

// One process that keeps every statistics block it announces, 20,000 pairs of type and key: it
// holds at most the library's bound of blocks, one per pair and the same one again for a pair
// asked twice, so the pool's buffers and entries stay free and a new process starts and is
// answered (the blocks took every free buffer and entry for as long as the process lived, and a
// new process could not start its library).
TEST_F(StatsSessionTest, AProcessKeepingTheStatisticsBlocksItAnnouncesHoldsAtMostItsBound) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  kxm::stats::cStatisticsEngineProxy* proxy = kxm::stats::cStatisticsEngineProxy::Instance();
  const uint32_t entries = counts.Entries(), buffers = counts.Buffers();
  constexpr size_t kBound = kxm::stats::cStatisticsEngineProxy::kBlocksPerProcess;
  std::vector<kx_smq_ns::sIPCMessagePtr> kept;
  for (int key = 1; key <= 20000; ++key) {
    kx_smq_ns::sIPCMessagePtr block;
    if (proxy->SendStatsBlock(static_cast<uint16_t>(key), 4, block))
      kept.push_back(std::move(block));
  }
  EXPECT_EQ(kept.size(), kBound);
  EXPECT_EQ(proxy->BlocksKept(), kBound);
  // Each block is a 264-byte record, with a stack entry for each of its uses (the caller's, the
  // library's, the daemon's and the announcement's while it is read).
  const uint32_t blockBuffers =
      static_cast<uint32_t>(kBound * 264 / counts.opened.pool->DataSize());
  EXPECT_GE(counts.Buffers() + blockBuffers + 8, buffers) << "of " << buffers;
  EXPECT_GE(counts.Entries() + 4 * kBound + 64, entries) << "of " << entries;
  EXPECT_TRUE(ChildPasses("SessionChild.AskRoundsChild", "KX_API_ASK_CHILD"));
  kx_smq_ns::sIPCMessagePtr again;
  ASSERT_TRUE(proxy->SendStatsBlock(1, 4, again));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kx_smq_ns::RecordPayload(again), kx_smq_ns::RecordPayload(kept.front()));
}

// A program that announces statistics blocks on "StatsQueue" itself, past the library's bound:
// the stats-block message and the block cut from the statistics allocators, the program's own use
// of the block let go once the daemon has the announcement.
class DirectAnnouncer {
 public:
  explicit DirectAnnouncer(kxm::stats::cStatisticsEngineProxy& proxy)
      : m_messages(proxy.Allocator(0)), m_blocks(proxy.Allocator(1)) {
    kx_smq_ns::QueueKey key;
    key.m_name = kxm::ipc::StatsQueueName();
    m_opened = m_writer.Open(m_messages.Pool(), key);
  }
  bool Opened() const { return m_opened; }
  // Announces a block of type 4 under `pid`; false when the pool or the queue refused it.
  bool Announce(uint32_t pid, uint16_t key) {
    kx_smq_ns::sIPCMessagePtr message, block, second;
    if (!m_messages.TakeOrCarve(message, 0)) return false;
    uint8_t* m = kx_smq_ns::RecordPayload(message);
    const uint16_t version = 1, type = 4;
    std::memcpy(m + kxm::stats::statsmsg::kVersion, &version, sizeof version);
    std::memcpy(m + kxm::stats::statsmsg::kProcessId, &pid, sizeof pid);
    std::memcpy(m + kxm::stats::statsmsg::kType, &type, sizeof type);
    std::memcpy(m + kxm::stats::statsmsg::kKey, &key, sizeof key);
    kx_smq_ns::SharedCounter::Store(m + kxm::stats::statsmsg::kBlock, kx_smq_ns::SharedHandle{});
    const bool made = m_blocks.TakeOrCarve(block, 0) && block.Duplicate(second) &&
                      kx_smq_ns::SharedHandleRef(m + kxm::stats::statsmsg::kBlock).Transfer(second);
    const bool sent = made && m_writer.Push(message) == kx_smq_ns::SMQ_OK;
    if (second.IsValid()) kx_smq_ns::ReleaseRequest(second);
    if (!sent && message.IsValid()) {
      kx_smq_ns::SharedObjectRef::ClaimAndRelease(
          *message.Pool(), kx_smq_ns::SharedHandleRef(m + kxm::stats::statsmsg::kBlock));
      kx_smq_ns::ReleaseRequest(message);
    }
    if (block.IsValid()) kx_smq_ns::ReleaseRequest(block);
    return sent;
  }

 private:
  kx_smq_ns::RequestAllocator& m_messages;
  kx_smq_ns::RequestAllocator& m_blocks;
  kx_smq_ns::QueueWriter m_writer;
  bool m_opened = false;
};

// Blocks announced past the library's bound, 20,000 under this process's id and more under ids of
// no connected process: the daemon keeps a bounded number of each process's and of all the
// unconnected ids' together, so the pool's free entries come back once the announcer has let its
// own uses go; another process's requests are answered; the daemon tells each once and writes a
// bounded number of counter lines an interval. The unconnected ids' blocks are let go after an
// interval, so that an id announcing later is kept again (they held the shared bound until the
// daemon restarted).
TEST_F(StatsSessionTest, BlocksPastTheLibrarysBoundAreKeptToTheDaemonsAndMadeUpIdsLetGo) {
  FreeCounts counts(daemon.PoolName());
  ASSERT_TRUE(counts.opened.pool);
  kxm::stats::cStatisticsEngineProxy* proxy = kxm::stats::cStatisticsEngineProxy::Instance();
  // The library's first announcement makes the records that every later one reuses.
  kx_smq_ns::sIPCMessagePtr first;
  ASSERT_TRUE(proxy->SendStatsBlock(0, 4, first));
  kx_smq_ns::ReleaseRequest(first);
  DirectAnnouncer announcer(*proxy);
  ASSERT_TRUE(announcer.Opened());
  const uint32_t entries = counts.Entries(), buffers = counts.Buffers();
  const auto announceAll = [&](uint32_t pid, int blocks) {
    int announced = 0;
    // A full "StatsQueue" refuses the announcement until the engine has read it.
    for (; announced < blocks; ++announced)
      if (!WaitUntil([&] { return announcer.Announce(pid, static_cast<uint16_t>(announced + 1)); }))
        break;
    return announced;
  };
  constexpr int kBlocks = 20000;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // Ids of no process: above the kernel's largest.
  const uint32_t madeUp = 5000000, later = 5000001;
  EXPECT_EQ(announceAll(self, kBlocks), kBlocks)
      << counts.Entries() << " free entries, " << counts.Buffers() << " free buffers";
  EXPECT_EQ(announceAll(madeUp, 2000), 2000);
  EXPECT_TRUE(WaitUntil([&] {
    return counts.Entries() + entries / 20 >= entries && counts.Buffers() + 64 >= buffers;
  })) << counts.Entries()
      << " free entries of " << entries << ", " << counts.Buffers() << " free buffers of "
      << buffers;
  EXPECT_TRUE(ChildPasses("SessionChild.AskRoundsChild", "KX_API_ASK_CHILD"));
  // Once the made-up id's blocks have gone, a block of another unconnected id is kept and logged.
  const std::string laterLine = "(pid " + std::to_string(later) + ")";
  uint16_t key = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        (void)announcer.Announce(later, ++key);
        return daemon.LogText().find(laterLine) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << key << " blocks announced";

  // Two whole intervals after the last announcement, each between two of the lines that follow
  // the counters.
  const std::string ours = "(pid " + std::to_string(::getpid()) + ")";
  const std::string marker = "Subscription manager forwards:";
  const auto markers = [&] {
    const std::string text = daemon.LogText();
    size_t n = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
      ++n;
    return n;
  };
  const size_t before = markers();
  ASSERT_TRUE(WaitUntil([&] { return markers() >= before + 3; }));
  std::istringstream lines(daemon.LogText());
  std::set<std::string> blocksLogged;
  size_t told = 0, toldUnconnected = 0, inInterval = 0, mostInInterval = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(marker) != std::string::npos) {
      mostInInterval = std::max(mostInInterval, inInterval);
      inInterval = 0;
    }
    if (line.find("Statistics of ") != std::string::npos) {
      ++inInterval;
      if (line.find(ours) != std::string::npos)
        blocksLogged.insert(
            line.substr(line.find(ours), line.find(':', line.find(ours)) - line.find(ours)));
    }
    if (line.find("Statistics engine keeps no more than") != std::string::npos) {
      if (line.find(ours) != std::string::npos) ++told;
      if (line.find("unconnected processes") != std::string::npos) ++toldUnconnected;
    }
  }
  // The daemon keeps 64 blocks of a process and writes 64 counter lines an interval.
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(toldUnconnected, 1u);
  EXPECT_LE(blocksLogged.size(), 64u);
  EXPECT_GE(blocksLogged.size(), 1u);
  EXPECT_LE(mostInInterval, 64u);
}

class SmallQueueSessionTest : public SessionTest {
 protected:
  SmallQueueSessionTest() : SessionTest({"--ClientReceiverQueueLimit=200"}) {}
};

// A consumer that falls behind by more than its queue holds, round after round: each stall is
// recovered once and each recovery reaches the application as one drop (code 3), never as a
// daemon loss.
TEST_F(SmallQueueSessionTest, ASlowConsumerIsToldOfEveryDropAsADropNotADaemonLoss) {
  StallLineCount lines;
  QELmSession session("", "10400", "", 0);
  AdvisoryRecorder advisories(session);
  HoldingListener listener;
  session.CreateListener("KXTEST.API.SLOW", listener);
  auto sender = session.CreateSender("KXTEST.API.SLOW");
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  constexpr int kRounds = 3;
  Note note("n");
  for (int round = 1; round <= kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    FallBehind(
        listener, session, [&] { sender.Send(note); }, round);
    EXPECT_TRUE(WaitUntil([&] { return advisories.Seen().size() == static_cast<size_t>(round); }));
  }
  EXPECT_EQ(advisories.Seen(), std::vector<std::string>(kRounds, "3 DataDropped"));
  EXPECT_EQ(g_stallRecoveries.load(), kRounds);
  EXPECT_EQ(g_slowConsumers.load(), kRounds);
  EXPECT_TRUE(listener.CloseAndWait(true));
  session.Stop();
  loop.join();
}

// Requests with replies to a subject nobody reads, flooded into a responder that falls behind
// its queue round after round: once both sessions have gone, every stack entry and buffer they
// took is free again or kept by a record allocator within its limit.
TEST_F(SmallQueueSessionTest, StallsAndRecoveriesLoseNoPoolEntries) {
  const kx_test::PoolCounts start = kx_test::CountPool(daemon.PoolName());
  {
    StallLineCount lines;
    QELmSession responder("", "10400", "", 0), requester("", "10400", "", 0);
    HoldingListener listener;
    responder.CreateListener("KXTEST.API.STALLED", listener);
    auto sender = requester.CreateSender("KXTEST.API.STALLED");
    const kx_stream_ns::QELmSubject nowhere(requester.GetService(), "KXTEST.API.NOWHERE");
    std::thread loop([&] { QELmSession::Run(&responder); });
    ASSERT_TRUE(WaitUntil([&] { return responder.GetReceiver()->ReceiveLoopThreadId() != 0; }));
    Note note("n");
    for (int round = 1; round <= 3 && !HasFailure(); ++round) {
      SCOPED_TRACE(round);
      FallBehind(
          listener, responder, [&] { sender.SendWithReply(nowhere, note); }, round);
    }
    listener.release = true;
    EXPECT_TRUE(listener.CloseAndWait(true));
    responder.Stop();
    loop.join();
  }
  kx_test::PoolCounts now;
  EXPECT_TRUE(WaitUntil([&] {
    now = kx_test::CountPool(daemon.PoolName());
    return now.Unlost() >= start.Unlost() && now.buffers + 16 >= start.buffers;
  })) << now.entries
      << " free entries and " << now.kept << " kept, " << now.buffers << " free buffers; "
      << start.entries << ", " << start.kept << " and " << start.buffers << " before";
  EXPECT_EQ(now.overLimit, "");
}

TEST_F(SessionTest, AdvisoriesAroundADaemonRestartRunOnTheLoopAndLogByDefault) {
  QELmSession session("", "10400", "", 0);
  AdvisoryRecorder recorder(session);
  CoreMessaging::AdvisoryHandler logging(session);
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  const uint32_t loopThread = session.GetReceiver()->ReceiveLoopThreadId();
  ASSERT_TRUE(daemon.Restart());
  ASSERT_TRUE(WaitUntil([&] { return recorder.Seen().size() >= 2; }));
  EXPECT_EQ(recorder.Seen()[0], "1 DaemonDisconnected");
  EXPECT_EQ(recorder.Seen()[1], "2 DaemonConnected");
  EXPECT_EQ(recorder.m_thread.load(), loopThread);
  EXPECT_TRUE(Logged("KXM Advisory: DaemonDisconnected"));
  EXPECT_TRUE(Logged("KXM Advisory: DaemonConnected"));
  session.Stop();
  loop.join();
}

TEST_F(SessionTest, MessageHooksWalkAroundBothStepsAndCanSuppressDelivery) {
  kx_stream_ns::cMessageHookRegistry::Instance().Set(0, CountingHook);
  QELmSession session("", "10400", "", 0);
  Recorder listener;
  session.CreateListener("KXTEST.API.KEEP", listener);
  session.CreateListener("KXTEST.API.SKIP", listener);
  EXPECT_EQ(listener.OpenSubscriptions(), 2);
  auto kept = session.CreateSender("KXTEST.API.KEEP");
  auto skipped = session.CreateSender("KXTEST.API.SKIP");
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  Note a("a"), b("b");
  skipped.Send(b);
  kept.Send(a);
  ASSERT_TRUE(WaitUntil([&] { return listener.Seen().size() == 1 && g_deliverWalks == 4; }))
      << listener.Seen().size() << " " << g_makeWalks << " " << g_deliverWalks << "\n"
      << log->Output();
  // The hooked delivery passes an empty sender where the message names no reply subject.
  EXPECT_EQ(listener.Seen(), (std::vector<std::string>{"Note:a +empty sender"}));
  EXPECT_EQ(g_makeWalks.load(), 4);  // forward and backward for each message
  EXPECT_TRUE(listener.CloseAndWait(true));
  session.Stop();
  loop.join();
}

// With message timestamping on, each send stamps the sending thread's collector, hands its
// entries to the message and empties it, so that entries never pile up from send to send.
TEST_F(SessionTest, EachSendTakesAndEmptiesTheThreadsTimingCollector) {
  struct Timestamping {
    Timestamping() { kxm::util::SetMessageTimestamping(true); }
    ~Timestamping() { kxm::util::SetMessageTimestamping(false); }
  } on;
  QELmSession session("", "10400", "", 0);
  auto sender = session.CreateSender("KXTEST.API.TIMED");
  kxm::util::cTimingCollector* collector = kxm::util::GetThreadTimingCollector();
  ASSERT_NE(collector, nullptr);
  Note note("timed");
  for (int i = 0; i < 3; ++i) {
    sender.Send(note);
    EXPECT_EQ(collector->List().Count(), 0) << "after send " << i;
  }
}

// Creating a timer arms it, also on a receiver whose loop was stopped (only a re-arm needs an
// open receiver).
TEST_F(SessionTest, CreateTimerArmsATimerOnAStoppedReceiver) {
  QELmSession session("", "10400", "", 0);
  Recorder listener;
  session.GetReceiver()->Stop();
  kx_stream_ns::QELmTimerHandle handle;
  ASSERT_NO_THROW(handle = listener.CreateTimer(session, 60000, true, true));
  EXPECT_TRUE(handle.timer->IsActive());
  EXPECT_TRUE(handle.repeat);
  listener.CancelTimer();
  EXPECT_FALSE(handle.timer->IsActive());
}

TEST_F(SessionTest, SessionCopiesCountReferencesAndRefuseBadUse) {
  const int32_t before = kx_stream_ns::detail::QELmLibraryCount();
  QELmSession session("", "70000", "", 0);
  EXPECT_EQ(session.GetService(), 4464);
  {
    QELmSession copy(session);
    EXPECT_EQ(copy.GetReceiver(), session.GetReceiver());
    EXPECT_EQ(kx_stream_ns::detail::QELmLibraryCount(), before + 2);
  }
  EXPECT_EQ(kx_stream_ns::detail::QELmLibraryCount(), before + 1);
  try {
    session.Init();
    FAIL();
  } catch (const QELmException& e) {
    EXPECT_EQ(e.GetMessage(), "QELmSession::Init attempt to re-init a session");
  }
  EXPECT_EQ(kx_stream_ns::detail::QELmLibraryCount(), before + 1);

  Recorder listener;
  try {
    session.CreateListener("", listener);
    FAIL();
  } catch (const QELmException& e) {
    EXPECT_EQ(e.GetMessage(), "QELmDataCallbackBase::CreateListener called on an empty subject");
  }
  EXPECT_EQ(listener.OpenSubscriptions(), 0);
  EXPECT_FALSE(listener.Session().IsInitialized());
  try {
    listener.CreateTimer(session, 0, true, true);
    FAIL();
  } catch (const QELmException& e) {
    EXPECT_EQ(e.GetMessage(), "Invalid timer interval for a repeating timer");
  }

  session.Stop();  // the loop never ran: the session clears itself
  EXPECT_FALSE(session.IsInitialized());
  EXPECT_EQ(kx_stream_ns::detail::QELmLibraryCount(), before);
  QELmSession::Run(&session);  // returns at once
  QELmSession::Run(nullptr);
  try {
    session.CreateSender("KXTEST.API.B");
    FAIL();
  } catch (const QELmException& e) {
    EXPECT_EQ(e.GetMessage(), "QELmSession::InternalCreateSender called on an unitialized object");
  }
  // Closing a callback that never listened calls onClose at once, on this thread.
  EXPECT_TRUE(listener.CloseAndWait(true));
  EXPECT_EQ(listener.m_closes.load(), 1);
}

// Counts the self-deleting listeners alive and records the thread of the last onClose.
class SelfDeleting : public kx_stream_ns::SelfDeletingQELmCallback {
 public:
  SelfDeleting() { ++s_alive; }
  ~SelfDeleting() override { --s_alive; }
  void onClose() override {
    s_closeThread = kx_platform_ns::CurrentThreadId();
    SelfDeletingQELmCallback::onClose();
  }
  static inline std::atomic<int> s_alive{0};
  static inline std::atomic<uint32_t> s_closeThread{0};
};

// While no loop runs, the last stop of a self-deleting listener completes at once: the listener
// is closed and deleted inside Close (or RemoveSubscription), which then leaves it alone.
TEST_F(SessionTest, ASelfDeletingListenerClosedWhileNoLoopRunsIsDeletedInsideTheClose) {
  QELmSession session("", "10400", "", 0);
  const uint32_t self = kx_platform_ns::CurrentThreadId();
  auto* beforeRun = new SelfDeleting;
  session.CreateListener("KXTEST.API.SD.ONE", *beforeRun);
  session.CreateListener("KXTEST.API.SD.TWO", *beforeRun);
  EXPECT_TRUE(beforeRun->Close());
  EXPECT_EQ(SelfDeleting::s_alive.load(), 0);
  EXPECT_EQ(SelfDeleting::s_closeThread.load(), self);

  auto* removed = new SelfDeleting;
  const auto handle = session.CreateListener("KXTEST.API.SD.REMOVED", *removed);
  EXPECT_TRUE(removed->RemoveSubscription(handle.Entry()));
  EXPECT_EQ(SelfDeleting::s_alive.load(), 0);

  auto* afterRun = new SelfDeleting;
  session.CreateListener("KXTEST.API.SD.AFTER", *afterRun);
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  session.Stop();
  loop.join();
  SelfDeleting::s_closeThread = 0;
  EXPECT_TRUE(afterRun->Close());
  EXPECT_EQ(SelfDeleting::s_alive.load(), 0);
  EXPECT_EQ(SelfDeleting::s_closeThread.load(), self);
}

// A stand-alone timer: counts its expiries and its deletion.
class CountingTimer : public kx_stream_ns::QELmTimerCallback {
 public:
  CountingTimer(QELmSession& session, int64_t intervalMs, bool repeat, bool start,
                std::atomic<int>& deleted)
      : QELmTimerCallback(session, intervalMs, repeat, start), m_deleted(deleted) {}
  ~CountingTimer() override { ++m_deleted; }
  void onTimer(QELmSession&, kx_stream_ns::QELmTimerHandle& handle) override {
    m_thread = kx_platform_ns::CurrentThreadId();
    m_repeat = handle.repeat;
    ++m_runs;
  }
  std::atomic<int> m_runs{0};
  std::atomic<uint32_t> m_thread{0};
  std::atomic<bool> m_repeat{false};

 private:
  std::atomic<int>& m_deleted;
};

TEST_F(SessionTest, AStandAloneTimerFiresOnceArmedBySetIntervalAndItsCloseDeletesIt) {
  QELmSession session("", "10400", "", 0);
  std::atomic<int> deleted{0};
  // A negative interval counts as 0: a one-shot timer that expires at once. It is made before the
  // loop runs: a timer started by the base constructor may fire before the derived one is done.
  auto* immediate = new CountingTimer(session, -1, false, true, deleted);
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  const uint32_t loopThread = session.GetReceiver()->ReceiveLoopThreadId();
  ASSERT_TRUE(WaitUntil([&] { return immediate->m_runs.load() == 1; }));
  EXPECT_EQ(immediate->m_thread.load(), loopThread);
  EXPECT_EQ(immediate->Close(), 1);
  EXPECT_EQ(deleted.load(), 1);

  // Not started: nothing while a reference timer fires a few times, nor after a refused re-arm.
  auto* timer = new CountingTimer(session, 5, true, false, deleted);
  EXPECT_TRUE(timer->HasTimer());
  Recorder reference;
  reference.CreateTimer(session, 5, true, true);
  ASSERT_TRUE(WaitUntil([&] { return reference.m_timers.load() >= 3; }));
  EXPECT_FALSE(timer->SetInterval(0, true));
  ASSERT_TRUE(WaitUntil([&] { return reference.m_timers.load() >= 6; }));
  EXPECT_EQ(timer->m_runs.load(), 0);
  reference.CancelTimer();

  EXPECT_TRUE(timer->SetInterval(5, true));
  ASSERT_TRUE(WaitUntil([&] { return timer->m_runs.load() >= 3; }));
  EXPECT_EQ(timer->m_thread.load(), loopThread);
  EXPECT_TRUE(timer->m_repeat.load());
  EXPECT_EQ(timer->Close(), 1);
  EXPECT_EQ(deleted.load(), 2);
  session.Stop();
  loop.join();
}

// Throws from each handler a messaging exception or a standard one.
class Thrower : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  explicit Thrower(bool kxm) : m_kxm(kxm) {}
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender*,
              Streamable*, const kx_stream_ns::QELmInbox&) override {
    ++m_data;
    Throw("data");
  }
  void onTimer(QELmSession&, kx_stream_ns::QELmTimerHandle&) override {
    ++m_timers;
    Throw("timer");
  }
  void onClose() override {
    NonSelfDeletingQELmCallback::onClose();
    Throw("close");
  }
  void Throw(const std::string& where) const {
    if (m_kxm) throw QELmException(where + " kxm");
    throw std::runtime_error(where + " std");
  }
  std::atomic<int> m_data{0}, m_timers{0};

 private:
  const bool m_kxm;
};

// A stand-alone timer whose close operation throws (so it is not deleted).
class ThrowingTimer : public kx_stream_ns::QELmTimerCallback {
 public:
  ThrowingTimer(QELmSession& session, bool kxm)
      : QELmTimerCallback(session, 1000, false, false), m_kxm(kxm) {}
  void onTimer(QELmSession&, kx_stream_ns::QELmTimerHandle&) override {}
  int close() override {
    if (m_kxm) throw QELmException("close kxm");
    throw std::runtime_error("close std");
  }

 private:
  const bool m_kxm;
};

TEST_F(SessionTest, EachHandlerWrapperLogsWhatItsHandlerThrowsAndTheLoopGoesOn) {
  QELmSession session("", "10400", "", 0);
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  const struct {
    bool kxm;
    const char* subject;
    std::vector<std::string> lines;
  } cases[] = {
      {true,
       "KXTEST.API.THROW.KXM",
       {"KXMException, QELmCallback::onData: data kxm",
        "QELmCallback::onTimer() KXMException: timer kxm",
        "KXMException, QELmCallback::onClose: close kxm",
        "KXMException, QELmTimerCallback::Close: close kxm"}},
      {false,
       "KXTEST.API.THROW.STD",
       {"std::exception, QELmCallback::onData: data std",
        "QELmCallback::onTimer() std::exception: timer std",
        "std::exception, QELmCallback::onClose: close std",
        "std::exception, QELmTimerCallback::Close: close std"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    Thrower listener(c.kxm);
    session.CreateListener(c.subject, listener);
    auto sender = session.CreateSender(c.subject);
    Note note("n");
    sender.Send(note);
    sender.Send(note);  // delivered although the first one threw
    ASSERT_TRUE(WaitUntil([&] { return listener.m_data.load() == 2; }));
    listener.CreateTimer(session, 5, false, true);
    ASSERT_TRUE(WaitUntil([&] { return listener.m_timers.load() == 1; }));
    EXPECT_TRUE(listener.CloseAndWait(true));
    auto timer = std::make_unique<ThrowingTimer>(session, c.kxm);
    EXPECT_EQ(timer->Close(), 0);
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
  }
  session.Stop();
  loop.join();
}

// The sending side of the next test, run in a process of its own: sends a Note with a reply to
// its inbox and raw bytes, then waits for the answer on the inbox.
// Started with the parent's daemon port in its environment, so it starts no daemon of its own.
TEST(SessionChild, TwoProcessesChild) {
  if (std::getenv("KX_API_CHILD") == nullptr) GTEST_SKIP() << "started by TwoProcessesExchange";
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "", 0);
  Recorder inbox;
  const auto inboxHandle = session.CreateInbox(inbox);
  auto sender = session.CreateSender("KXTEST.API.TWO");
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  Note note("from child");
  QELmOpaque raw(std::string("raw child"));
  sender.SendWithReply(inboxHandle.GetSubject(), note);
  sender.Send(raw);
  EXPECT_TRUE(WaitUntil([&] { return inbox.Seen().size() == 1; }));
  EXPECT_EQ(inbox.Seen(), (std::vector<std::string>{"Opaque:pong"}));
  EXPECT_TRUE(inbox.CloseAndWait(true));
  session.Stop();
  loop.join();
}

TEST_F(SessionTest, TwoProcessesExchangeObjectsAndAReply) {
  QELmSession session("", "10400", "", 0);
  Recorder listener;
  session.CreateListener("KXTEST.API.TWO", listener);
  std::thread loop([&] { QELmSession::Run(&session); });
  ASSERT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  EXPECT_TRUE(ChildPasses("SessionChild.TwoProcessesChild", "KX_API_CHILD"));
  EXPECT_TRUE(WaitUntil([&] { return listener.Seen().size() == 2; }));
  EXPECT_EQ(listener.Seen(),
            (std::vector<std::string>{"Note:from child +reply", "Opaque:raw child"}));
  EXPECT_TRUE(listener.CloseAndWait(true));
  session.Stop();
  loop.join();
}

// The leaking side of the next test: a sender never destroyed, and the library reference it
// holds still counted at exit. Started with "/TRACEQELLEAKS" on its command line.
TEST(SessionChild, LeakedSenderChild) {
  if (std::getenv("KX_API_LEAK_CHILD") == nullptr) GTEST_SKIP() << "started by LeakReport";
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "", 0);
  (void)new kx_stream_ns::QELmSender(session.CreateSender("KXTEST.API.LEAK"));
}

TEST_F(SessionTest, AtExitTheLeakTracerReportsTheReferenceStillHeld) {
  kx_test::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t child = kx_test::SpawnProgram(
      {self, "--gtest_filter=SessionChild.LeakedSenderChild", "/TRACEQELLEAKS"},
      {"KX_API_LEAK_CHILD=1", daemon.PortEnvironment(), "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests",
       "KXMAPI_LOG_TYPE=STDERR", "ASAN_OPTIONS=detect_leaks=0"},
      "", dir.File("stderr"));
  ASSERT_GT(child, 0);
  const kx_test::ChildEnd end = kx_test::WaitChild(child);
  const std::string err = kx_test::ReadText(dir.File("stderr"));
  EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << err;
  EXPECT_NE(err.find("Number of leaks: 1"), std::string::npos) << err;
  EXPECT_NE(err.find("allocation stack trace:"), std::string::npos) << err;
}

TEST(SessionWithoutLibrary, ConstructionBeforeQELmInitThrows) {
  try {
    QELmSession session("", "1", "", 0);
    FAIL();
  } catch (const QELmException& e) {
    EXPECT_EQ(e.GetMessage(), "QELmSession::Init failed to initialize KXM");
  }
  EXPECT_EQ(kx_stream_ns::ParseInt64("-1", 10) & 0xFFFF, 65535);
  EXPECT_EQ(kx_stream_ns::ParseInt64("x12", 10), 0);
  EXPECT_EQ(kx_stream_ns::ParseInt64("-1fZ", 16), -31);
}

}  // namespace
