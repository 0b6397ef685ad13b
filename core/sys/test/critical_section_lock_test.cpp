/*
 * Tests a reference-counted critical section and its scoped lock: sharing, re-entry, time limits,
 * mutual exclusion, and the report made when a wait outlasts its limit. Contention comes from
 * Holder, which keeps the section entered on a second thread, while EnterableElsewhere probes it
 * from a short-lived one. The report tests swap the log, crash-report and configuration hooks for
 * static functions of ReportCapture, so what the waiting lock reports lands in vectors the test
 * reads. Hooks and the cached lock setting are process-wide, so tests that change them clear the
 * cache first and remove their hooks at the end.
 */
#include "core/sys/critical_section_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/hooks/core_hooks.h"
#include "core/hooks/core_log_hook.h"
#include "core/sys/kx_critical_section.h"
#include "core/sys/sys_clock.h"
#include "core/sys/sys_thread.h"
#include "core/sys/sys_thread_condition.h"

namespace kx_coreutils_ns {
namespace {

// Holds a section on another thread until released.
class Holder {
 public:
  // The thread captures the section by value, so it works on its own copy of the handle. The
  // constructor returns only after m_held is signalled, so a test can count on the section being
  // taken from its next line on.
  explicit Holder(const KXCriticalSection& section) : m_held(true), m_release(true) {
    m_thread = std::thread([this, section] {
      CriticalSectionLock lock(section);
      m_threadId = SysGetCurrentThreadId();
      m_held.Signal();
      SysConditionWait(m_release, SYS_WAIT_INFINITE);
    });
    SysConditionWait(m_held, SYS_WAIT_INFINITE);
  }
  ~Holder() { Release(); }
  // May be called again, as the destructor does after an explicit release: the event is
  // manual-reset and stays signalled, and joinable() is false after the first join.
  void Release() {
    m_release.Signal();
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  uint32_t ThreadId() const { return m_threadId; }

 private:
  SYSThreadCondition m_held;
  SYSThreadCondition m_release;
  std::atomic<uint32_t> m_threadId{0};
  std::thread m_thread;
};

// Asks from a fresh thread because the owner's own attempt would succeed by re-entry. A successful
// entry is given back at once, and the join comes before entered is read.
bool EnterableElsewhere(const KXCriticalSection& section) {
  bool entered = false;
  std::thread([&] {
    entered = section.TryEnter();
    if (entered) {
      section.Leave();
    }
  }).join();
  return entered;
}

TEST(KXCriticalSection, CopiesShareOneSectionAndLastReferenceFreesIt) {
  KXCriticalSection first;
  {
    KXCriticalSection copy(first);
    EXPECT_EQ(copy.GetCriticalSection(), first.GetCriticalSection());
    EXPECT_EQ(first.GetReferenceCount(), 2);
    KXCriticalSection assigned(1);
    assigned = copy;
    EXPECT_EQ(first.GetReferenceCount(), 3);
    // Declared last in the block and so destroyed first: the section is left before copy and
    // assigned drop their references and the count returns to 1.
    CriticalSectionLock lock(copy);
    EXPECT_EQ(first.GetOwningThread(), SysGetCurrentThreadId());
    EXPECT_FALSE(EnterableElsewhere(first));
    std::thread([&] { first.Leave(); }).join();  // a leave by another thread changes nothing
    EXPECT_EQ(first.GetOwningThread(), SysGetCurrentThreadId());
  }
  EXPECT_EQ(first.GetReferenceCount(), 1);
  EXPECT_TRUE(EnterableElsewhere(first));

  first.Release();
  EXPECT_EQ(first.GetCriticalSection(), nullptr);
  EXPECT_EQ(first.GetReferenceCount(), 0);
  first.Release();  // a second drop does nothing

  KXCriticalSection moved(std::move(first));
  EXPECT_EQ(moved.GetCriticalSection(), nullptr);  // destroying an empty lock does nothing
}

// The constructor with true enters once and Lock() enters again, so both counts read 2. A single
// Unlock() leaves as often as this lock entered, and the section then has no owner.
TEST(CriticalSectionLock, LockEnteredTwiceLeavesTwiceOnOneUnlock) {
  KXCriticalSection section;
  CriticalSectionLock lock(section, true);
  lock.Lock();
  EXPECT_EQ(lock.GetCount(), 2u);
  EXPECT_EQ(section.GetCriticalSection()->RecursionCount(), 2u);
  lock.Unlock();
  EXPECT_EQ(lock.GetCount(), 0u);
  EXPECT_EQ(section.GetOwningThread(), 0u);
  EXPECT_TRUE(EnterableElsewhere(section));
  lock.Unlock();  // unlocking an unlocked object does nothing
  EXPECT_EQ(lock.GetCount(), 0u);
}

// outer holds one entry and inner adds two, three in all. inner's destructor must take back just
// its own two; a third leave would free the section and the owner check would fail.
TEST(CriticalSectionLock, DestructorLeavesEveryEntryButNotOtherLocksEntries) {
  KXCriticalSection section;
  CriticalSectionLock outer(section);
  {
    CriticalSectionLock inner(section, false);
    EXPECT_TRUE(inner.TryLockFor(0));
    inner.Lock();
  }
  EXPECT_EQ(section.GetOwningThread(), SysGetCurrentThreadId());
  EXPECT_FALSE(EnterableElsewhere(section));
}

TEST(CriticalSectionLock, TryLockForZeroOnSectionHeldElsewhereFailsOnceTheTickMoves) {
  KXCriticalSection section;
  Holder holder(section);
  CriticalSectionLock lock(section, false);
  // Read before the call, so a different tick afterwards shows that even a limit of 0 kept trying
  // until the tick count changed.
  const uint32_t start = SysGetTickCount();
  EXPECT_FALSE(lock.TryLockFor(0));
  EXPECT_NE(SysGetTickCount(), start);  // gave up only once the tick count had moved on
  EXPECT_EQ(lock.GetCount(), 0u);
  EXPECT_EQ(section.GetOwningThread(), holder.ThreadId());
}

TEST(CriticalSectionLock, TryLockForWithoutLimitWaitsForTheHolder) {
  KXCriticalSection section;
  Holder holder(section);
  std::thread releaser([&] {
    SysSleep(20);
    holder.Release();
  });
  CriticalSectionLock lock(section, false);
  EXPECT_TRUE(lock.TryLockFor(CriticalSectionLock::kWaitForever));
  EXPECT_EQ(lock.GetCount(), 1u);
  lock.Unlock();
  releaser.join();
}

TEST(CriticalSectionLock, ExcludesConcurrentWriters) {
  KXCriticalSection section;
  // Plain, not atomic, so that a failure of the lock can show up as lost increments; 4 threads of
  // 20000 passes must give 80000.
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        CriticalSectionLock lock(section, false);
        lock.Lock();
        // Every seventh pass enters twice, starting with i = 0. The destructor must leave twice as
        // well, or the other threads would wait for good and the joins below would not return.
        if (i % 7 == 0) {
          lock.Lock();  // re-entrant
        }
        ++counter;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, 80000);
}

// Captures what the deadlock report logs and writes.
struct ReportCapture {
  static std::mutex lock;
  static std::vector<std::string> logged;
  static std::vector<int> loggedSeverity;
  static std::vector<uint32_t> loggedId;
  static std::vector<std::string> reports;
  static std::vector<int32_t> dumpTypeDuringReport;
  static int32_t dumpType;
  static bool loaded;
  static int readCount;

