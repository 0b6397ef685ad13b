// The daemon's TCP side on 127.0.0.1: the request port, where every client process introduces
// itself in the handshake and keeps its connection for its life, and the configuration port,
// which answers the proxy-mode query. One thread runs the poll loop; other threads only wake it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon/admin_frame.h"

namespace kxmd {

// What the daemon knows of a connected client process.
struct ClientInfo {
  uint64_t m_id = 0;  // connection number of this run
  pid_t m_pid = 0;    // 0 until the client said who it is
  std::string m_procName;
};

class RequestServer {
 public:
  enum class Wake { kNone, kStop, kRestart };
  struct Hooks {
    // The pool name and configuration string to hand out now.
    std::function<std::string()> poolName;
    std::function<std::string()> configString;
    std::function<void(const ClientInfo&)> clientReady;  // handshake finished
    std::function<void(const ClientInfo&)> clientGone;   // connection closed after handshake
    std::function<void()> idle;  // on the loop's thread at least every kIdleMs
  };
  static constexpr int kIdleMs = 100;

  RequestServer();
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Binds and listens on both ports (0: any free port); false with a reason.
  bool Listen(uint16_t requestPort, uint16_t configPort, std::string& error);
  uint16_t RequestPort() const { return m_requestPort; }
  uint16_t ConfigPort() const { return m_configPort; }

  // Runs the loop until a stop or restart wake; returns which.
  Wake Run(const Hooks& hooks);
  // Closes every client connection (each gone client is reported).
  void CloseClients(const Hooks& hooks);
  // Safe from any thread and from a signal handler.
  void RequestWake(Wake wake);
  int WakeFd() const { return m_wakeWrite; }

  size_t ClientCount() const { return m_clients.size(); }

 private:
  struct Client;
  void Accept(int listenFd, bool config);
  // False when the connection is to be closed.
  bool Serve(Client& client, const Hooks& hooks);
  bool ServeRequest(Client& client, const AdminPairs& pairs, const Hooks& hooks);
  bool ServeConfig(Client& client);
  void Drop(int fd, const Hooks& hooks);

  int m_requestFd = -1, m_configFd = -1;
  uint16_t m_requestPort = 0, m_configPort = 0;
  int m_wakeRead = -1, m_wakeWrite = -1;
  uint64_t m_nextId = 1;
  std::map<int, std::unique_ptr<Client>> m_clients;
};

// Writes all of `data` to a socket; false on any failure (the connection is then dropped).
bool SendAll(int fd, const void* data, size_t size);

}  // namespace kxmd
