// The daemon link: handshake, pool connection, and the monitor thread that follows the daemon
// through loss and reconnection.
#include "messaging/client/daemon_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/sys/critical_section_lock.h"
#include "messaging/client/admin_message.h"
#include "messaging/client/publisher_manager.h"
#include "messaging/client/reset_cookie.h"
#include "messaging/client/subscription_manager_proxy.h"
#include "messaging/core/kxm_client_config_info.h"
#include "messaging/core/low_priority_worker.h"
#include "messaging/timers/timer_event_handler.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/publish/local_publisher_manager.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/sys/kxm_client_stats_manager.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::client {

namespace {

// Keeps a TCP link to the daemon on the loopback address and rebuilds the process's pool-based
// state when that link breaks. Start connects, joins the named pool and spawns one thread, which
// blocks in recv, passes proxy notices to the registered receivers and, on loss, announces the
// disconnect and repeats Connect and Reconnect until both succeed. The handshake order is fixed:
// protocol version, pool name, configuration, process details. m_lock guards the socket, the pool
// name and the receiver set, while m_stop and a condition variable let Stop cut the thread's
// sleeps short.
constexpr size_t kPoolNameBytes = 129;
constexpr size_t kConfigChunk = 1024;
constexpr size_t kDaemonMessageBytes = 500;
constexpr int kSocketBufferBytes = 65536;
constexpr int kConnectAttempts = 5;
// The handshake's receives are bounded so that a daemon that accepts and never answers cannot
// hold the library start (or the monitor) for ever; the link itself then waits without limit.
constexpr int kHandshakeTimeoutSeconds = 30;
constexpr int kClosedByPeer = 2;  // the error reported when the daemon closed the connection

// A value of 0 removes the limit, which Connect relies on once the handshake is over.
void SetReceiveTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

cDaemonMonitor::cDaemonMonitor() { cKXMClientConfigInfo::SetBoolSetting(false); }

cDaemonMonitor::~cDaemonMonitor() {
  // Joins the monitor thread before any member it uses is destroyed.
  Stop();
  CloseSocket();
}

std::string cDaemonMonitor::PoolName() const {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  // Returns a copy, because the monitor thread may replace the string during a later Connect.
  return m_poolName;
}

size_t cDaemonMonitor::ReceiverCount() {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  return m_receivers.size();
}

int cDaemonMonitor::Socket() {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  // The number is used after the lock is let go. Run can do that because Stop only shuts the
  // socket down, and closes it after the thread has ended.
  return m_socket;
}

void cDaemonMonitor::CloseSocket() {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  if (m_socket >= 0) {
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    // -1 marks the socket as closed, so a repeated call does nothing and the descriptor is not
    // closed twice.
    m_socket = -1;
  }
}

// Changes the atomic flag and its copy in the client configuration together; setting just one
// would let them disagree.
void cDaemonMonitor::SetConnected(bool connected) {
  m_connected.store(connected, std::memory_order_release);
  cKXMClientConfigInfo::SetBoolSetting(connected);
}

int cDaemonMonitor::SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process. A short write goes round again: 60 of 100 bytes taken leaves p
    // 60 further on and size at 40.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? kClosedByPeer : errno;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int cDaemonMonitor::ReceiveExactly(int fd, void* data, size_t size) {
  // TCP may split what the daemon wrote at once: read until every byte is there.
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return kClosedByPeer;
    // An expired receive timeout also ends here, as an errno value, so a silent daemon makes the
    // handshake fail.
    if (n < 0) return errno;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

bool cDaemonMonitor::Connect(uint16_t port) {
  int fd;
  {
    // Replacing the socket and Stop's shut-down exclude each other.
    kx_coreutils_ns::CriticalSectionLock lock(m_lock);
    if (m_socket >= 0) {
      ::close(m_socket);
      m_socket = -1;
    }
    SetConnected(false);
    // Stop raises m_stop before it takes m_lock, so either this test sees the stop or Stop finds
    // the descriptor stored below.
    if (m_stop.load(std::memory_order_acquire)) return false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    m_socket = fd;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This and the later failure returns leave the descriptor in m_socket; the next Connect or
  // CloseSocket closes it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  const int buffer = kSocketBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0)
    throw std::system_error(errno, std::system_category(), "daemon socket buffer size");
  SetReceiveTimeout(fd, kHandshakeTimeoutSeconds);

  AdminMessage message;
  message.Add("KXMNG_PROTOCOL_VERSION", "2.0");
  if (const int error = SendAll(fd, message.Data(), message.Size())) {
    KXM_LOG(0, 10119855,
            "Failed sending KXMNG_PROTOCOL_VERSION admin message to the daemon, error: %d", error);
    return false;
  }
  char name[kPoolNameBytes];
  // The name is a fixed field of 129 bytes, read in full even for a short name; reading less would
  // leave its tail in front of the configuration length.
  if (const int error = ReceiveExactly(fd, name, sizeof name)) {
    KXM_LOG(0, 10119856, "Failed to receive IPC Pool name from daemon, error: %d", error);
    return false;
  }
  // Forces a terminator, so at most 128 characters are kept whatever arrived.
  name[kPoolNameBytes - 1] = 0;
  {
    kx_coreutils_ns::CriticalSectionLock lock(m_lock);
    m_poolName = name;
  }
  if (!ReceiveConfiguration()) {
    KXM_LOG(0, 10119857, "Failed to receive configuration information from the daemon!");
    return false;
  }
  // Read only after ReceiveConfiguration has rebuilt the settings; earlier values could belong to
  // the previous daemon.
  const cKXMClientConfigInfo* config = cKXMClientConfigInfo::Get();
  const int major = config->GetDaemonProtocolMajor(), minor = config->GetDaemonProtocolMinor();
  KXM_TRACE(2, 10119858, "KXMNG_PROTOCOL_VERSION info: daemon version %d.%d, api version %d.%d",
            major, minor, kApiMajor, kApiMinor);
  if (major != kApiMajor) {
    KXM_LOG(0, 10119859, "Protocol major version mismatch, daemon version %d.%d, api version %d.%d",
            major, minor, kApiMajor, kApiMinor);
    return false;
  }
  if (minor != kApiMinor)
    KXM_LOG(2, 10119860, "Protocol minor version mismatch, daemon version %d.%d, api version %d.%d",
            major, minor, kApiMajor, kApiMinor);

  message.Reset();
  std::string processName;
  // The name is optional: when it cannot be found, the pid is still sent.
  if (kxm::sys::GetProcessBaseName(processName)) message.Add("procName", processName);
  message.AddNumber("pid", static_cast<int32_t>(getpid()));
  if (const int error = SendAll(fd, message.Data(), message.Size())) {
    KXM_LOG(0, 10119861, "Failed sending TCP admin message to the daemon, error: %d", error);
    return false;
  }
  // With the handshake limit left on, a quiet link would make the receive in Run fail after 30
  // seconds and be taken for a lost daemon.
  SetReceiveTimeout(fd, 0);
  SetConnected(true);
  // Kept for the monitor thread, which reconnects to the same port.
  m_port = port;
  return true;
}

bool cDaemonMonitor::ReceiveConfiguration() {
  const int fd = Socket();
  uint32_t length = 0;
  if (const int error = ReceiveExactly(fd, &length, sizeof length)) {
    KXM_TRACE(0, 10119862, "Failed to receive configuration string length from daemon, error: %d",
              error);
    return false;
  }
  // Taken chunk by chunk, so a wrong length costs no more memory than the bytes that arrive.
  std::string text;
  char chunk[kConfigChunk];
  while (text.size() < length) {
    // A length of 2500 is read as 1024, 1024 and 452 bytes. The last request is cut to what
    // remains, so bytes after the configuration stay in the socket. A length of 0 skips the loop
    // and hands an empty text to the parser.
    const size_t want = std::min<size_t>(kConfigChunk, length - text.size());
    if (const int error = ReceiveExactly(fd, chunk, want)) {
      KXM_TRACE(0, 10119863, "Failed to receive configuration sting from daemon, error: %d", error);
      return false;
    }
    text.append(chunk, want);
  }
  if (!cKXMClientConfigInfo::Get()->ResetAndBuild(text.c_str())) {
    KXM_LOG(0, 10119864,
            "cKXMClientConfigInfo::buildInstanceInfo Failed to parse configuration information "
            "from the daemon!");
    return false;
  }
  return true;
}

bool cDaemonMonitor::Start(uint16_t port) {
  // Each failed attempt starts the daemon and gives it a second before the next. When the link is
  // already up the loop is skipped, so a repeated Start does not replace the socket.
  for (int attempt = 0; attempt < kConnectAttempts && !IsConnected(); ++attempt) {
    if (Connect(port)) break;
    kxm::sys::StartKXMDaemon();
    kxm::sys::SleepMilliseconds(1000);
  }
  if (!IsConnected()) return false;
  const std::string poolName = PoolName();
  if (!kxm::ipc::cPoolManager::Instance()->Connect(
          poolName, cKXMClientConfigInfo::Get()->CanExpandPoolOnDemand() != 0)) {
    KXM_LOG(0, 10119850, "Unable to connect to IPC pool %s", poolName.c_str());
    SetConnected(false);
    return false;
  }
  // A valid handle means the monitor already runs, so a repeated Start spawns no second one. On a
  // first Start the pool is joined before the thread exists, so Reconnect cannot run at the same
  // time.
  if (!m_thread.valid &&
      kxm::sys::StartThread(m_thread, &cDaemonMonitor::ThreadEntry, this, "DaemonMonitorThread",
                            false) != 0 &&
      !m_thread.valid) {
    KXM_LOG(0, 10119851, "Unable to spawn daemon monitor thread!");
    return false;
  }
  KXM_LOG(2, 10119852, "SMQ Application successfully connected to the daemon! Pool Name: %s",
          poolName.c_str());
  return true;
}

unsigned cDaemonMonitor::ThreadEntry(void* self) {
  static_cast<cDaemonMonitor*>(self)->Run();
  return 0;
}

void cDaemonMonitor::Run() {
  // The extra byte holds the terminator: a full receive of 500 bytes puts it at text[500].
  char text[kDaemonMessageBytes + 1];
  while (!IsStopped()) {
    const int fd = Socket();
    const ssize_t n = fd >= 0 ? ::recv(fd, text, kDaemonMessageBytes, 0) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      text[n] = 0;
      if (!IsStopped()) ProcessDaemonMessage(text);
      continue;
    }
    // Stop's shut-down ends the receive just as a lost link does; this test keeps a stop from
    // starting a reconnection.
    if (IsStopped()) break;
    m_reconnections.fetch_add(1);
    int attempt = 0;
    bool reconnected = false;
    // One round is a new TCP link followed by the pool. If Reconnect fails, the whole round
    // repeats, including the notice to the receivers.
    while (!reconnected) {
      if (IsStopped()) return;
      // A socket already closed by a failed pool reconnection has no local port: 0 is shown.
      int localPort = 0;
      sockaddr_in local{};
      socklen_t size = sizeof local;
      const int current = Socket();
      if (current >= 0 && getsockname(current, reinterpret_cast<sockaddr*>(&local), &size) == 0)
        localPort = ntohs(local.sin_port);
      ++attempt;
      KXM_LOG(0, 10119853,
              "SMQ Application disconnected from daemon on port %d. Reconnecting %d times",
              localPort, attempt);
      // Also forces a new handshake when Reconnect failed while the socket was still connected;
      // otherwise the loop below would be skipped.
      SetConnected(false);
      NotifyDisconnect();
      while (!IsConnected()) {
        if (IsStopped()) return;
        kxm::sys::StartKXMDaemon();
        if (!SleepUnlessStopped(1000)) return;
        // After a failed Connect the wait is 1000 to 4999 ms, on top of the second already slept.
        // A stop during any of these sleeps returns from Run, which lets Stop finish its wait.
        if (!Connect(m_port) && !SleepUnlessStopped(1000 + std::rand() % 4000)) return;
      }
      if (IsStopped()) return;
      reconnected = Reconnect();
      if (!reconnected && !SleepUnlessStopped(std::rand() % 1000)) return;
    }
    KXM_LOG(2, 10119854, "Application successfully reconnected to the daemon! Pool Name: %s.",
            PoolName().c_str());
  }
}

bool cDaemonMonitor::Reconnect() {
  std::shared_ptr<cResetCookie> cookie = cResetCookie::Make();
  const std::string poolName = PoolName();
  const cKXMClientConfigInfo* config = cKXMClientConfigInfo::Get();
  // The pool comes first because the steps below set themselves up again on it. On failure the
  // socket is closed too, so the next round starts from nothing.
  if (!kxm::ipc::cPoolManager::Instance()->Connect(poolName,
                                                   config->CanExpandPoolOnDemand() != 0)) {
    KXM_LOG(0, 10119865, "Unable to reconnect to IPC pool %s.", poolName.c_str());
    SetConnected(false);
    CloseSocket();
    return false;
  }
  // In this chain each call stands to the left of &&, so it runs even when an earlier step failed;
  // with result first, one failure would skip all later steps.
  bool result = kxm::stats::cKXMClientStatsManager::Instance()->ChangePool();
  result = kxm::subscription::cLocalPublisherManager::Instance()->OpenSubscriptionManagerQueue() &&
           result;
  cSubscriptionManagerProxy* proxy = cSubscriptionManagerProxy::Instance();
  proxy->Reset();
  result = proxy->Initialize() && result;
  result = kxm::pgm::cPGMPublisherManager::Instance()->Reinitialize(
               config->GetPGMPublisherQueueLimit()) &&
           result;
  result = cPublisherManager::Instance()->ReinitializePublishers() && result;
  {
    kx_coreutils_ns::CriticalSectionLock lock(m_lock);
    // Each receiver gets its own share of the cookie. The lock is held throughout, so
    // RemoveReceiver on another thread waits until the loop is done.
    for (cDaemonNoticeTarget* receiver : m_receivers)
      result = receiver->PostDaemonConnect(cookie) && result;
  }
  // These last steps run whatever result holds; a false result makes Run repeat the sequence.
  kxm::pgm::cPGMPublisherManager::Instance()->DestroyReplacedSenders();
  cLowPriorityWorker::Instance()->Restart();
  kxm::util::cTimerManager::Instance()->Heap().ChangePoolForAll();
  return result;  // the old pool goes (and is checked) with the last holder of the cookie
}

void cDaemonMonitor::AddReceiver(cDaemonNoticeTarget* receiver) {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  // Stores the bare pointer without owning it, so the receiver must be removed before it is
  // destroyed.
  m_receivers.insert(receiver);
}

void cDaemonMonitor::RemoveReceiver(cDaemonNoticeTarget* receiver) {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  // Notices are posted under the same lock, so once this returns no other thread is still posting
  // to the receiver.
  m_receivers.erase(receiver);
}

void cDaemonMonitor::NotifyDisconnect() {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  // Results are ignored so that one receiver's failure does not keep the notice from the others.
  for (cDaemonNoticeTarget* receiver : m_receivers) (void)receiver->PostDaemonDisconnect();
}

void cDaemonMonitor::NotifyProxyConnect(const std::string& name, int value) {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  // The first argument tells the two advisories apart: 1 for a connect, 2 for a disconnect.
  for (cDaemonNoticeTarget* receiver : m_receivers)
    (void)receiver->PostProxyAdvisory(1, name, value);
}

void cDaemonMonitor::NotifyProxyDisconnect(const std::string& name, int value) {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  for (cDaemonNoticeTarget* receiver : m_receivers)
    (void)receiver->PostProxyAdvisory(2, name, value);
}

void cDaemonMonitor::ProcessDaemonMessage(const std::string& text) {
  static constexpr std::string_view kMinidump = "RequestMinidump=";
  static constexpr std::string_view kConnect = "ProxyConnect=";
  static constexpr std::string_view kDisconnect = "ProxyDisconnect=";
  // Tested first, so a text with this key is not searched for proxy notices.
  if (text.find(kMinidump) != std::string::npos) {
    cLowPriorityWorker::Instance()->RequestMinidump();
    return;
  }
  const bool connect = text.find(kConnect) != std::string::npos;
  if (!connect && text.find(kDisconnect) == std::string::npos) return;
  const size_t keyLength = connect ? kConnect.size() : kDisconnect.size();
  const size_t colon = text.find(':');
  // A colon inside the key would make the subtraction below wrap round to a huge length. A colon
  // right after the key passes and gives an empty name.
  if (colon == std::string::npos || colon < keyLength) return;
  // For "ProxyConnect=hostA:7" the key length is 13 and the colon is at 18, so the name is the 5
  // characters "hostA" and the value 7. The cut counts from the start of the text, so the key has
  // to lead it.
  const std::string name = text.substr(keyLength, colon - keyLength);
  const int value = std::atoi(text.c_str() + colon + 1);
  if (connect)
    NotifyProxyConnect(name, value);
  else
    NotifyProxyDisconnect(name, value);
}

bool cDaemonMonitor::SleepUnlessStopped(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_sleepLock);
  // Returns true when the full time passed and false on a stop. The predicate sends a spurious
  // wake-up back to waiting and ends the call at once if the stop came earlier.
  return !m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [this] { return IsStopped(); });
}

bool cDaemonMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_sleepLock);
    // Set under m_sleepLock, because a sleeper that had just tested the flag but was not yet
    // waiting would miss the notification and sleep its full time.
    m_stop.store(true, std::memory_order_release);
  }
  m_wake.notify_all();
  {
    // Wakes the thread's receive; the descriptor stays open until the thread is gone, so it is
    // never reused under a running receive.
    kx_coreutils_ns::CriticalSectionLock lock(m_lock);
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
  }
  // Must not be reached from the monitor thread, which would then wait for itself.
  if (m_thread.valid) kxm::sys::WaitForever(m_thread);
  // The cleared handle lets a second Stop, such as the destructor's, skip the wait. m_stop stays
  // set, so a later Connect is refused.
  m_thread = kxm::sys::KXMThread{};
  CloseSocket();
  return true;
}

}  // namespace kxm::client
