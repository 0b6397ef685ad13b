/*
 * Checks the life of a task kept in a shared pool: a manager creates a record around a callable,
 * the owner's place holds one reference to it, and handles made from that place run it. The task
 * stays until both the owner's reference and the handles' uses are gone, whichever goes last. The
 * work sits in an inner scope, so that managers and message pointers are destroyed before the
 * pool's counts are compared with those taken at the start.
 */
#include "messaging/transport/pool/execution_request.h"

#include <gtest/gtest.h>

#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/test/record_fixture.h"

namespace kxm::ipc {
namespace {

using kx_smq_ns::test::CountsOf;
using kx_smq_ns::test::Params;
using kx_smq_ns::test::TestPool;

struct Counter {
  int runs = 0;
  void Bump() { ++runs; }
};

// The owner's place for its task (as a timer keeps it).
struct alignas(8) TaskPlace {
  uint8_t bytes[8];
  // An empty reference carries kNoHandle in its buffer field, so it has to be stored;
  // uninitialised bytes could read as a held buffer.
  TaskPlace() { kx_smq_ns::SharedCounter::Store(bytes, kx_smq_ns::SharedHandle{}); }
  SharedHandleRef Ref() { return SharedHandleRef(bytes); }
};

// Creates a task bumping `counter`, armed when asked, and stores it in the owner's place.
bool MakeTask(cExecutionRequestManager& manager, Counter& counter, TaskPlace& place, bool armed) {
  sIPCMessagePtr task;
  if (!manager.CreateCallable<Counter, &Counter::Bump>(task, &counter)) return false;
  // The record is reached through `task`, so arming comes before Transfer hands the reference to
  // the place.
  if (armed) TaskRecord(kx_smq_ns::RecordPayload(task)).Arm();
  return place.Ref().Transfer(task);
}

struct Fixture {
  // One bank, so the pool cannot grow. The exact flag keeps the data size at 1000: rounding 1000 +
  // 28 up to 1088 would otherwise leave 1060 bytes and could change how many tasks fit.
  TestPool p{"er", Params(8, 128, 16, 1000, 1, true)};
  kx_smq_ns::test::PoolCounts start = CountsOf(p.pool);
  size_t callables = LiveCallables();
};

TEST(ExecutionRequest, AHandleRunsItsTaskOnceAndIsGivenBack) {
  Fixture f;
  ASSERT_TRUE(f.p.pool);
  {
    cExecutionRequestManager manager(f.p.pool);
    Counter counter;
    TaskPlace place;
    sIPCMessagePtr task;
    // The first task cuts up a whole buffer: one slot goes to it and the allocator keeps the other
    // 16.
    ASSERT_TRUE((manager.CreateCallable<Counter, &Counter::Bump>(task, &counter)));
    EXPECT_EQ(manager.TaskAllocator().Held(), 16u);  // 17 tasks in a 1000-byte buffer
    EXPECT_EQ(LiveCallables(), f.callables + 1);
    TaskRecord record(kx_smq_ns::RecordPayload(task));
    record.Arm();
    ASSERT_TRUE(place.Ref().Transfer(task));

    for (int i = 0; i < 2; ++i) {
      ExecutionRequestPtr request(f.p.pool, place.Ref());
      ASSERT_TRUE(request.IsValid());
      // MarkPending returns the earlier state, so false tells the caller that it set the mark and
      // has to send a handle.
      EXPECT_FALSE(request.MarkPending());
      EXPECT_TRUE(request.MarkPending());  // already pending: no second handle
      sIPCMessagePtr handle;
      ASSERT_TRUE(manager.CreateTaskHandle(handle, place.Ref()));
      EXPECT_EQ(kx_smq_ns::TypeKeyOf(handle), kx_smq_ns::kTaskHandleKey);
      // A run uses up the handle and clears the pending mark but leaves the task armed, which is
      // why the second round works without another Arm.
      EXPECT_TRUE(RunTaskHandle(handle, manager));
      EXPECT_FALSE(handle.IsValid());
      EXPECT_FALSE(request.Task().Pending());
    }
    EXPECT_EQ(counter.runs, 2);

    sIPCMessagePtr owned;
    ASSERT_TRUE(kx_smq_ns::TakeFromHandle(owned, f.p.pool, place.Ref()));
    manager.FreeTask(owned);
    EXPECT_EQ(LiveCallables(), f.callables);
  }
  EXPECT_EQ(CountsOf(f.p.pool), f.start);
}

TEST(ExecutionRequest, ADisarmedTaskIsNotRunByAHandleMadeBefore) {
  Fixture f;
  ASSERT_TRUE(f.p.pool);
  {
    cExecutionRequestManager manager(f.p.pool);
    Counter counter;
    TaskPlace place;
    ASSERT_TRUE(MakeTask(manager, counter, place, true));
    sIPCMessagePtr queued, again;
    ASSERT_TRUE(manager.CreateTaskHandle(queued, place.Ref()));
    {
      ExecutionRequestPtr request(f.p.pool, place.Ref());
      request.MarkPending();
      // Disarm also clears the pending mark, so a later request can send a new handle.
      request.Disarm();
      EXPECT_FALSE(request.Task().Pending());
      request.Task().Arm();  // armed again: the old handle's generation is stale
    }
    // The refused run still gives back the handle's use of the task; otherwise the owner's release
    // below would not be the last.
    EXPECT_FALSE(RunTaskHandle(queued, manager));
    ASSERT_TRUE(manager.CreateTaskHandle(again, place.Ref()));
    EXPECT_TRUE(RunTaskHandle(again, manager));
    EXPECT_EQ(counter.runs, 1);

    // The owner's release: the last use of the task frees its callable and its slot.
    place.Ref().Release(*f.p.pool);
    EXPECT_EQ(LiveCallables(), f.callables);
  }
  EXPECT_EQ(CountsOf(f.p.pool), f.start);
}

TEST(ExecutionRequest, AHandleOutlivingItsOwnersReleaseStillFreesTheTask) {
  Fixture f;
  ASSERT_TRUE(f.p.pool);
  {
    cExecutionRequestManager manager(f.p.pool);
    Counter counter;
    TaskPlace place;
    sIPCMessagePtr handle;
    ASSERT_TRUE(MakeTask(manager, counter, place, false));
    ASSERT_TRUE(manager.CreateTaskHandle(handle, place.Ref()));
    place.Ref().Release(*f.p.pool);
    EXPECT_EQ(LiveCallables(), f.callables + 1);   // the handle still holds a use
    EXPECT_FALSE(RunTaskHandle(handle, manager));  // never armed
    EXPECT_EQ(LiveCallables(), f.callables);
  }
  EXPECT_EQ(CountsOf(f.p.pool), f.start);
}

TEST(ExecutionRequest, CloneTaskCopiesStateAndCallableIntoAnotherPool) {
  Fixture f;
  TestPool other("er", Params(8, 128, 16, 1000, 1, true));
  ASSERT_TRUE(f.p.pool && other.pool);
  const auto otherStart = CountsOf(other.pool);
  {
    cExecutionRequestManager oldManager(f.p.pool), newManager(other.pool);
    Counter counter;
    sIPCMessagePtr task, clone;
    ASSERT_TRUE((oldManager.CreateCallable<Counter, &Counter::Bump>(task, &counter)));
    TaskRecord(kx_smq_ns::RecordPayload(task)).Arm();
    // The clone keeps the armed state, so it runs below without Arm. The source is used up, and
    // its callable must go too for the live count to return to its start.
    ASSERT_TRUE(newManager.CloneTask(task, clone));
    EXPECT_FALSE(task.IsValid());
    EXPECT_EQ(clone.Pool()->Name(), other.name);
    TaskPlace place;
    ASSERT_TRUE(place.Ref().Transfer(clone));
    sIPCMessagePtr handle;
    ASSERT_TRUE(newManager.CreateTaskHandle(handle, place.Ref()));
    EXPECT_TRUE(RunTaskHandle(handle, newManager));
    EXPECT_EQ(counter.runs, 1);
    place.Ref().Release(*other.pool);
    EXPECT_EQ(LiveCallables(), f.callables);
  }
  EXPECT_EQ(CountsOf(f.p.pool), f.start);
  EXPECT_EQ(CountsOf(other.pool), otherStart);
}

}  // namespace
}  // namespace kxm::ipc
