// cDaemonMonitor: the process's TCP link to the local messaging daemon. It runs the handshake
// (protocol version out; pool name and client configuration in; process name and id out),
// connects the process to the daemon's pool, and keeps a thread ("DaemonMonitorThread") on the
// link that serves the daemon's rare requests and, when the link breaks, reconnects, moves the
// library to the daemon's new pool and tells every registered receiver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/sys/kx_critical_section.h"
#include "messaging/transport/sys/kxm_system.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::client {

class cResetCookie;

// What the monitor tells a receiver; the receiver turns each into a control message on its own
// queue, so its listeners hear of it on the receiving thread.
class cDaemonNoticeTarget {
 public:
  virtual ~cDaemonNoticeTarget() = default;
  virtual bool PostDaemonDisconnect() = 0;
  // The cookie keeps the old pool until every receiver has moved to the new one.
  virtual bool PostDaemonConnect(const std::shared_ptr<cResetCookie>& cookie) = 0;
  // kind 1: a proxy connected, 2: it disconnected.
  virtual bool PostProxyAdvisory(int kind, const std::string& name, int value) = 0;
};

class cDaemonMonitor : public kxm::util::Singleton<cDaemonMonitor, 1> {
 public:
  static constexpr uint16_t kDefaultPort = 10400;
  static constexpr int32_t kApiMajor = 2, kApiMinor = 0;

  ~cDaemonMonitor() override;

  // Up to five handshakes (starting the daemon's service between them), the pool connection and
  // the monitor thread. False (logged) when any of them fails.
  bool Start(uint16_t port);
  // Ends the link: stop flag, socket shut down and closed, thread joined. Returns true.
  bool Stop();
  // A new socket and the handshake; sets the connected flag on success.
  bool Connect(uint16_t port);
  bool ReceiveConfiguration();
  // The pool and manager part of a reconnection.
  bool Reconnect();

  void AddReceiver(cDaemonNoticeTarget* receiver);
  void RemoveReceiver(cDaemonNoticeTarget* receiver);
  void NotifyDisconnect();
  void NotifyProxyConnect(const std::string& name, int value);
  void NotifyProxyDisconnect(const std::string& name, int value);
  // A text the daemon sent on the link.
  void ProcessDaemonMessage(const std::string& text);

  bool IsConnected() const { return m_connected.load(std::memory_order_acquire); }
  bool IsStopped() const { return m_stop.load(std::memory_order_acquire); }
  uint16_t Port() const { return m_port; }
  std::string PoolName() const;
  size_t ReceiverCount();
  // Disconnect episodes seen by the monitor thread (tests and diagnostics).
  uint32_t Reconnections() const { return m_reconnections.load(); }

 private:
  friend class kxm::util::Singleton<cDaemonMonitor, 1>;
  cDaemonMonitor();

  static unsigned ThreadEntry(void* self);
  void Run();
  // Sends all bytes; 0 or the error (2 for a closed connection).
  int SendAll(int fd, const void* data, size_t size);
  // Receives exactly `size` bytes; 0 or the error (2 for a closed connection).
  int ReceiveExactly(int fd, void* data, size_t size);
  int Socket();
  // Closes the held socket under the lock.
  void CloseSocket();
  void SetConnected(bool connected);
  // Waits between reconnection attempts; false when Stop ended the wait.
  bool SleepUnlessStopped(int milliseconds);

  int m_socket = -1;  // replaced and closed only under m_lock
  kxm::sys::KXMThread m_thread;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_stop{false};
  uint16_t m_port = kDefaultPort;
  std::string m_poolName;
  std::set<cDaemonNoticeTarget*> m_receivers;
  mutable kx_coreutils_ns::KXCriticalSection m_lock{3000};
  std::atomic<uint32_t> m_reconnections{0};
  std::mutex m_sleepLock;
  std::condition_variable m_wake;
};

}  // namespace kxm::client
