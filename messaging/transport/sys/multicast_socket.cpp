// A raw IPv4 socket of protocol 113 (PGM) that sends datagrams to a multicast group from one local
// interface.
#include "messaging/transport/sys/multicast_socket.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/kxm_settings.h"

namespace kxm::net {
namespace {

// Shared by all sockets; SendBatch also compares it with ::sendto to choose its path.
std::atomic<MulticastSocket::SendFn> g_send{&::sendto};

}  // namespace

MulticastSocket::SendFn MulticastSocket::SetSendFunction(SendFn fn) {
  return g_send.exchange(fn ? fn : &::sendto);
}

MulticastSocket::MulticastSocket() : m_created(sys::TimeValue::Now()) {}

MulticastSocket::~MulticastSocket() { Close(); }

// Drops any earlier socket, then opens and configures a new one, stopping at the first step that
// fails. After a failure past socket(), the descriptor stays in m_fd until Close, the next Create
// or the destructor.
bool MulticastSocket::Create(const Address& local, int ttl, bool non_blocking,
                             bool /*overlapped*/) {
  m_local = local;
  Close();
  m_fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, kPgmProtocol);
  if (m_fd < 0) {
    const int err = errno;  // before the log call, which may change it
    KXM_LOG(0, 10118717, "Unable to create multicast socket. Error %d", err);
    return false;
  }
  const sockaddr_in& sa = m_local.SockAddr();
  if (bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    KXM_LOG(0, 10118718, "Failed to Bind to multicast interface %s. Error %d",
            m_local.ToString().c_str(), err);
    return false;
  }
  // Multicast leaves through the interface that owns the bound address, not the one the routing
  // table would pick.
  const in_addr iface = sa.sin_addr;
  if (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
    const int err = errno;
    KXM_LOG(0, 10118719, "Failed to set outbond interface on multicast socket to %s. Error %d",
            m_local.ToString().c_str(), err);
    return false;
  }
  const unsigned char ttl_byte = static_cast<unsigned char>(ttl);
  // The range is tested on the int because the cast wraps: 256 would become 0. The short circuit
  // keeps such a value from reaching setsockopt.
  if (ttl < 0 || ttl > 255 ||
      setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl_byte, sizeof ttl_byte) != 0) {
    // An out-of-range value makes no system call, so errno would say nothing about it.
    const int err = (ttl < 0 || ttl > 255) ? EINVAL : errno;
    KXM_LOG(0, 10118720, "Unable to set TTL on multicast socket. Error %d", err);
    return false;
  }
  // With loopback off, the kernel does not deliver these datagrams to group members on this host.
  const unsigned char loop = 0;
  if (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    const int err = errno;
    KXM_LOG(0, 10118721, "Unable to Disable Loopback on multicast socket. Error %d", err);
    return false;
  }
  int nb = non_blocking ? 1 : 0;
  if (ioctl(m_fd, FIONBIO, &nb) != 0) {
    const int err = errno;
    KXM_LOG(0, 10118722, "Unable to set multicast socket to Nonblocking. Error %d", err);
    return false;
  }
  m_nonBlocking = non_blocking;
  return true;
}

bool MulticastSocket::SetSendBufferSize(int bytes) {
  if (setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    const int err = errno;
    KXM_LOG(0, 10118726, "Unable to set send buffer size to %d bytes. Error %d", bytes, err);
    return false;
  }
  return true;
}

// Returns the bytes sent, or -1 after a logged error. A full buffer or an interrupted call is
// retried without limit, so the call can spin even on a non-blocking socket.
int MulticastSocket::SendTo(const void* buf, int len, const Address& destination) {
  const sockaddr_in& to = destination.SockAddr();
  // Loaded once, so all retries of a datagram use the same function.
  const SendFn send = g_send.load();
  ssize_t sent;
  for (;;) {
    sent = send(m_fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof to);
    if (sent >= 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      sched_yield();  // send buffer full: the sender keeps the thread rather than sleeping
      continue;
    }
    const int err = errno;
    KXM_LOG(0, 10118729, "Unable to send multicast data. Error %d", err);
    return -1;
  }
  // A short send is only logged here; the caller learns of it by comparing the result with len, as
  // SendBatch does.
  if (sent < len) {
    KXM_LOG(0, 10118730, "Multicast Send failed! Sent %d bytes, expected to send %d bytes!",
            static_cast<int>(sent), len);
  }
  return static_cast<int>(sent);
}

