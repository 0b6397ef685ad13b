// Execution requests: work carried to a receiver's thread. A task record in the pool names a
// callable of this process (by token, see request_types.h); a small task handle that points at
// the task is queued to the receiver, whose loop runs the task when the handle's generation and
// arm word still match. Disarming bumps the generation, so handles made before can never run.
#pragma once

#include <cstdint>
#include <memory>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"

namespace kxm::ipc {

using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::RecordPtr;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::sIPCMessagePtr;

namespace detail {

// The work of a task, in process memory.
class cCallable {
 public:
  virtual ~cCallable() = default;
  virtual void Run() {}
  virtual std::unique_ptr<cCallable> Clone() const { return std::make_unique<cCallable>(); }
};

// Calls one member function of T on a bound object.
template <class T, void (T::*F)()>
class cCallableWithNoArg : public cCallable {
 public:
  explicit cCallableWithNoArg(T* object) : m_object(object) {}
  void Run() override {
    if (m_object) (m_object->*F)();
  }
  std::unique_ptr<cCallable> Clone() const override {
    return std::make_unique<cCallableWithNoArg>(m_object);
  }

 private:
  T* m_object;
};

}  // namespace detail

// A typed view of a task record (48 bytes).
class TaskRecord {
 public:
  static constexpr uint32_t kCallable = 0, kRefCount = 4, kOwner = 8, kRunning = 32, kPending = 34,
                            kGeneration = 40, kArm = 44, kSize = 48;
  explicit TaskRecord(uint8_t* payload) : m_p(payload) {}
  uint8_t* Payload() const { return m_p; }

  uint32_t CallableToken() const;
  uint32_t Owner() const;
  uint32_t Generation() const;
  uint32_t ArmWord() const;
  uint16_t Running() const;
  bool Pending() const;
  // Sets the pending flag; true when it already was set (a handle is queued).
  bool MarkPending();
  void ClearPending();
  // Stops the task from running through handles made so far.
  void Disarm();
  // Makes the task runnable (arm word 1).
  void Arm();

 private:
  friend class cExecutionRequestManager;
  uint8_t* m_p;
};

// A use of a task reached through a shared handle.
class ExecutionRequestPtr {
 public:
  ExecutionRequestPtr() = default;
  // Attaches to the task the handle names (one use of its slot); empty when the handle is empty
  // or does not name a task.
  ExecutionRequestPtr(const MMSharedPoolPtr& pool, SharedHandleRef handle);
  bool IsValid() const { return m_record.IsValid(); }
  TaskRecord Task() const { return TaskRecord(m_record.Payload()); }
  bool MarkPending() { return Task().MarkPending(); }
  void ClearPending() { Task().ClearPending(); }
  void Disarm() { Task().Disarm(); }
  // Gives up the use; at the last one the callable is freed and the buffer returned.
  void Reset() { m_record.Release(); }

 private:
  RecordPtr m_record;
};

class cExecutionRequestManager {
 public:
  explicit cExecutionRequestManager(const MMSharedPoolPtr& pool);
  // Drains and closes both allocators, then drops the pool.
  ~cExecutionRequestManager();
  cExecutionRequestManager(const cExecutionRequestManager&) = delete;
  cExecutionRequestManager& operator=(const cExecutionRequestManager&) = delete;

  // A fresh record without waiting, else from a freshly cut buffer (waiting at most 1 ms).
  bool AllocateTask(sIPCMessagePtr& out);
  bool AllocateTaskHandle(sIPCMessagePtr& out);

  // A fresh task running `callable`, disarmed until Arm.
  bool CreateTask(sIPCMessagePtr& out, std::unique_ptr<detail::cCallable> callable);
  template <class T, void (T::*F)()>
  bool CreateCallable(sIPCMessagePtr& out, T* object) {
    return CreateTask(out, std::make_unique<detail::cCallableWithNoArg<T, F>>(object));
  }
  // A handle for the task the shared handle names, carrying the task's generation and arm word.
  bool CreateTaskHandle(sIPCMessagePtr& out, SharedHandleRef task);
  // A copy of a task (possibly of another pool) in this manager's pool; the old one is freed.
  bool CloneTask(sIPCMessagePtr& oldTask, sIPCMessagePtr& out);
  // Give records back to their allocators (released plainly when from another pool).
  void FreeTask(sIPCMessagePtr& task);
  void FreeTaskHandle(sIPCMessagePtr& handle);

  MMSharedPoolPtr GetPool() const { return m_pool; }
  kx_smq_ns::RequestAllocator& TaskAllocator() { return m_tasks; }
  kx_smq_ns::RequestAllocator& HandleAllocator() { return m_handles; }

 private:
  kx_smq_ns::RequestAllocator m_handles;
  kx_smq_ns::RequestAllocator m_tasks;
  MMSharedPoolPtr m_pool;
};

// Runs what a popped task handle names when it is still armed with the handle's generation,
// then gives the handle back to `manager`. True when the task ran.
bool RunTaskHandle(sIPCMessagePtr& handle, cExecutionRequestManager& manager);

// Callables of this process's tasks (tests and diagnostics).
size_t LiveCallables();

}  // namespace kxm::ipc
