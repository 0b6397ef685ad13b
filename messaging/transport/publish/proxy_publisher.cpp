// The proxy path: pushes into the daemon's proxy queue.
#include "messaging/transport/publish/proxy_publisher.h"

#include <chrono>
#include <string>
#include <thread>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/timing_collector.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::proxy {

cProxyPublisher::cProxyPublisher() {
  kx_smq_ns::QueueKey key;
  // At most 19 characters go into the key, so a longer name is looked up by its first 19.
  key.m_name = std::string(kxm::ipc::ProxyQueueName()).substr(0, 19);
  if (const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool()) {
    // The attach is tried only here, so without a pool or after a failed Open this publisher stays
    // detached for its lifetime.
    if (!m_writer.Open(pool->Pool(), key)) m_writer = kx_smq_ns::QueueWriter();
  }
}

int cProxyPublisher::PublishData(kx_smq_ns::sIPCMessagePtr& message, int blocking) {
  if (!m_writer.Record()) {
    KXM_LOG_LIMITED(15, 0, 10119041,
                    "Failed to send data to the Proxy Queue. Invalid Queue Dropping data!");
    return 3;
  }
  // Tested before each attempt, the first included: a blocking caller facing a full queue would
  // otherwise spin forever once the daemon is gone.
  while (kxm::pgm::IsDaemonConnected()) {
    // Runs per attempt, so a message that finds the queue full twice and then goes in gets three
    // AddTimestamp calls.
    if (kxm::util::MessageTimestampingOn() && message.Buffer())
      kxm::message::MessageHeader::Of(message).Timing().AddTimestamp(
          kxm::util::timing_tag::kProxyPublisher);
    const int result = m_writer.Push(message);
    if (result == kx_smq_ns::SMQ_OK) return 0;
    if (result != kx_smq_ns::SMQ_QUEUE_FULL) {
      KXM_LOG(2, 10119042, "cProxyPublisher::PublishData: SMQ err %d", result);
      return 3;
    }
    if (blocking != 1) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reached without a log line, when the daemon is away at the first test or goes away between
  // retries.
  return 3;
}

}  // namespace kxm::proxy
