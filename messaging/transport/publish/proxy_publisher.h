// cProxyPublisher: the proxy path of a client publisher. Every message is handed by reference to
// the daemon's "ProxyQueue", from which the daemon forwards it on the client's behalf.
#pragma once

#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kxm::proxy {

class cProxyPublisher {
 public:
  // Attaches the writer in the current pool; a writer that could not attach is kept and makes
  // every publish fail.
  cProxyPublisher();
  cProxyPublisher(const cProxyPublisher&) = delete;
  cProxyPublisher& operator=(const cProxyPublisher&) = delete;

  // 0 pushed (the queue holds the message), 2 queue full and `blocking` is not 1, 3 failed or
  // the daemon is not connected (the message stays with the caller). With `blocking` 1 a full
  // queue is retried every millisecond while the daemon stays connected.
  int PublishData(kx_smq_ns::sIPCMessagePtr& message, int blocking);

  bool IsAttached() const { return static_cast<bool>(m_writer.Record()); }

 private:
  kx_smq_ns::QueueWriter m_writer;
};

}  // namespace kxm::proxy
