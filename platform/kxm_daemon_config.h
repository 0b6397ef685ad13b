// The messaging daemon's configuration interface as the server uses it: a session to the
// daemon's configuration port on which the proxy configuration is fetched and its daemons
// counted. On the wire: the request line "GetProxyConfiguration", the answer line
// "NumberOfDaemons=<n>".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kx_platform_ns {

class KXMAPIException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KXMProxyConfig {
 public:
  int getNumberOfDaemons() const { return m_daemons; }
  void setNumberOfDaemons(int daemons) { m_daemons = daemons; }

 private:
  int m_daemons = 0;
};

class KXMDaemonConfigSession {
 public:
  static constexpr int kTimeoutMs = 5000;

  KXMDaemonConfigSession() = default;
  ~KXMDaemonConfigSession() { Close(); }
  KXMDaemonConfigSession(const KXMDaemonConfigSession&) = delete;
  KXMDaemonConfigSession& operator=(const KXMDaemonConfigSession&) = delete;

  // Connects to the daemon's configuration port at an IPv4 address; throws KXMAPIException
  // when the address is not one or nobody answers there.
  bool Connect(const std::string& address, uint16_t port);
  // Asks for the proxy configuration; false on any failure (nothing connected, no answer within
  // kTimeoutMs, a malformed answer).
  [[nodiscard]] bool GetProxyConfiguration(KXMProxyConfig& config);
  void Close();
  bool IsConnected() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

}  // namespace kx_platform_ns
