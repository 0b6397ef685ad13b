// cLocalPublisherManager: the process's writer into the daemon's subscription-manager queue
// ("KXMSubMgr") through which local publishers send their resolve requests and, until their
// subject is resolved, the messages they publish.
#pragma once

#include <shared_mutex>

#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::subscription {

class cLocalPublisherManager : public kxm::util::Singleton<cLocalPublisherManager, 1> {
 public:
  ~cLocalPublisherManager() override = default;

  // Opens the writer unless it is open; false when the queue is not in the current pool.
  bool Initialize();
  // (Re)opens the writer on "KXMSubMgr" in the pool the pool manager holds now.
  bool OpenSubscriptionManagerQueue();
  // Pushes a request (SMQ result; on 0 the request belongs to the queue). A writer of a replaced
  // pool (result 6) is reopened in the current pool and the push tried once more.
  int ForwardData(kx_smq_ns::sIPCMessagePtr& request);

 private:
  friend class kxm::util::Singleton<cLocalPublisherManager, 1>;
  cLocalPublisherManager() = default;

  // Pushes share the writer; a reopen replaces it.
  std::shared_mutex m_lock;
  kx_smq_ns::QueueWriter m_writer;
};

}  // namespace kxm::subscription
