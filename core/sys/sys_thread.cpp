// Threads of the operating-system layer: start, name, join and close threads, and sleep.
#include "core/sys/sys_thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/sys/tls_storage.h"
#include "platform/fault_signals.h"
#include "platform/thread_id.h"
#include "platform/thread_names.h"

namespace kx_coreutils_ns {

// Threads run detached, and everything others learn about them goes through this reference-counted
// record. SysThreadCreate gives one reference to the context and one to the thread; ThreadEntry
// stores the exit code with Finish, which wakes the joiners, and then drops the thread's
// reference. Whoever drops the last reference deletes the record, so a handle outlives its thread.
// Start-up is a handshake over StartBlock: the thread publishes its id and waits, the creator
// fills the context and names the thread, then lets the routine run.
struct SysThreadRecord {
  std::atomic<int32_t> refs{1};
  std::mutex lock;
  std::condition_variable ended;
  bool finished = false;
  uint32_t exitCode = SYS_THREAD_STILL_ACTIVE;
  uint32_t threadId = 0;

  // Relaxed order is enough, because the caller must already hold a reference that keeps the
  // record alive.
  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Drop() {
    // The acquire-release order makes what other holders did to the record visible to the thread
    // that deletes it.
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }
  // The caller must still hold a reference, since the record's lock and condition are in use until
  // this returns.
  void Finish(uint32_t code) {
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    exitCode = code;
    ended.notify_all();
  }
};

namespace {

// The record of the calling thread: set by our thread entry, or made on first request for
// threads started elsewhere (the holder marks it ended when the thread goes).
struct CurrentRecordHolder {
  SysThreadRecord* record = nullptr;
  // True only for a record made by CurrentRecord. ThreadEntry leaves it false because it finishes
  // and drops its record itself.
  bool owned = false;
  ~CurrentRecordHolder() {
    if (owned && record != nullptr) {
      // The real result of a thread started elsewhere is not known here, so its handles report
      // exit code 0.
      record->Finish(0);
      record->Drop();
    }
  }
};
thread_local CurrentRecordHolder t_current;

SysThreadRecord* CurrentRecord() {
  if (t_current.record == nullptr) {
    t_current.record = new SysThreadRecord;
    t_current.record->threadId = kx_platform_ns::CurrentThreadId();
    t_current.owned = true;
  }
  return t_current.record;
}

// Shared by creator and new thread during start-up. The thread deletes it at its end; the creator
// does so only when pthread_create fails.
struct StartBlock {
  SysThreadRoutine routine = nullptr;
  void* argument = nullptr;
  bool selfClosing = false;
  uint32_t threadId = 0;
  SysThreadRecord* record = nullptr;
  // 0 created, 1 thread id published, 2 resumed.
  std::atomic<uint32_t> stage{0};
};

void* ThreadEntry(void* raw) {
  auto* block = static_cast<StartBlock*>(raw);
  SysThreadRecord* record = block->record;
  // The thread's own resources are in place before its creator goes on: first use of a
  // thread-local with a destructor allocates, which may fail once the creator has used up memory.
  t_current.record = record;
  // A stack overflow on this thread can still be reported.
  kx_platform_ns::EnsureAlternateSignalStack();
  block->threadId = kx_platform_ns::CurrentThreadId();
  // The release order pairs with the creator's acquire wait, so the creator sees threadId once it
  // sees stage 1.
  block->stage.store(1, std::memory_order_release);
  block->stage.notify_one();
  // Stay "suspended" until the creator has filled the context and named the thread.
  block->stage.wait(1, std::memory_order_acquire);

  const uint32_t code = block->routine != nullptr ? block->routine(block->argument) : 0;

  // Per-thread items go before the thread counts as ended, so a joiner sees them released.
  NTLSStorage::detail::ReleaseCurrentThreadItems();
  kx_platform_ns::ForgetThreadName(block->threadId);
  t_current.record = nullptr;
  // Joiners may return from here on, so all cleanup they rely on must come before this line.
  record->Finish(code);
  // The context keeps its pointer, so a self-closing thread's context must not be closed as well:
  // that would drop one reference twice.
  if (block->selfClosing) {
    record->Drop();  // the creator's handle
  }
  record->Drop();  // the thread's own reference
  delete block;
  return nullptr;
}

// The predicate covers a thread that ended before the call and spurious wake-ups. A timeout of 0
// just polls the current state.
int32_t WaitForRecord(SysThreadRecord* record, int32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(record->lock);
  if (timeoutMs < 0) {
    record->ended.wait(guard, [record] { return record->finished; });
    return SYS_THREAD_JOIN_ENDED;
  }
  const bool done = record->ended.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                           [record] { return record->finished; });
  return done ? SYS_THREAD_JOIN_ENDED : SYS_THREAD_JOIN_TIMEOUT;
}

}  // namespace

