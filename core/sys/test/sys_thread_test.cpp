/*
 * Tests library threads through their life: creation and naming, joining with and without a limit,
 * exit codes, and the release of handles. Most routines here get a pointer to an object on the
 * test's stack, so that object has to outlive the thread's use of it. A shared gate holds a thread
 * in its routine while the test inspects it; opening the gate and joining then makes the thread's
 * results readable.
 */
#include "core/sys/sys_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/sys/sys_thread_condition.h"

namespace kx_coreutils_ns {
namespace {

std::string KernelName(uint32_t threadId) {
  std::ifstream in("/proc/self/task/" + std::to_string(threadId) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

struct Gate {
  SYSThreadCondition open{true};
  std::string kernelName;
  uint32_t code = 0;
};

// Stores the name before blocking and reads the code only after the gate opens. Tests set code
// before creating the thread and read kernelName after the join, so neither field needs a lock.
uint32_t WaitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->kernelName = KernelName(SysGetCurrentThreadId());
  SysConditionWait(gate->open, SYS_WAIT_INFINITE);
  return gate->code;
}

TEST(SysThread, EmptyNameNamesThreadAfterSourcePosition) {
  Gate gate;
  SysThread thread;
  ASSERT_EQ(SysThreadCreate(&thread, &WaitAtGate, &gate, "", false, "kxservice", 765), 0);
  EXPECT_NE(thread.m_threadId, 0u);
  EXPECT_EQ(SysThreadGetName(thread.m_threadId), "kxservice @ 765");
  gate.open.Signal();
  EXPECT_EQ(SysThreadJoinAndClose(&thread, nullptr, -1), SYS_THREAD_JOIN_ENDED);
  // The text is exactly 15 characters long, so the kernel's copy is not cut.
  EXPECT_EQ(gate.kernelName, "kxservice @ 765");
  EXPECT_EQ(thread.m_handle, nullptr);
  EXPECT_EQ(thread.m_threadId, 0u);
}

TEST(SysThread, LongNameKeepsFullTextBesideTheKernelsFifteenCharacters) {
  Gate gate;
  SysThread thread;
  ASSERT_EQ(SysThreadCreate(&thread, &WaitAtGate, &gate, "OffloadedPGMSendThread", false, "x", 1),
            0);
  // Copied first because SysThreadJoinAndClose sets m_threadId back to 0, and the last check still
  // needs the id.
  const uint32_t id = thread.m_threadId;
  EXPECT_EQ(SysThreadGetName(id), "OffloadedPGMSendThread");
  gate.open.Signal();
  SysThreadJoinAndClose(&thread, nullptr, -1);
  EXPECT_EQ(gate.kernelName, "OffloadedPGMSen");
  EXPECT_EQ(SysThreadGetName(id), "");  // forgotten when the thread ended
}

TEST(SysThread, InvalidArgumentsThrowTheirTexts) {
  SysThread thread;
  auto expectThrow = [](auto call, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectThrow([&] { SysThreadCreate(nullptr, &WaitAtGate, nullptr, "n", false, "f", 1); },
              "SysThreadCreate: invalid thread context");
  expectThrow([&] { SysThreadCreate(&thread, nullptr, nullptr, "n", false, "f", 1); },
              "SysThreadCreate: invalid start routine");
  // A default-constructed context holds no thread and is refused with the same text as a null
  // pointer.
  expectThrow([&] { SysThreadJoin(&thread, nullptr, 0); }, "SysThreadJoin: invalid thread context");
  expectThrow([&] { SysThreadJoin(nullptr, nullptr, 0); }, "SysThreadJoin: invalid thread context");
}

uint32_t JoinSelf(void* argument) {
  auto* context = static_cast<SysThread*>(argument);
  // The creator filled the context before this routine started.
  return static_cast<uint32_t>(SysThreadJoin(context, nullptr, -1));
}

TEST(SysThread, JoiningTheCallingThreadReturnsAtOnce) {
  SysThread self;
  SysThreadGetCurrent(&self);
  EXPECT_EQ(SysThreadJoin(&self, nullptr, -1), SYS_THREAD_JOIN_SELF);
  EXPECT_EQ(SysThreadGetExitCode(self.m_handle), SYS_THREAD_STILL_ACTIVE);
  SysThreadClose(&self);

  SysThread thread;
  ASSERT_EQ(SysThreadCreate(&thread, &JoinSelf, &thread, "joinself", false, "f", 1), 0);
  // The running thread reads the original context inside JoinSelf. Closing through a copy keeps
  // the clearing of handle and id away from that read.
  SysThread copy = thread;
  uint32_t code = 0;
  EXPECT_EQ(SysThreadJoinAndClose(&copy, &code, -1), SYS_THREAD_JOIN_ENDED);
  // The routine returns its own join result cast to unsigned, so SYS_THREAD_JOIN_SELF arrives here
  // as the exit code.
  EXPECT_EQ(code, 0x80000001u);
}

TEST(SysThread, TimedJoinReportsStillActiveThenNegativeTimeoutWaits) {
  Gate gate;
  gate.code = 42;
  SysThread thread;
  ASSERT_EQ(SysThreadCreate(&thread, &WaitAtGate, &gate, "gate", false, "f", 1), 0);
  uint32_t code = 0;
  EXPECT_EQ(SysThreadJoinAndCloseIfEnded(&thread, &code, 10), SYS_THREAD_JOIN_TIMEOUT);
  EXPECT_EQ(code, SYS_THREAD_STILL_ACTIVE);
  ASSERT_NE(thread.m_handle, nullptr);  // kept on time-out

  // Taken before the join, which closes thread.m_handle. The duplicate is a separate hold and
  // needs its own close.
  SysThreadHandle duplicate = SysThreadDuplicateHandle(thread.m_handle);
  gate.open.Signal();
  // The value -5 shows that -1 is not the only negative time-out that waits for the end.
  EXPECT_EQ(SysThreadJoinAndCloseIfEnded(&thread, &code, -5), SYS_THREAD_JOIN_ENDED);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(thread.m_handle, nullptr);
  EXPECT_EQ(SysThreadGetExitCode(duplicate), 42u);  // the handle outlives the thread
  SysThreadCloseHandle(duplicate);
}

uint32_t SignalAndEnd(void* argument) {
  static_cast<SYSThreadCondition*>(argument)->Signal();
  return 0;
}

TEST(SysThread, SelfClosingThreadReleasesItsHandle) {
  SYSThreadCondition done(true);
  SysThread thread;
  // The fifth argument, true here, makes the thread close its own handle; ThreadObject::Start
  // passes it for mode 1.
  ASSERT_EQ(SysThreadCreate(&thread, &SignalAndEnd, &done, "DynamiteThread", true, "f", 1), 0);
  EXPECT_TRUE(done.TimedWait(10000));
  // Nothing to close here; leak checkers would flag a handle left behind.
}

}  // namespace
}  // namespace kx_coreutils_ns
