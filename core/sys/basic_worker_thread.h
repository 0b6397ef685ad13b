// BasicWorkerThread<Owner, N>: one worker thread of an owner class. The owner derives from it
// and provides
//   uint32_t WorkerLoop();               // the loop; its result is the thread's exit code
//   SYSThreadCondition& GetStopEvent();  // signalled by Stop to end the loop
// N tells apart several workers of one owner.
#pragma once

#include <cstdint>
#include <string>

#include "core/sys/sys_thread.h"
#include "core/sys/sys_thread_condition.h"

namespace kx_coreutils_ns {

template <class Owner, int N = 0>
class BasicWorkerThread {
 public:
  static constexpr int32_t kStopWaitMs = 15000;

  BasicWorkerThread() = default;
  BasicWorkerThread(const BasicWorkerThread&) = delete;
  BasicWorkerThread& operator=(const BasicWorkerThread&) = delete;

  // Starts the worker named name and waits until it runs; false when one already runs.
  bool Start(const char* name) {
    if (m_thread.m_handle != nullptr) {
      return false;
    }
    auto* block = new StartBlock{static_cast<Owner*>(this), SYSThreadCondition(false)};
    SYSThreadCondition started = block->startEvent;
    if (SysThreadCreate(&m_thread, &WorkerEntry, block, name, false, __FILE__, __LINE__) != 0) {
      delete block;
      return false;
    }
    SysConditionWait(started, SYS_WAIT_INFINITE);
    return true;
  }

  // Signals the owner's stop event and waits up to 15000 ms; true when no worker ran or it
  // ended within the wait. The handle is closed either way.
  bool Stop() {
    if (m_thread.m_handle == nullptr) {
      return true;
    }
    static_cast<Owner*>(this)->GetStopEvent().Signal();
    const int32_t result = SysThreadJoinAndClose(&m_thread, nullptr, kStopWaitMs);
    return result == SYS_THREAD_JOIN_ENDED;
  }

  bool IsStarted() const { return m_thread.m_handle != nullptr; }
  uint32_t GetThreadId() const { return m_thread.m_threadId; }

 protected:
  ~BasicWorkerThread() { SysThreadClose(&m_thread); }

 private:
  struct StartBlock {
    Owner* owner;
    SYSThreadCondition startEvent;
  };

  static uint32_t WorkerEntry(void* argument) {
    auto* block = static_cast<StartBlock*>(argument);
    Owner* owner = block->owner;
    block->startEvent.Signal();
    delete block;
    return owner->WorkerLoop();
  }

  SysThread m_thread;
};

}  // namespace kx_coreutils_ns
