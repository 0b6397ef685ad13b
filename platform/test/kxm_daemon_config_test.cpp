/*
 * Checks the client side of a one-line request and answer over TCP against a small server on the
 * loopback address. FakeConfigPort listens on a port picked by the kernel and serves one
 * connection from its own thread, while the test connects a KXMDaemonConfigSession to it and asks
 * for the configuration. Malformed or cut-off answers make the request return false, whereas a
 * failed connection throws.
 */
#include "platform/kxm_daemon_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kx_platform_ns {
namespace {

// A one-connection configuration port that answers the request with a fixed text.
class FakeConfigPort {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so a client can connect even if accept has not been
  // reached yet.
  explicit FakeConfigPort(std::string answer) : m_answer(std::move(answer)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_fd, 1), 0);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      const int client = ::accept(m_fd, nullptr, nullptr);
      if (client < 0) return;
      // One byte less than the buffer is received, so the text stays zero-terminated for the
      // comparison. Any other request gets a closed connection and no answer.
      char request[64] = {};
      if (::recv(client, request, sizeof request - 1, 0) > 0 &&
          std::string(request) == "GetProxyConfiguration\n")
        (void)!::send(client, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~FakeConfigPort() {
    ::shutdown(m_fd, SHUT_RDWR);
    // The shutdown before this wakes an accept that no client has reached, so the join can't hang.
    // The socket is closed after the join, when the thread no longer uses its number.
    m_thread.join();
    ::close(m_fd);
  }
  uint16_t Port() const { return m_port; }

 private:
  std::string m_answer;
  int m_fd = -1;
  uint16_t m_port = 0;
  // The thread works through this object's address, so the object must stay in place until the
  // destructor has joined it.
  std::thread m_thread;
};

TEST(KxmDaemonConfig, AnswersAreCountedOrRefused) {
  struct Case {
    const char* answer;
    bool ok;
    // Compared when ok is true; refused answers leave it unchecked.
    int daemons;
  } cases[] = {{"NumberOfDaemons=0\n", true, 0},
               {"NumberOfDaemons=2\n", true, 2},
               {"NumberOfDaemons=\n", false, 0},
               {"NumberOfDaemons=-1\n", false, 0},
               {"Daemons=1\n", false, 0},
               {"NumberOfDaemons=1", false, 0}};  // closed before the line ended
  for (const Case& c : cases) {
    // The server handles a single connection, so every case needs its own.
    FakeConfigPort port(c.answer);
    KXMDaemonConfigSession session;
    ASSERT_TRUE(session.Connect("127.0.0.1", port.Port()));
    KXMProxyConfig config;
    EXPECT_EQ(session.GetProxyConfiguration(config), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(config.getNumberOfDaemons(), c.daemons);
    }
  }
}

TEST(KxmDaemonConfig, NoDaemonOrNoAddressThrows) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // a port nobody listens on
  // The same session is used for both failures and the final request, which must report false
  // rather than throw when there is no connection.
  KXMDaemonConfigSession session;
  EXPECT_THROW(session.Connect("127.0.0.1", ntohs(address.sin_port)), KXMAPIException);
  EXPECT_THROW(session.Connect("localhost:1", 10200), KXMAPIException);
  KXMProxyConfig config;
  EXPECT_FALSE(session.GetProxyConfiguration(config));
}

}  // namespace
}  // namespace kx_platform_ns
