// One-shot execution requests: an armed task handed over to its handle.
#include "messaging/client/one_shot_request.h"

#include "messaging/transport/pool/shared_handle_ref.h"

namespace kxm::client {

// The task is parked in a local handle slot so that CreateTaskHandle can take a use of its own
// from it. The use held here is then taken back and freed whether or not the handle was made, so a
// failed handle does not keep the task.
bool cOneShotRequest::Create(kxm::ipc::cExecutionRequestManager* manager,
                             std::unique_ptr<kxm::ipc::detail::cCallable> callable,
                             kx_smq_ns::sIPCMessagePtr& handle) {
  if (!manager) return false;
  kx_smq_ns::sIPCMessagePtr task;
  if (!manager->CreateTask(task, std::move(callable))) return false;
  kxm::ipc::TaskRecord(kx_smq_ns::RecordPayload(task)).Arm();
  alignas(8) uint8_t place[8];
  // The local bytes start out uninitialised, so the slot is set to an empty handle before anything
  // is transferred into it.
  kx_smq_ns::SharedCounter::Store(place, kx_smq_ns::SharedHandle{});
  kx_smq_ns::SharedHandleRef ref(place);
  if (!ref.Transfer(task)) {
    manager->FreeTask(task);
    return false;
  }
  const bool made = manager->CreateTaskHandle(handle, ref);
  // The handle holds its own use of the task; ours goes.
  kx_smq_ns::sIPCMessagePtr own;
  if (kx_smq_ns::TakeFromHandle(own, manager->GetPool(), ref)) manager->FreeTask(own);
  return made;
}

void cOneShotRequest::Free(kxm::ipc::cExecutionRequestManager* manager,
                           kx_smq_ns::sIPCMessagePtr& handle) {
  if (manager) {
    manager->FreeTaskHandle(handle);
  } else {
    kx_smq_ns::ReleaseRequest(handle);
  }
}

}  // namespace kxm::client