int SysThreadCreate(SysThread* context, SysThreadRoutine routine, void* argument, const char* name,
                    bool selfClosing, const char* sourceFile, int sourceLine) {
  if (context == nullptr) {
    throw std::runtime_error("SysThreadCreate: invalid thread context");
  }
  if (routine == nullptr) {
    throw std::runtime_error("SysThreadCreate: invalid start routine");
  }
  auto* block = new StartBlock;
  block->routine = routine;
  block->argument = argument;
  block->selfClosing = selfClosing;
  block->record = new SysThreadRecord;
  block->record->refs.store(2, std::memory_order_relaxed);  // the context's and the thread's

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Joining goes through the record and there is no pthread_join, so the system must free the
  // thread's resources by itself.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &ThreadEntry, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started and the context has not been filled, so both objects are deleted directly
    // whatever the reference count says.
    delete block->record;
    delete block;
    return 1;
  }
  // Blocks until the thread has stored its id. The id and record are then copied out while the
  // thread is parked at stage 1, because it deletes the block when it finishes.
  block->stage.wait(0, std::memory_order_acquire);
  const uint32_t threadId = block->threadId;
  SysThreadRecord* record = block->record;
  record->threadId = threadId;
  context->m_threadId = threadId;
  context->m_handle = record;

  std::string threadName = name != nullptr ? name : "";
  // A missing name becomes the place of creation, for example "worker.cpp @ 42".
  if (threadName.empty()) {
    threadName =
        std::string(sourceFile != nullptr ? sourceFile : "") + " @ " + std::to_string(sourceLine);
  }
  // Done while the thread is parked, so its routine starts with the name in place and
  // ForgetThreadName cannot run before the name is set.
  SysThreadSetName(threadName.c_str(), threadId);

  block->stage.store(2, std::memory_order_release);
  block->stage.notify_one();
  return 0;
}

void SysThreadSetName(const char* name, uint32_t threadId) {
  if (name == nullptr || *name == '\0') {
    return;
  }
  kx_platform_ns::SetThreadName(threadId, name);
  // Threads started by SysThreadCreate have their name forgotten in ThreadEntry and need no
  // forgetter.
  const bool startedHere = t_current.record != nullptr && !t_current.owned;
  if (threadId == kx_platform_ns::CurrentThreadId() && !startedHere) {
    // A thread started elsewhere that names itself: forget the name when it ends.
    thread_local struct NameForgetter {
      uint32_t id = 0;
      ~NameForgetter() { kx_platform_ns::ForgetThreadName(id); }
    } t_forgetter;
    t_forgetter.id = threadId;
  }
}

std::string SysThreadGetName(uint32_t threadId) { return kx_platform_ns::GetThreadName(threadId); }

int32_t SysThreadJoin(SysThread* context, uint32_t* exitCode, int32_t timeoutMs) {
  if (context == nullptr || context->m_handle == nullptr) {
    throw std::runtime_error("SysThreadJoin: invalid thread context");
  }
  // A thread waiting for itself would block, because its record is finished only after its routine
  // returns. The exit code is left untouched in this case.
  if (context->m_threadId == kx_platform_ns::CurrentThreadId() ||
      context->m_handle == t_current.record) {
    return SYS_THREAD_JOIN_SELF;
  }
  // The exit code is read after the wait, under a new lock. A thread ending in between can thus
  // give a time-out result together with its real exit code.
  const int32_t result = WaitForRecord(context->m_handle, timeoutMs);
  if (exitCode != nullptr) {
    *exitCode = SysThreadGetExitCode(context->m_handle);
  }
  return result;
}

int32_t SysThreadJoinAndCloseIfEnded(SysThread* context, uint32_t* exitCode, int32_t timeoutMs) {
  const int32_t result = SysThreadJoin(context, exitCode, timeoutMs);
  if (result == SYS_THREAD_JOIN_ENDED) {
    SysThreadClose(context);
  }
  return result;
}

int32_t SysThreadJoinAndClose(SysThread* context, uint32_t* exitCode, int32_t timeoutMs) {
  const int32_t result = SysThreadJoin(context, exitCode, timeoutMs);
  // After a time-out the thread runs on; its own reference keeps the record alive. If the join
  // throws, this line is not reached.
  SysThreadClose(context);
  return result;
}

// Clearing the context makes a second close do nothing.
void SysThreadClose(SysThread* context) {
  if (context == nullptr) {
    return;
  }
  if (context->m_handle != nullptr) {
    context->m_handle->Drop();
    context->m_handle = nullptr;
  }
  context->m_threadId = 0;
}

// The context is overwritten without closing a handle it may hold, so it should be empty on entry.
// On a thread started elsewhere the first call creates the record.
void SysThreadGetCurrent(SysThread* context) {
  SysThreadRecord* record = CurrentRecord();
  record->AddRef();
  context->m_threadId = kx_platform_ns::CurrentThreadId();
  context->m_handle = record;
}

uint32_t SysThreadGetId(const SysThread* context) {
  return context != nullptr ? context->m_threadId : 0;
}

uint32_t SysGetCurrentThreadId() { return kx_platform_ns::CurrentThreadId(); }

SysThreadHandle SysThreadDuplicateHandle(SysThreadHandle handle) {
  if (handle != nullptr) {
    handle->AddRef();
  }
  return handle;
}

// A routine that itself returns 259 looks as if it were still running; only the join result tells
// the two apart.
uint32_t SysThreadGetExitCode(SysThreadHandle handle) {
  if (handle == nullptr) {
    return SYS_THREAD_STILL_ACTIVE;
  }
  std::lock_guard<std::mutex> guard(handle->lock);
  return handle->finished ? handle->exitCode : SYS_THREAD_STILL_ACTIVE;
}

void SysThreadCloseHandle(SysThreadHandle handle) {
  if (handle != nullptr) {
    handle->Drop();
  }
}

void SysSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    ::sched_yield();
    return;
  }
  // Splits into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void SysSleepMicroseconds(uint64_t microseconds) {
  const uint64_t ms = microseconds / 1000;
  // Rounds down, with a minimum of 1: 2500 gives 2 ms, 999 and 0 give 1 ms. The cap keeps very
  // large values from wrapping in the 32-bit cast.
  SysSleep(ms == 0 ? 1 : static_cast<uint32_t>(ms > 0xFFFFFFFEu ? 0xFFFFFFFEu : ms));
}

}  // namespace kx_coreutils_ns
