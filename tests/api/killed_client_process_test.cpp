// A client process killed under traffic gives back every pool buffer and stack entry it held:
// the messages its loop had popped, those a slow listener had cached, the blocks it was writing,
// buffers it kept, its listener, timer and statistics records. A client that ends cleanly gives
// back the same, and nothing twice.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "messaging/client/kxm_library.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_manager.h"
#include "stream/stream_exceptions.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_note.h"
#include "testsupport/wait_until.h"

namespace {

using kx_stream_ns::QELmSession;
using kx_test::WaitUntil;

// Sleeps on every message, so that the queue fills and the caching thread takes over.
class SlowListener : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender*,
              kx_stream_ns::Streamable*, const kx_stream_ns::QELmInbox&) override {
    ++m_seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void onTimer(QELmSession&, kx_stream_ns::QELmTimerHandle&) override { ++m_timers; }
  std::atomic<int> m_seen{0}, m_timers{0};
};

// The client: a slow listener and a timer on its loop, a thread publishing to the listener
// without pause, and buffers kept. It writes the file KX_CHURN_READY once traffic flows, then
// runs until it is killed or the file KX_CHURN_STOP appears, when it shuts down cleanly.
TEST(KilledClientChild, ChurnChild) {
  const char* ready = std::getenv("KX_CHURN_READY");
  const char* stop = std::getenv("KX_CHURN_STOP");
  if (ready == nullptr || stop == nullptr) GTEST_SKIP() << "started by KilledClient";
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  {
    QELmSession session("", "10400", "", 0);
    SlowListener listener;
    ASSERT_NE(session.CreateListener("KXTEST.CHURN.>", listener).Entry(), nullptr);
    listener.CreateTimer(session, 5, true, true);
    auto sender = session.CreateSender("KXTEST.CHURN.FEED");
    std::thread loop([&] { QELmSession::Run(&session); });
    std::vector<kx_smq_ns::sIPCMessagePtr> kept(16);
    const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
    ASSERT_TRUE(pool);
    for (auto& block : kept) ASSERT_TRUE(kxm::message::StampMessageBlock(pool->Pool(), block));
    std::atomic<bool> stopping{false};
    std::thread publisher([&] {
      const std::string text(600, 'x');
      while (!stopping.load()) {
        try {
          kx_test::Note note(text);
          sender.Send(note);
        } catch (const kx_stream_ns::KXMException&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return listener.m_seen.load() >= 50 && listener.m_timers > 0; }));
    kx_test::WriteText(ready, "");
    EXPECT_TRUE(
        WaitUntil([&] { return std::filesystem::exists(stop); }, std::chrono::seconds(120)));
    stopping.store(true);
    publisher.join();
    kept.clear();
    EXPECT_TRUE(listener.CloseAndWait(true));
    session.Stop();
    loop.join();
  }
  library.Release();
}

class KilledClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    kx_smq_ns::OpenedPool opened = kx_smq_ns::MMSharedPool::OpenPool(daemon.PoolName(), false);
    ASSERT_TRUE(opened.pool) << daemon.PoolName();
    pool = opened.pool;
  }
  uint32_t FreeBuffers() const { return kx_smq_ns::lists::Count(pool->Bank0().FreeBufferList()); }
  uint32_t FreeEntries() const { return kx_smq_ns::lists::Count(pool->Bank0().FreeEntryList()); }
  // The queues in use with their counts, for the message of a failure.
  std::string Queues() const {
    std::string out;
    for (uint16_t id = 0; id < pool->TotalQueues(); ++id) {
      kx_smq_ns::QueueRecord r = pool->GetQueueRecord(id);
      if (!r || r.State().Acquire() == 0) continue;
      out += std::to_string(id) + " " + r.Name() + " pid " + std::to_string(r.Pid().Acquire()) +
             " state " + std::to_string(r.State().Acquire()) + " w " +
             std::to_string(kx_smq_ns::lists::Count(r.WriterList())) + " r " +
             std::to_string(kx_smq_ns::lists::Count(r.ReaderList())) + "\n";
    }
    return out;
  }

  // Starts a client and waits until its traffic flows.
  pid_t StartClient(const std::string& name) {
    const std::string ready = dir.File(name + ".ready");
    const pid_t child =
        kx_test::SpawnSelf("KilledClientChild.ChurnChild",
                           {"KX_CHURN_READY=" + ready, "KX_CHURN_STOP=" + dir.File(name + ".stop"),
                            daemon.PortEnvironment(), "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests",
                            "KXMAPI_LOG_TYPE=STDERR"},
                           dir.File(name + ".stderr"));
    EXPECT_GT(child, 0);
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(60)))
        << kx_test::ReadText(dir.File(name + ".stderr"));
    return child;
  }
  void StopClient(const std::string& name, pid_t child) {
    kx_test::WriteText(dir.File(name + ".stop"), "");
    const kx_test::ChildEnd end = kx_test::WaitChild(child);
    EXPECT_TRUE(end.m_finished && end.m_exitCode == 0)
        << kx_test::ReadText(dir.File(name + ".stderr"));
  }
  // The daemon has handled the end of the process.
  bool Released(pid_t child) {
    const std::string line = "Released what gone process " + std::to_string(child) + " held";
    return WaitUntil([&] { return daemon.LogText().find(line) != std::string::npos; },
                     std::chrono::seconds(30));
  }
  // Every buffer is free again but `lost`, none twice; stack entries are free at least as
  // before but `lost` (the shared allocators' caches of cut records, one entry each, may have
  // shrunk meanwhile).
  bool PoolBackTo(uint32_t buffers, uint32_t entries, uint32_t lost = 0) {
    return WaitUntil(
        [&] {
          return FreeBuffers() <= buffers && FreeBuffers() + lost >= buffers &&
                 FreeEntries() + lost >= entries;
        },
        std::chrono::seconds(30));
  }

  kx_test::KxmdStandIn daemon;
  kx_test::TempDir dir;
  kx_smq_ns::MMSharedPoolPtr pool;
};

