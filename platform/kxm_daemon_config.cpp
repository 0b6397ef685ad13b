// The configuration session: one TCP connection, one request line, one bounded answer line.
#include "platform/kxm_daemon_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kx_platform_ns {
namespace {

// Fetches the number of daemons over a non-blocking TCP connection, with deadlines kept by poll.
// Connect must succeed first and stores the descriptor in m_fd; GetProxyConfiguration then sends
// its request and collects bytes up to a line feed. WaitReady serves both, measuring against a
// fixed end time. Connect reports failure by throwing, the query by returning false.
constexpr size_t kMaxAnswer = 256;

// Waits for the socket to become ready for `events` within the time left; false on time-out.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls do not extend the wait. Less than a whole
    // millisecond left counts as time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or hang-up also counts as ready; the caller's next socket call then reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool KXMDaemonConfigSession::Connect(const std::string& address, uint16_t port) {
  // An earlier session is dropped first, so a Connect that throws leaves the object unconnected.
  Close();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
    throw KXMAPIException("not an IPv4 address: " + address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw KXMAPIException(std::string("socket: ") + std::strerror(errno));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    error = errno;
    if (error == EINPROGRESS && WaitReady(fd, POLLOUT, until)) {
      socklen_t length = sizeof error;
      // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for a
      // connection made.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    } else if (error == EINPROGRESS) {
      error = ETIMEDOUT;
    }
  }
  if (error != 0) {
    ::close(fd);
    throw KXMAPIException("cannot connect to the daemon's configuration port " + address + ":" +
                          std::to_string(port) + ": " + std::strerror(error));
  }
  m_fd = fd;
  return true;
}

bool KXMDaemonConfigSession::GetProxyConfiguration(KXMProxyConfig& config) {
  if (m_fd < 0) return false;
  // One deadline covers both sending and receiving.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  static constexpr char kRequest[] = "GetProxyConfiguration\n";
  size_t sent = 0;
  while (sent < sizeof kRequest - 1) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would by default end
    // the process.
    const ssize_t n = ::send(m_fd, kRequest + sent, sizeof kRequest - 1 - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitReady(m_fd, POLLOUT, until)) return false;
    } else {
      return false;
    }
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    // The size is tested before reading, so an answer of 256 bytes may still grow by one buffer,
    // to 512 at most.
    if (answer.size() > kMaxAnswer || !WaitReady(m_fd, POLLIN, until)) return false;
    char buffer[kMaxAnswer];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the daemon closed the connection before finishing its line.
    if (n <= 0) return false;
    answer.append(buffer, static_cast<size_t>(n));
  }
  answer.erase(answer.find('\n'));
  static constexpr char kKey[] = "NumberOfDaemons=";
  if (answer.rfind(kKey, 0) != 0) return false;
  const std::string digits = answer.substr(sizeof kKey - 1);
  // Six digits reach at most 999999, so stoi cannot overflow. "NumberOfDaemons=3" gives 3; a sign,
  // a blank or a carriage return makes the answer malformed.
  if (digits.empty() || digits.size() > 6 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  config.setNumberOfDaemons(std::stoi(digits));
  return true;
}

void KXMDaemonConfigSession::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace kx_platform_ns
