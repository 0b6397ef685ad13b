// Tasks, task handles and the execution-request manager.
#include "messaging/transport/pool/execution_request.h"

#include <unistd.h>

#include "messaging/transport/pool/process_token_table.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "platform/thread_id.h"

namespace kxm::ipc {

using kx_smq_ns::SharedI32;
using kx_smq_ns::SharedU16;
using kx_smq_ns::SharedU32;
namespace request = kx_smq_ns::request;

namespace {

// Byte offsets in the 16-byte task handle record. The task reference starts at 8 and has the
// remaining 8 bytes.
constexpr uint32_t kHandleGeneration = 0, kHandleArm = 4, kHandleTask = 8;

// The table is allocated once and never deleted, so a record that is reset during static
// destruction can still look up its callable.
kx_smq_ns::ProcessTokenTable<detail::cCallable>& Callables() {
  static auto* table = new kx_smq_ns::ProcessTokenTable<detail::cCallable>();
  return *table;
}

uint32_t Self() { return kx_platform_ns::CurrentProcessId(); }

// A task's last use went: its callable goes with it (only the owner holds it).
void ResetTask(uint32_t requestType, uint8_t* payload) {
  // The hook is also handed the request type, and other records have no callable token at this
  // offset.
  if (requestType != request::kTask) return;
  TaskRecord task(payload);
  SharedU32 token(payload + TaskRecord::kCallable);
  // The exchange lets just one caller see the non-zero token, so a callable is removed at most
  // once.
  const uint32_t t = token.Exchange(0);
  if (t != 0 && task.Owner() == Self()) Callables().Remove(t);
}

// The comma expression installs the hook while this constant is initialised; its value is true
// regardless.
const bool g_hookInstalled = (kx_smq_ns::SetRecordResetHook(&ResetTask), true);

}  // namespace

size_t LiveCallables() { return Callables().Size(); }

uint32_t TaskRecord::CallableToken() const { return SharedU32(m_p + kCallable).Acquire(); }
uint32_t TaskRecord::Owner() const { return SharedU32(m_p + kOwner).Acquire(); }
uint32_t TaskRecord::Generation() const { return SharedU32(m_p + kGeneration).Fenced(); }
uint32_t TaskRecord::ArmWord() const { return SharedU32(m_p + kArm).Fenced(); }
uint16_t TaskRecord::Running() const { return SharedU16(m_p + kRunning).Fenced(); }
bool TaskRecord::Pending() const { return SharedU16(m_p + kPending).Fenced() != 0; }

// The exchange succeeds only from 0 to 1. Of two racing callers one gets false, and that one is to
// queue the handle.
bool TaskRecord::MarkPending() {
  uint16_t expected = 0;
  return !SharedU16(m_p + kPending).CompareExchange(expected, 1);
}

void TaskRecord::ClearPending() { SharedU16(m_p + kPending).Release(0); }

// Only the call that turns the arm half-word from 1 to 0 goes on, so repeated calls raise the
// generation once.
void TaskRecord::Disarm() {
  uint16_t armed = 1;
  if (!SharedU16(m_p + kArm).CompareExchange(armed, 0)) return;
  SharedU32(m_p + kGeneration).Add(1);
  ClearPending();
}

// Raises the generation as Disarm does. A handle made at generation 3 stays dead after a disarm
// (4) and a new arming (5), although the arm word is 1 again.
void TaskRecord::Arm() {
  uint16_t disarmed = 0;
  if (!SharedU16(m_p + kArm).CompareExchange(disarmed, 1)) return;
  // A new arming starts a new generation with nothing queued.
  SharedU32(m_p + kGeneration).Add(1);
  ClearPending();
}

ExecutionRequestPtr::ExecutionRequestPtr(const MMSharedPoolPtr& pool, SharedHandleRef handle) {
  (void)kx_smq_ns::SharedObjectRef::Read(pool, handle, m_record, kx_smq_ns::kTaskKey);
}

cExecutionRequestManager::cExecutionRequestManager(const MMSharedPoolPtr& pool)
    : m_handles(request::kTaskHandle, 16),
      m_tasks(request::kTask, TaskRecord::kSize),
      m_pool(pool) {
  (void)g_hookInstalled;
  (void)m_handles.OpenLocal(pool);
  (void)m_tasks.OpenLocal(pool);
}

// Handles hold counted uses of tasks, so they are drained before the tasks. The pool is dropped
// last because both allocators were opened on it.
cExecutionRequestManager::~cExecutionRequestManager() {
  m_handles.Drain();
  m_handles.CloseLocal();
  m_tasks.Drain();
  m_tasks.CloseLocal();
  m_pool.Reset();
}

bool cExecutionRequestManager::AllocateTask(sIPCMessagePtr& out) {
  return m_tasks.TakeOrCarve(out, 1);
}

bool cExecutionRequestManager::AllocateTaskHandle(sIPCMessagePtr& out) {
  return m_handles.TakeOrCarve(out, 1);
}

// Builds the task in a local reference and assigns `out` only on success, so a failure gives the
// record back and leaves `out` as it was.
bool cExecutionRequestManager::CreateTask(sIPCMessagePtr& out,
                                          std::unique_ptr<detail::cCallable> callable) {
  sIPCMessagePtr task;
  if (!AllocateTask(task)) return false;
  if (kx_smq_ns::TypeKeyOf(task) != kx_smq_ns::kTaskKey) {
    FreeTask(task);
    return false;
  }
  const uint32_t token = Callables().Add(std::move(callable));
  if (token == 0) {
    FreeTask(task);
    return false;
  }
  uint8_t* p = kx_smq_ns::RecordPayload(task);
  SharedU32(p + TaskRecord::kOwner).SetRelaxed(Self());
  // The token is published after the owner, so whoever acquires a non-zero token, as ResetTask
  // does, also sees whose table it belongs to.
  SharedU32(p + TaskRecord::kCallable).Release(token);
  out = std::move(task);
  return true;
}

bool cExecutionRequestManager::CreateTaskHandle(sIPCMessagePtr& out, SharedHandleRef task) {
  sIPCMessagePtr handle;
  if (!AllocateTaskHandle(handle)) return false;
  sIPCMessagePtr temporary;
  // The use is counted while the task reference's access count is held, so that a concurrent
  // release by the owner cannot free the task between the copy and the count.
  if (!task.EnterRead()) {
    FreeTaskHandle(handle);
    return false;
  }
  const bool copied = kx_smq_ns::CopyFromHandle(temporary, m_pool, task) &&
                      kx_smq_ns::TypeKeyOf(temporary) == kx_smq_ns::kTaskKey;
  if (copied) {
    // The use count lies at the start of the slot, kSlotPayload bytes before the payload. The
    // added use is the one the new handle will carry.
    SharedI32(kx_smq_ns::RecordPayload(temporary) - kx_smq_ns::kSlotPayload).Add(1);
    temporary.Mark();  // counted now: this process's to give back
  }
  task.LeaveRead(*m_pool);
  if (!copied) {
    if (temporary.IsValid()) {  // took no count: only its entry goes back
      const kx_smq_ns::EntryRef entry = temporary.Held();
      temporary.Detach();
      m_pool->ReturnQueueEntry(entry);
    }
    FreeTaskHandle(handle);
    return false;
  }
  uint8_t* taskPayload = kx_smq_ns::RecordPayload(temporary);
  const TaskRecord record(taskPayload);
  uint8_t* h = kx_smq_ns::RecordPayload(handle);
  // The handle is tied to the task's state at this moment. RunTaskHandle compares both values
  // again, so a later Disarm or Arm makes this handle stale.
  SharedU32(h + kHandleGeneration).SetRelaxed(record.Generation());
  SharedU32(h + kHandleArm).SetRelaxed(record.ArmWord());
  // Moves the counted use into the handle. When that fails the use is still in `temporary` and
  // must be given up here, or the task would never reach its last use.
  if (!SharedHandleRef(h + kHandleTask).Transfer(temporary)) {
    kx_smq_ns::ReleaseRequest(temporary);
    FreeTaskHandle(handle);
    return false;
  }
  if (kx_smq_ns::TypeKeyOf(handle) != kx_smq_ns::kTaskHandleKey) {
    FreeTaskHandle(handle);
    return false;
  }
  out = std::move(handle);
  return true;
}

// The old task is freed only once the clone is complete, so on failure the caller still has it.
bool cExecutionRequestManager::CloneTask(sIPCMessagePtr& oldTask, sIPCMessagePtr& out) {
  if (!oldTask.IsValid()) return false;
  const TaskRecord old(kx_smq_ns::RecordPayload(oldTask));
  // A token has meaning only in the process that added it. For a task of another process, or an
  // unknown token, the clone gets the base callable, whose Run does nothing.
  const detail::cCallable* callable =
      old.Owner() == Self() ? Callables().Resolve(old.CallableToken()) : nullptr;
  sIPCMessagePtr task;
  if (!CreateTask(task, callable ? callable->Clone() : std::make_unique<detail::cCallable>()))
    return false;
  uint8_t* p = kx_smq_ns::RecordPayload(task);
  // A callback running now (the loop runs it while a reconnection moves the task) ends on the
  // old record, which its run holds: the clone starts with none running, or its count would stay
  // up for good and every later expiry be skipped as a slow callback.
  SharedU16(p + TaskRecord::kRunning).SetRelaxed(0);
  // Generation and arm word carry over, so an armed task stays armed without a new call to Arm.
  SharedU32(p + TaskRecord::kGeneration).SetRelaxed(old.Generation());
  SharedU32(p + TaskRecord::kArm).SetRelaxed(old.ArmWord());
  // A handle still queued names the old record and clears the flag there. A copied flag would stay
  // set with no handle to clear it.
  SharedU16(p + TaskRecord::kPending).Release(0);
  FreeTask(oldTask);
  out = std::move(task);
  return true;
}

void cExecutionRequestManager::FreeTask(sIPCMessagePtr& task) { m_tasks.Recycle(task); }

void cExecutionRequestManager::FreeTaskHandle(sIPCMessagePtr& handle) { m_handles.Recycle(handle); }

bool RunTaskHandle(sIPCMessagePtr& handle, cExecutionRequestManager& manager) {
  bool ran = false;
  uint8_t* h = kx_smq_ns::RecordPayload(handle);
  if (h && kx_smq_ns::TypeKeyOf(handle) == kx_smq_ns::kTaskHandleKey) {
    // The request holds its own use of the task, so the record stays in place while the callback
    // runs, even if others release theirs.
    ExecutionRequestPtr request(handle.Pool(), SharedHandleRef(h + kHandleTask));
    if (request.IsValid()) {
      TaskRecord task = request.Task();
      const uint32_t generation = SharedU32(h + kHandleGeneration).Relaxed();
      const uint32_t arm = SharedU32(h + kHandleArm).Relaxed();
      // The low half of the arm word must be 1, and both the generation and the whole word must
      // equal what the handle recorded.
      auto runnable = [&] {
        return (task.ArmWord() & 0xFFFF) == 1 && task.Generation() == generation &&
               task.ArmWord() == arm;
      };
      if (runnable()) {
        SharedU16 running(task.Payload() + TaskRecord::kRunning);
        running.Add(1);
        // Checked again after the running count is raised: a disarm that came between the first
        // check and the count must still stop the callback.
        if (runnable()) {
          detail::cCallable* callable =
              task.Owner() == Self() ? Callables().Resolve(task.CallableToken()) : nullptr;
          if (callable) {
            callable->Run();
            ran = true;
          } else {
            KXM_LOG(0, 10118613, "Dropping execution request with unknown task token 0x%x",
                    task.CallableToken());
          }
        }
        // The pending flag stays set during the callback, so MarkPending reports a queued handle
        // until the run is over. A handle that fails the first check leaves the flag alone, as it
        // may stand for a newer handle.
        running.Sub(1);
        task.ClearPending();
      }
    }
  }
  // Reached on each path, so the caller must not use the handle afterwards, whether or not the
  // task ran.
  manager.FreeTaskHandle(handle);
  return ran;
}

}  // namespace kxm::ipc
