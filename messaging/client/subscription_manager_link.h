// How subscribers reach the daemon's subscription-manager queue ("KXMSubMgr").
#pragma once

#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_result.h"

namespace kxm::client {

// True when the process has a way to the subscription manager.
bool SubscriptionManagerAvailable();
// Pushes a request record into the subscription manager's queue of the record's pool; on
// SMQ_OK the queue holds the record's reference.
kx_smq_ns::SMQResult SendToSubscriptionManager(kx_smq_ns::sIPCMessagePtr& record);

}  // namespace kxm::client