// Returns how many packets from the start of the array went out whole, so a result below count is
// the index of the first one that did not.
int MulticastSocket::SendBatch(const iovec* packets, int count, const Address& destination) {
  // sendmmsg would bypass an installed send function, so each packet then goes through SendTo.
  if (g_send.load() != &::sendto) {
    for (int i = 0; i < count; ++i) {
      const int length = static_cast<int>(packets[i].iov_len);
      if (SendTo(packets[i].iov_base, length, destination) != length) return i;
    }
    return count;
  }
  const sockaddr_in& to = destination.SockAddr();
  // Held across the connect and all sends: the messages carry no address, so another batch
  // reconnecting midway would divert the remaining packets to its own group.
  const std::lock_guard<std::mutex> hold(m_batchLock);
  if (m_connected != to.sin_addr.s_addr) {
    // A connected socket sends without a route look-up per packet; sends that name their
    // destination (SendTo) still go where they say.
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      const int err = errno;
      KXM_LOG(0, 10118729, "Unable to send multicast data. Error %d", err);
      // Zero stands for not connected and makes the next batch try the connect again.
      m_connected = 0;
      return 0;
    }
    m_connected = to.sin_addr.s_addr;
  }
  constexpr int kMaxPerCall = 64;
  mmsghdr messages[kMaxPerCall];
  int sent = 0;
  while (sent < count) {
    // 150 packets go out in calls of 64, 64 and 22 when each call takes all it is offered.
    const int n = std::min(count - sent, kMaxPerCall);
    for (int i = 0; i < n; ++i) {
      // Zeroing leaves msg_name null, which makes the kernel use the connected address.
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = const_cast<iovec*>(&packets[sent + i]);
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int done = sendmmsg(m_fd, messages, static_cast<unsigned>(n), 0);
    // sendmmsg reports an error only when its first message fails, so nothing from this call went
    // out and sent is still exact.
    if (done < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        sched_yield();  // send buffer full: the sender keeps the thread rather than sleeping
        continue;
      }
      const int err = errno;
      KXM_LOG(0, 10118729, "Unable to send multicast data. Error %d", err);
      return sent;
    }
    for (int i = 0; i < done; ++i) {
      const size_t expected = packets[sent + i].iov_len;
      if (messages[i].msg_len < expected) {
        KXM_LOG(0, 10118730, "Multicast Send failed! Sent %d bytes, expected to send %d bytes!",
                static_cast<int>(messages[i].msg_len), static_cast<int>(expected));
        return sent + i;
      }
    }
    // The kernel may take fewer than n packets; the next round starts at the first one it left.
    sent += done;
  }
  return sent;
}

// Safe to repeat, since a closed socket returns 0. Clearing m_connected makes a later socket
// connect afresh instead of relying on the old one's state.
int MulticastSocket::Close() {
  if (m_fd < 0) return 0;
  const int rc = close(m_fd);
  m_fd = -1;
  m_connected = 0;
  return rc;
}

// Runs the full socket set-up on the first local address without sending anything; the result also
// depends on the process's right to open raw sockets. The probe's destructor closes the socket.
bool ProbeMulticast() {
  MulticastSocket probe;
  Address local;
  local.SetHostAddress(ntohl(GetFirstLocalAddress()));
  local.SetHostPort(65535);
  return probe.Create(local, sys::GetMulticastTTL(), true, false);
}

}  // namespace kxm::net