  static void Log(kx_core_ns::CoreLogTarget target, int severity, unsigned id,
                  const std::string& text) {
    if (target != kx_core_ns::CoreLogTarget::Default) return;
    std::lock_guard<std::mutex> guard(lock);
    logged.emplace_back(text);
    loggedSeverity.push_back(severity);
    loggedId.push_back(id);
  }
  static int32_t GetType() { return dumpType; }
  static void SetType(int32_t type) { dumpType = type; }
  static void Write(const char* reason) {
    std::lock_guard<std::mutex> guard(lock);
    reports.emplace_back(reason);
    dumpTypeDuringReport.push_back(dumpType);
  }
  static bool IsLoaded() { return loaded; }
  static bool ReadBool(const char*, bool) {
    ++readCount;
    return true;
  }
  static int32_t ReadInt(const char*, int32_t) { return 3; }
};
std::mutex ReportCapture::lock;
std::vector<std::string> ReportCapture::logged;
std::vector<int> ReportCapture::loggedSeverity;
std::vector<uint32_t> ReportCapture::loggedId;
std::vector<std::string> ReportCapture::reports;
std::vector<int32_t> ReportCapture::dumpTypeDuringReport;
int32_t ReportCapture::dumpType = 0;
bool ReportCapture::loaded = false;
int ReportCapture::readCount = 0;

class DeadlockReport : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetLockSettingsCache();
    ReportCapture::loaded = true;
    ReportCapture::readCount = 0;
    ReportCapture::dumpType = 0;
    kx_core_ns::SetCoreLogHook(&ReportCapture::Log);
    SetCrashReportHooks({&ReportCapture::GetType, &ReportCapture::SetType, &ReportCapture::Write});
    SetConfigReadHooks(
        {&ReportCapture::IsLoaded, &ReportCapture::ReadBool, &ReportCapture::ReadInt});
  }
  void TearDown() override {
    kx_core_ns::SetCoreLogHook(nullptr);
    SetCrashReportHooks({});
    SetConfigReadHooks({});
    detail::ResetLockSettingsCache();
  }
};

