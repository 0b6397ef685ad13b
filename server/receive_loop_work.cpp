/*
 * Wraps a function in a callable and posts it to the session's receiver as a one-shot execution
 * request, giving false when any step on the way fails.
 */
#include "server/receive_loop_work.h"

#include <memory>
#include <utility>

#include "messaging/client/one_shot_request.h"
#include "server/server_state.h"

namespace kx_server_ns {
namespace {

class FunctionCallable : public kxm::ipc::detail::cCallable {
 public:
  explicit FunctionCallable(std::function<void()> work) : m_work(std::move(work)) {}
  void Run() override {
    if (m_work) m_work();
  }
  // The clone gets its own copy of the function, so state captured by value is copied too.
  std::unique_ptr<cCallable> Clone() const override {
    return std::make_unique<FunctionCallable>(m_work);
  }

 private:
  std::function<void()> m_work;
};

}  // namespace

bool PostToReceiveLoop(std::function<void()> work) {
  ServerState& state = GetServerState();
  if (!state.session || !state.session->GetReceiver()) return false;
  auto receiver = state.session->GetReceiver();
  auto manager = receiver->GetExecutionRequestManager();
  kx_smq_ns::sIPCMessagePtr handle;
  if (!kxm::client::cOneShotRequest::Create(
          manager.get(), std::make_unique<FunctionCallable>(std::move(work)), handle))
    return false;
  if (!receiver->PostExecutionRequest(handle)) {
    // A refused request is still this function's to free; after a successful post it is left
    // alone.
    kxm::client::cOneShotRequest::Free(manager.get(), handle);
    return false;
  }
  return true;
}

}  // namespace kx_server_ns
