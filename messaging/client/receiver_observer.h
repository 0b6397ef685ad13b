// cReceiverObserver: what a receiver tells the listeners bound to it about the daemon and about
// messages dropped on the way to them.
#pragma once

#include <cstdint>

namespace kxm::client {

class cReceiverObserver {
 public:
  virtual void OnDaemonReconnect() = 0;
  virtual ~cReceiverObserver() = default;
  virtual void OnDaemonConnected() {}
  virtual void OnDaemonDisconnected() {}
  virtual void OnProxyConnected(const char* /*proxyName*/, int32_t /*value*/) {}
  virtual void OnProxyDisconnected(const char* /*proxyName*/, int32_t /*value*/) {}
  // Messages meant for this receiver were dropped (a slow consumer's stalled queue, a queue past
  // its share of the pool, a drop notice); how many is not known, as a stalled queue's senders
  // were refused. The daemon, its pool and the subscriptions stay.
  virtual void OnDataDropped() {}
};

}  // namespace kxm::client