TEST_F(DeadlockReport, TimedOutWaitIsReportedThenTheSectionIsEntered) {
  KXCriticalSection section;
  Holder holder(section);
  std::thread releaser([&] {
    // Release once the report is out, so the caller then waits on and gets the section.
    for (;;) {
      {
        // The guard ends before the sleep; held across it, it would hold up Log, which needs the
        // same mutex to append the entry this loop waits for.
        std::lock_guard<std::mutex> guard(ReportCapture::lock);
        if (!ReportCapture::logged.empty()) {
          break;
        }
      }
      SysSleep(1);
    }
    holder.Release();
  });
  CriticalSectionLock lock(section, false);
  // A wait past the limit is reported but not given up: the call returns only with the section
  // entered. The 2500 ms limit appears in the text as whole seconds, 2500 / 1000 = 2.
  lock.LockWithDeadlockReport(2500);
  releaser.join();
  EXPECT_EQ(lock.GetCount(), 1u);
  EXPECT_EQ(section.GetOwningThread(), SysGetCurrentThreadId());

  const std::string expected =
      "Potential Deadlock detected! Logging Stack after waiting for 2 seconds. "
      "Current Thread ID: " +
      std::to_string(SysGetCurrentThreadId()) +
      ". Thread that owns the CriticalSection: " + std::to_string(holder.ThreadId()) + ".";
  ASSERT_EQ(ReportCapture::reports.size(), 1u);
  EXPECT_EQ(ReportCapture::reports[0], expected);
  EXPECT_EQ(ReportCapture::dumpTypeDuringReport[0], 3);  // the configured type
  EXPECT_EQ(ReportCapture::dumpType, 0);                 // restored afterwards
  ASSERT_EQ(ReportCapture::logged.size(), 1u);
  EXPECT_EQ(ReportCapture::logged[0], expected + " Generated Mini dump.");
  EXPECT_EQ(ReportCapture::loggedSeverity[0], 0);
  EXPECT_EQ(ReportCapture::loggedId[0], 1u);
  ReportCapture::logged.clear();
  ReportCapture::reports.clear();
}

TEST_F(DeadlockReport, SettingIsReadOnceAndFixedAtDefaultWhenStoreNotLoaded) {
  ReportCapture::loaded = false;
  EXPECT_FALSE(IsDeadlockDetectionEnabled());
  ReportCapture::loaded = true;
  EXPECT_FALSE(IsDeadlockDetectionEnabled());  // first use before the load fixed the default
  EXPECT_EQ(GetDeadlockMiniDumpType(), 3);
  // The first query fixed the value without asking ReadBool, so loading the store afterwards
  // changes nothing until the cache is reset.
  EXPECT_EQ(ReportCapture::readCount, 0);

  detail::ResetLockSettingsCache();
  EXPECT_TRUE(IsDeadlockDetectionEnabled());
  EXPECT_TRUE(IsDeadlockDetectionEnabled());
  EXPECT_EQ(ReportCapture::readCount, 1);
}

// Queries the setting from inside its own read. The nested call must come back at once with false,
// while the outer query still ends with the true returned here.
bool ReadBoolTakingALock(const char*, bool) {
  // The store's own lock taken while the setting is read: must not wait on itself.
  EXPECT_FALSE(IsDeadlockDetectionEnabled());
  return true;
}

bool ReadBoolThrowing(const char*, bool) { throw std::runtime_error("store failure"); }

TEST_F(DeadlockReport, ReaderThreadGetsCachedValueAndFailedReadIsRetried) {
  SetConfigReadHooks({&ReportCapture::IsLoaded, &ReadBoolTakingALock, &ReportCapture::ReadInt});
  EXPECT_TRUE(IsDeadlockDetectionEnabled());

  detail::ResetLockSettingsCache();
  SetConfigReadHooks({&ReportCapture::IsLoaded, &ReadBoolThrowing, &ReportCapture::ReadInt});
  // A read that throws passes its exception to the caller and must leave nothing cached, so the
  // next query asks the store again and gets true.
  EXPECT_THROW(IsDeadlockDetectionEnabled(), std::runtime_error);
  SetConfigReadHooks({&ReportCapture::IsLoaded, &ReportCapture::ReadBool, &ReportCapture::ReadInt});
  EXPECT_TRUE(IsDeadlockDetectionEnabled());
}

TEST(CriticalSectionLockDetectionOff, LockWaitsWithoutReport) {
  detail::ResetLockSettingsCache();
  int reports = 0;
  static int* s_reports = &reports;
  SetCrashReportHooks({nullptr, nullptr, [](const char*) { ++*s_reports; }});
  KXCriticalSection section;
  {
    Holder holder(section);
    std::thread releaser([&] {
      SysSleep(30);
      holder.Release();
    });
    CriticalSectionLock lock(section, false);
    lock.Lock();
    EXPECT_EQ(lock.GetCount(), 1u);
    releaser.join();
  }
  EXPECT_EQ(reports, 0);
  SetCrashReportHooks({});
}

}  // namespace
}  // namespace kx_coreutils_ns
