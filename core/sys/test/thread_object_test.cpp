/*
 * Tests the classes that wrap a library thread in an object: refused double starts, restarts, and
 * destruction while the thread runs or from the thread itself. The helper classes supply the
 * thread bodies and record in atomics how far they got. Where a body uses members of its own
 * class, that class ends the thread in its own destructor or, when it deletes itself, works from a
 * local copy afterwards.
 */
#include "core/sys/thread_object.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/sys/basic_worker_thread.h"
#include "core/sys/sys_clock.h"
#include "core/sys/sys_thread.h"
#include "core/sys/sys_thread_condition.h"

namespace kx_coreutils_ns {
namespace {

// Runs until asked to stop; counts its passes.
class Spinner : public ThreadObject {
 public:
  // Run uses passes and returned, which are gone by the time the base destructor runs. The test
  // below also leaves its second run going, and this is what ends it.
  ~Spinner() override {
    RequestStop();
    WaitForExit();
  }
  std::atomic<int> passes{0};
  std::atomic<bool> returned{false};

 protected:
  uint32_t Run(void*) override {
    while (!IsStopRequested()) {
      ++passes;
      SysSleep(1);
    }
    returned = true;
    return 7;
  }
};

TEST(ThreadObject, StartTwiceRefusedAndWaitForStartRecordsThreadId) {
  Spinner spinner;
  EXPECT_TRUE(spinner.IsStopRequested());
  ASSERT_TRUE(spinner.Start("spinner", nullptr, 0, true));
  // ThreadEntry stores the id before it signals the start event, so a start that waited can read
  // it at once.
  EXPECT_NE(spinner.GetRunningThreadId(), 0u);
  EXPECT_EQ(spinner.GetRunningThreadId(), spinner.GetThread().m_threadId);
  EXPECT_TRUE(spinner.IsRunning());
  EXPECT_FALSE(spinner.Start("again", nullptr, 0, true));
  spinner.RequestStop();
  spinner.WaitForExit();
  EXPECT_TRUE(spinner.returned);
  EXPECT_TRUE(spinner.IsNotRunning());
  EXPECT_EQ(spinner.GetThread().m_handle, nullptr);
  // An idle object may be started again.
  spinner.returned = false;
  // Start clears the stop flag before it creates the thread, so the destructor's stop request
  // holds even if Run has not begun yet.
  ASSERT_TRUE(spinner.Start("spinner", nullptr, 0, false));
}

// Polls the stop flag of the thread object that runs it, then takes a while to return.
struct SlowStopper {
  ContainableThreadObject<SlowStopper>* thread = nullptr;
  std::atomic<bool> returned{false};

  uint32_t Body(void*) {
    while (!thread->IsStopRequested()) {
      SysSleep(1);
    }
    // Leaves time between seeing the flag and returning, so a destructor that did not wait would
    // find returned still false.
    SysSleep(20);
    returned = true;
    return 0;
  }
};

TEST(ThreadObject, DestroyingRunningObjectReturnsAfterRunReturned) {
  SlowStopper stopper;
  {
    ContainableThreadObject<SlowStopper> thread;
    // Set before the start because Body reads the pointer at once. The inner scope destroys the
    // thread object while the stopper it uses is still alive.
    stopper.thread = &thread;
    ASSERT_TRUE(thread.StartCall("stopper", &stopper, &SlowStopper::Body, nullptr));
    EXPECT_FALSE(thread.IsStopRequested());
  }
  EXPECT_TRUE(stopper.returned);
}

// Destroys itself from its own thread.
class SelfDestroyer : public ThreadObject {
 public:
  explicit SelfDestroyer(SYSThreadCondition done) : m_done(done) {}

 protected:
  uint32_t Run(void*) override {
    // A local copy keeps the event usable after the delete, which takes m_done with it. The base
    // destructor also clears t_runningObject, so ThreadEntry returns without touching the object.
    SYSThreadCondition done = m_done;
    delete this;  // must neither join itself nor hang
    done.Signal();
    return 0;
  }

 private:
  SYSThreadCondition m_done;
};

TEST(ThreadObject, ThreadDestroyingItsOwnObjectDoesNotDeadlock) {
  SYSThreadCondition done(true);
  auto* object = new SelfDestroyer(done);
  ASSERT_TRUE(object->Start("", nullptr, 0, false));
  EXPECT_TRUE(done.TimedWait(10000));
}

struct Reader {
  std::atomic<int> running{0};
  std::atomic<int> seenArgument{0};
  ThreadedReaderBase<Reader>* group = nullptr;

  uint32_t Body(void* argument) {
    seenArgument = *static_cast<int*>(argument);
    ++running;
    return 0;
  }
};

class ReaderGroup : public ThreadedReaderBase<Reader> {
 public:
  ~ReaderGroup() override { StopThreads(); }
};

TEST(ThreadedReaderBase, SecondStartWithoutStopRefusedAndRestartAfterStop) {
  Reader reader;
  ReaderGroup group;
  int argument = 42;
  ASSERT_TRUE(group.StartThreads(3, "reader", &reader, &Reader::Body, &argument));
  // Refused even if the three bodies have already returned: the group counts as started until
  // StopThreads resets its flag.
  EXPECT_FALSE(group.StartThreads(3, "reader", &reader, &Reader::Body, &argument));
  EXPECT_TRUE(group.StopThreads());
  EXPECT_EQ(reader.running, 3);
  EXPECT_EQ(reader.seenArgument, 42);
  EXPECT_FALSE(group.StopThreads());
  ASSERT_TRUE(group.StartThreads(2, "reader", &reader, &Reader::Body, &argument));
  EXPECT_TRUE(group.StopThreads());
  // The counter is never reset, so the second group adds 2 to the earlier 3.
  EXPECT_EQ(reader.running, 5);
  // A count of zero succeeds and marks the group as started without making any threads.
  EXPECT_TRUE(group.StartThreads(0, "none", &reader, &Reader::Body, &argument));
}

class Worker : public BasicWorkerThread<Worker, 0> {
 public:
  Worker() : m_stop(false) {}
  // Stops here because m_stop, on which WorkerLoop waits, is destroyed before the base class is.
  ~Worker() { Stop(); }
  uint32_t WorkerLoop() {
    SysConditionWait(m_stop, SYS_WAIT_INFINITE);
    return 5;
  }
  SYSThreadCondition& GetStopEvent() { return m_stop; }

 private:
  SYSThreadCondition m_stop;
};

TEST(BasicWorkerThread, StartTwiceRefusedStopWithoutThreadSucceeds) {
  Worker worker;
  EXPECT_TRUE(worker.Stop());
  ASSERT_TRUE(worker.Start("Memory Diagnostics"));
  EXPECT_EQ(SysThreadGetName(worker.GetThreadId()), "Memory Diagnostics");
  EXPECT_FALSE(worker.Start("Memory Diagnostics"));
  EXPECT_TRUE(worker.Stop());
  EXPECT_FALSE(worker.IsStarted());
}

}  // namespace
}  // namespace kx_coreutils_ns
