// cReceiverObserver: what a receiver tells the listeners bound to it about the daemon.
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
};

}  // namespace kxm::client
