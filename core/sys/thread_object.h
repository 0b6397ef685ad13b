// ThreadObject: the base of objects that own one library thread. Start runs Run on a new
// thread; Run polls the stop flag; WaitForExit joins (or, on the thread itself, only lets go of
// the handle). ContainableThreadObject<T> runs a member function of another object and can
// live in arrays; ThreadedReaderBase<T> keeps a group of them for one queue reader.
//
// A class deriving from ThreadObject with members of its own that Run uses must stop its
// thread in its own destructor (RequestStop, then WaitForExit): the base destructor runs after
// those members are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "core/sys/sys_thread.h"

namespace kx_coreutils_ns {

class ThreadObject {
 public:
  ThreadObject() = default;
  ThreadObject(const ThreadObject&) = delete;
  ThreadObject& operator=(const ThreadObject&) = delete;
  // When a thread runs: sets the stop flag and waits for it to end.
  virtual ~ThreadObject();

  // Starts Run(runArgument) on a thread named name. False when a thread already runs or the
  // thread cannot be created. With waitForStart it returns after the thread has recorded its
  // id. With mode 1 the thread closes its own handle. Throws the event's runtime error when
  // the start event cannot be made.
  bool Start(const std::string& name, void* runArgument, uint32_t mode, bool waitForStart);
  // Ends the object's hold on its thread: joins it without limit (on the thread itself only
  // releases the handle). Never fails.
  void WaitForExit();
  // True while the thread has not ended.
  bool IsRunning() const;

  void RequestStop() { m_stop.store(true, std::memory_order_relaxed); }
  bool IsStopRequested() const { return m_stop.load(std::memory_order_relaxed); }
  bool IsNotRunning() const { return m_notRunning.load(std::memory_order_acquire); }
  uint32_t GetRunningThreadId() const { return m_runningThreadId.load(std::memory_order_acquire); }
  const SysThread& GetThread() const { return m_thread; }

 protected:
  virtual uint32_t Run(void* runArgument) = 0;

 private:
  struct StartRecord;
  static uint32_t ThreadEntry(void* argument);

  std::atomic<bool> m_stop{true};
  uint32_t m_mode = 0;
  std::atomic<bool> m_notRunning{true};
  SysThread m_thread;
  std::atomic<uint32_t> m_runningThreadId{0};
};

template <class T>
class ContainableThreadObject : public ThreadObject {
 public:
  using MemberFunction = uint32_t (T::*)(void*);

  // The run argument of Start: made by the starter, freed by Run.
  struct BoundCall {
    MemberFunction function;
    T* object;
    void* argument;
  };

  ~ContainableThreadObject() override {
    if (!IsNotRunning()) {
      RequestStop();
      WaitForExit();
    }
  }

  // Starts object->function(argument) on a new thread.
  bool StartCall(const std::string& name, T* object, MemberFunction function, void* argument,
                 bool waitForStart = true) {
    auto* call = new BoundCall{function, object, argument};
    bool started = false;
    try {
      started = Start(name, call, 0, waitForStart);
    } catch (...) {
      delete call;
      throw;
    }
    if (!started) {
      delete call;
    }
    return started;
  }

 protected:
  uint32_t Run(void* runArgument) override {
    auto* record = static_cast<BoundCall*>(runArgument);
    const BoundCall call = *record;
    delete record;
    return (call.object->*call.function)(call.argument);
  }
};

// A group of reader threads running one member function of their owner.
template <class T>
class ThreadedReaderBase {
 public:
  using MemberFunction = typename ContainableThreadObject<T>::MemberFunction;

  struct Threads {
    std::unique_ptr<ContainableThreadObject<T>[]> m_threads;
    uint32_t m_count = 0;
    std::atomic<uint32_t> m_started{0};
  };

  ThreadedReaderBase() = default;
  ThreadedReaderBase(const ThreadedReaderBase&) = delete;
  ThreadedReaderBase& operator=(const ThreadedReaderBase&) = delete;
  virtual ~ThreadedReaderBase() = default;

  // Starts count threads named name running owner->function(argument), each start waiting
  // until its thread runs. False when the group was already started (without a stop between)
  // or when a thread could not be started (the others are then stopped again).
  bool StartThreads(uint32_t count, const std::string& name, T* owner, MemberFunction function,
                    void* argument) {
    if (!m_group) {
      m_group = std::make_shared<Threads>();
    }
    Threads& group = *m_group;
    uint32_t expected = 0;
    if (!group.m_started.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      return false;
    }
    group.m_threads.reset();
    group.m_count = count;
    if (count == 0) {
      return true;
    }
    group.m_threads.reset(new ContainableThreadObject<T>[count]);
    bool allStarted = true;
    for (uint32_t i = 0; i < count && allStarted; ++i) {
      allStarted = group.m_threads[i].StartCall(name, owner, function, argument, true);
    }
    if (!allStarted) {
      for (uint32_t i = 0; i < count; ++i) {
        group.m_threads[i].RequestStop();
      }
      WakeReaderThreads(count);
      for (uint32_t i = 0; i < count; ++i) {
        group.m_threads[i].WaitForExit();
      }
      return false;
    }
    return true;
  }

  // Marks every thread to stop, wakes them (once per thread) and waits for every thread other
  // than the calling one to end. False when the group was not started.
  bool StopThreads() {
    if (!m_group) {
      return false;
    }
    Threads& group = *m_group;
    uint32_t expected = 1;
    if (!group.m_started.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      return false;
    }
    for (uint32_t i = 0; i < group.m_count; ++i) {
      group.m_threads[i].RequestStop();
    }
    WakeReaderThreads(group.m_count);
    for (uint32_t i = 0; i < group.m_count; ++i) {
      group.m_threads[i].WaitForExit();
    }
    return true;
  }

  uint32_t GetThreadCount() const { return m_group ? m_group->m_count : 0; }
  bool IsStarted() const { return m_group && m_group->m_started.load() == 1; }
  // The shared thread group (created by the first start).
  std::shared_ptr<Threads> GetThreads() const { return m_group; }

 protected:
  // Wakes up to count reader threads waiting on the owner's queue so they see their stop flag.
  virtual void WakeReaderThreads(uint32_t /*count*/) {}

 private:
  std::shared_ptr<Threads> m_group;
};

}  // namespace kx_coreutils_ns
