// Arbitrary bytes on kxmd's request and configuration ports: the server must answer or close the
// connection, never crash, and keep serving. The first byte picks the port and how the rest is cut
// into sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/log/logger.h"
#include "daemon/request_server.h"

namespace {

struct Server {
  kxmd::RequestServer server;
  kxmd::RequestServer::Hooks hooks;
  std::thread thread;

  Server() {
    std::string error;
    if (!server.Listen(0, 0, error)) std::abort();
    kx_log::GetMainLog().SetSeverityThreshold(-2);  // nobody reads the lines
    hooks.poolName = [] { return std::string("kxfuzz_pool"); };
    hooks.configString = [] { return std::string("config KXMNG_PROTOCOL_VERSION=2.0;"); };
    thread = std::thread([this] { (void)server.Run(hooks); });
  }
};

// Waits up to 10 s for the socket to become ready, through the fuzzer's signals.
bool WaitFor(int fd, short events) {
  for (int tries = 0; tries < 1000; ++tries) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, 10000);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
  return false;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Closed with a reset: a run of many connections leaves no TIME_WAIT behind.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // The server closes first after a breach and keeps the address pair in TIME_WAIT: a run of
  // many connections comes from ever other loopback addresses so that it never runs out of them.
  static uint32_t next = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | ((next / 62500 % 250 + 1) << 16) |
                                 ((next / 250 % 250 + 1) << 8) | (next % 250 + 1));
  ++next;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    // The fuzzer's own signals interrupt the call; the connection goes on being made.
    if (error == EINTR && WaitFor(fd, POLLOUT)) {
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
  }
  if (error != 0) {
    std::fprintf(stderr, "connect to port %u: %s\n", port, std::strerror(error));
    std::abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();  // lives for the whole run
  if (size == 0) return 0;
  const bool configPort = (data[0] & 1) != 0;
  const size_t chunk = 1 + (data[0] >> 1);
  const int fd = Connect(configPort ? server->server.ConfigPort() : server->server.RequestPort());
  for (size_t at = 1; at < size; at += chunk) {
    const size_t n = std::min(chunk, size - at);
    if (::send(fd, data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
  }
  ::shutdown(fd, SHUT_WR);
  // Whatever the server makes of it, it answers or closes: read until it does (or a while).
  char buffer[4096];
  for (;;) {
    if (!WaitFor(fd, POLLIN)) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
  // Still serving: the one thing that must hold whatever came before.
  const int probe = Connect(server->server.ConfigPort());
  static constexpr char kQuery[] = "GetProxyConfiguration\n";
  (void)!::send(probe, kQuery, sizeof kQuery - 1, MSG_NOSIGNAL);
  ssize_t answered = -1;
  while (WaitFor(probe, POLLIN) && (answered = ::recv(probe, buffer, sizeof buffer, 0)) < 0 &&
         errno == EINTR) {
  }
  if (answered <= 0) std::abort();
  ::close(probe);
  return 0;
}
