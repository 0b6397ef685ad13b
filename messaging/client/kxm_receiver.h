// cKXMReceiver: the receiver of the application API. It keeps the listeners bound to it and
// turns the daemon monitor's notices into control messages on its own execution-request queue,
// so that its listeners hear of a daemon disconnect, a reconnect (after which the receiver
// rebuilds its queues in the new pool and the listeners subscribe again) or a proxy advisory on
// the receive-loop thread, where their data callbacks also run.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/sys/kx_critical_section.h"
#include "messaging/client/daemon_monitor.h"
#include "messaging/client/receiver.h"
#include "messaging/client/receiver_observer.h"

namespace kxm::client {

class cKXMReceiver : public cReceiver, public cDaemonNoticeTarget {
 public:
  // Control-message objects (payload sizes) and the proxy advisory's fields.
  static constexpr uint32_t kDisconnectSize = 1, kConnectSize = 4, kAdvisorySize = 136;
  static constexpr uint32_t kAdvisoryName = 0, kAdvisoryNameMax = 127, kAdvisoryValue = 128,
                            kAdvisoryKind = 132;

  cKXMReceiver(bool registerWithMonitor, uint32_t threshold, uint32_t cacheSwitch, int32_t cutoff);
  ~cKXMReceiver() override;

  bool AddListener(cReceiverObserver* listener);
  bool RemoveListener(cReceiverObserver* listener);
  size_t ListenerCount() const;

  // On the daemon monitor's thread: a control message into the execution-request queue.
  bool PostDaemonDisconnect() override;
  bool PostDaemonConnect(const std::shared_ptr<cResetCookie>& cookie) override;
  bool PostProxyAdvisory(int kind, const std::string& name, int value) override;

  // The daemon-connect handling: new queues in the new pool, then every listener subscribes
  // again.
  void Reinitialize();

 protected:
  bool OnControlMessage(sIPCMessagePtr& message) override;
  void OnQueueReopened() override;
  void OnQueueRecovery() override;
  void OnDataDropped() override;
  void OnDisconnectedQueueDrained() override;

 private:
  // A control message of the type, taken without waiting or cut from a fresh buffer.
  bool TakeMessage(uint32_t type, uint32_t size, sIPCMessagePtr& out);
  void GiveBack(sIPCMessagePtr& message);
  template <class F>
  void ForEachListener(F f);
  void NotifyDisconnected();

  std::set<cReceiverObserver*> m_listeners;
  mutable kx_coreutils_ns::KXCriticalSection m_lock{3000};
};

// The receiver a session creates when it has none: registered by the session when its loop
// starts, threshold 1, cache switch and cut-off from the client configuration.
std::shared_ptr<cKXMReceiver> MakeKXMReceiver();

}  // namespace kxm::client
