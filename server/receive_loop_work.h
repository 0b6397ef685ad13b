// Hands work from another thread to the server's receive loop ("MainThread"), where the
// session's senders, the timers and the trader table's loads belong.
#pragma once

#include <functional>

namespace kx_server_ns {

// Queues `work` as an execution request of the server's session; false when there is no
// session or its receive loop took nothing (the work then never runs).
[[nodiscard]] bool PostToReceiveLoop(std::function<void()> work);

}  // namespace kx_server_ns
