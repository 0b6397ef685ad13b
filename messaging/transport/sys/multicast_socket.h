// A raw IPv4 socket of protocol 113 (PGM) that sends datagrams to a multicast group from one
// local interface. The callers build the PGM packets; this only opens, configures and writes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <mutex>

#include "messaging/transport/sys/net_address.h"
#include "messaging/transport/sys/time_value.h"

namespace kxm::net {

inline constexpr int kPgmProtocol = 113;

class MulticastSocket {
 public:
  using SendFn = ssize_t (*)(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                             socklen_t tolen);

  MulticastSocket();
  ~MulticastSocket();
  MulticastSocket(const MulticastSocket&) = delete;
  MulticastSocket& operator=(const MulticastSocket&) = delete;

  // Opens the socket, binds it to `local`, sends multicast through that interface with the given
  // time-to-live and loop-back off. False (logged) at the first step that fails; the socket stays
  // open as far as it got and Close (or the destructor) releases it. `overlapped` has no meaning
  // on this platform and is ignored.
  bool Create(const Address& local, int ttl, bool non_blocking, bool overlapped);
  bool SetSendBufferSize(int bytes);
  // One datagram; retries while the send buffer is full. Bytes sent, or -1 (logged).
  int SendTo(const void* buf, int len, const Address& destination);
  // One datagram per packet, all to `destination`, in order: the socket is connected to the
  // destination (once, while it stays the same) and the packets go in as few calls as the kernel
  // takes. Retries while the send buffer is full. The number of packets sent whole; on an error
  // (logged) the packets before it. A replaced send function gets each packet through SendTo.
  int SendBatch(const iovec* packets, int count, const Address& destination);
  // Closes the socket; the close result (0 when nothing was open).
  int Close();

  int Handle() const { return m_fd; }
  const Address& LocalAddress() const { return m_local; }
  bool IsNonBlocking() const { return m_nonBlocking; }
  sys::TimeValue CreationTime() const { return m_created; }

  // Replaces the datagram send call (tests of the retry and short-send paths); returns the old one.
  static SendFn SetSendFunction(SendFn fn);

 private:
  int m_fd = -1;
  Address m_local;
  std::mutex m_batchLock;    // batches of two threads never meet on the connected group
  uint32_t m_connected = 0;  // the group the socket is connected to (network order), or 0
  bool m_nonBlocking = false;
  sys::TimeValue m_created;
};

// Whether a multicast socket can be created and configured on the first interface.
bool ProbeMulticast();

}  // namespace kxm::net
