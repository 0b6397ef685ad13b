// ThreadObject: the base of objects that own one library thread.
#include "core/sys/thread_object.h"

#include "core/sys/sys_thread_condition.h"

namespace kx_coreutils_ns {
namespace {

// The object whose Run the calling thread executes; cleared when Run destroys its own object,
// so the thread does not touch it afterwards.
thread_local ThreadObject* t_runningObject = nullptr;

}  // namespace

struct ThreadObject::StartRecord {
  SYSThreadCondition startEvent{false};
  ThreadObject* owner = nullptr;
  void* runArgument = nullptr;
  bool waitForStart = false;
};

ThreadObject::~ThreadObject() {
  if (t_runningObject == this) {
    t_runningObject = nullptr;
  }
  if (!m_notRunning.load(std::memory_order_acquire)) {
    RequestStop();
    WaitForExit();
  } else if (m_mode != 1 && m_thread.m_handle != nullptr) {
    SysThreadClose(&m_thread);
  }
}

bool ThreadObject::Start(const std::string& name, void* runArgument, uint32_t mode,
                         bool waitForStart) {
  if (!m_notRunning.load(std::memory_order_acquire)) {
    return false;
  }
  // A handle left from an earlier run goes before the context is reused.
  if (m_mode != 1 && m_thread.m_handle != nullptr) {
    SysThreadClose(&m_thread);
  }
  m_stop.store(false, std::memory_order_relaxed);
  m_notRunning.store(false, std::memory_order_release);
  m_mode = mode;
  m_runningThreadId.store(0, std::memory_order_relaxed);

  StartRecord* record = nullptr;
  try {
    record = new StartRecord;
  } catch (...) {
    m_notRunning.store(true, std::memory_order_release);
    m_stop.store(true, std::memory_order_relaxed);
    throw;
  }
  record->owner = this;
  record->runArgument = runArgument;
  record->waitForStart = waitForStart;
  // Keep the start event: without waiting, the new thread may free the record at once.
  SYSThreadCondition startEvent = record->startEvent;

  if (SysThreadCreate(&m_thread, &ThreadObject::ThreadEntry, record, name.c_str(), mode == 1,
                      __FILE__, __LINE__) != 0) {
    delete record;
    m_notRunning.store(true, std::memory_order_release);
    m_stop.store(true, std::memory_order_relaxed);
    return false;
  }
  if (waitForStart) {
    SysConditionWait(startEvent, SYS_WAIT_INFINITE);
    delete record;
  }
  return true;
}

uint32_t ThreadObject::ThreadEntry(void* argument) {
  auto* record = static_cast<StartRecord*>(argument);
  ThreadObject* self = record->owner;
  void* runArgument = record->runArgument;
  self->m_runningThreadId.store(SysGetCurrentThreadId(), std::memory_order_release);
  if (record->waitForStart) {
    record->startEvent.Signal();  // the starter frees the record
  } else {
    delete record;
  }
  t_runningObject = self;
  const uint32_t result = self->Run(runArgument);
  if (t_runningObject != self) {
    return result;  // Run destroyed its own object
  }
  t_runningObject = nullptr;
  self->m_stop.store(true, std::memory_order_relaxed);
  self->m_notRunning.store(true, std::memory_order_release);
  return result;
}

void ThreadObject::WaitForExit() {
  if (!m_notRunning.load(std::memory_order_acquire)) {
    if (SysGetCurrentThreadId() == m_thread.m_threadId) {
      if (m_mode != 1) {
        SysThreadClose(&m_thread);
      }
    } else if (m_mode == 1) {
      // The thread owns its handle; wait for its Run to return.
      while (!m_notRunning.load(std::memory_order_acquire)) {
        SysSleep(1);
      }
    } else {
      SysThreadJoinAndClose(&m_thread, nullptr, -1);
    }
    m_notRunning.store(true, std::memory_order_release);
    return;
  }
  if (m_mode != 1 && m_thread.m_handle != nullptr) {
    SysThreadClose(&m_thread);
  }
}

bool ThreadObject::IsRunning() const {
  if (m_mode == 1) {
    return !m_notRunning.load(std::memory_order_acquire);  // the thread owns its handle
  }
  return m_thread.m_handle != nullptr &&
         SysThreadGetExitCode(m_thread.m_handle) == SYS_THREAD_STILL_ACTIVE;
}

}  // namespace kx_coreutils_ns
