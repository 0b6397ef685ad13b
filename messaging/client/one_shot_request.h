// cOneShotRequest: an execution request that runs a member function once on a receiver's
// thread: an armed task whose only use is held by the task handle, so that both go back to the
// pool when the receive loop has run the handle.
#pragma once

#include <memory>

#include "messaging/transport/pool/execution_request.h"

namespace kxm::client {

class cOneShotRequest {
 public:
  // A task handle to post; false when no task or handle can be had.
  template <class T, void (T::*F)()>
  static bool Create(kxm::ipc::cExecutionRequestManager* manager, T* object,
                     kx_smq_ns::sIPCMessagePtr& handle) {
    return Create(manager, std::make_unique<kxm::ipc::detail::cCallableWithNoArg<T, F>>(object),
                  handle);
  }
  static bool Create(kxm::ipc::cExecutionRequestManager* manager,
                     std::unique_ptr<kxm::ipc::detail::cCallable> callable,
                     kx_smq_ns::sIPCMessagePtr& handle);
  // Gives back a handle that was not posted (its task goes with it).
  static void Free(kxm::ipc::cExecutionRequestManager* manager, kx_smq_ns::sIPCMessagePtr& handle);
};

}  // namespace kxm::client