TEST_F(KilledClient, AKilledClientGivesBackWhatItHeldAndACleanEndNothingTwice) {
  // A first client lets the daemon build what it keeps for every client.
  const pid_t warm = StartClient("warm");
  StopClient("warm", warm);
  ASSERT_TRUE(Released(warm)) << daemon.LogText();
  const uint32_t buffers = FreeBuffers(), entries = FreeEntries();

  const pid_t clean = StartClient("clean");
  EXPECT_LT(FreeBuffers(), buffers);
  StopClient("clean", clean);
  ASSERT_TRUE(Released(clean)) << daemon.LogText();
  // A clean end leaves nothing for the daemon to give back, and no count above the start.
  EXPECT_NE(daemon.LogText().find("Released what gone process " + std::to_string(clean) +
                                  " held: 0 references, 0 record uses"),
            std::string::npos)
      << daemon.LogText();
  EXPECT_TRUE(PoolBackTo(buffers, entries))
      << FreeBuffers() << " free buffers of " << buffers << ", " << FreeEntries()
      << " free entries of " << entries << "\n"
      << Queues();

  constexpr int kKills = 3;
  for (int i = 0; i < kKills; ++i) {
    const std::string name = "killed" + std::to_string(i);
    const pid_t child = StartClient(name);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const kx_test::ChildEnd end = kx_test::WaitChild(child);
    EXPECT_TRUE(end.m_signalled && end.m_signal == SIGKILL);
    ASSERT_TRUE(Released(child)) << daemon.LogText();
  }
  // Records the killed clients had taken from the shared allocators stay cut there for the next
  // client; a client that ends cleanly empties those caches. A kill that finds one of the
  // client's threads between taking a reference and recording it (or between unrecording and
  // letting go) loses that reference: at most one for each of its four threads that use the
  // pool (publisher, receive loop, caching thread, timer). Before the ledgers a kill lost at
  // least the 16 buffers the client keeps.
  const pid_t last = StartClient("last");
  StopClient("last", last);
  ASSERT_TRUE(Released(last)) << daemon.LogText();
  EXPECT_TRUE(PoolBackTo(buffers, entries, 4 * kKills))
      << FreeBuffers() << " free buffers of " << buffers << ", " << FreeEntries()
      << " free entries of " << entries << "\n"
      << Queues();
}

}  // namespace
