// The daemon's TCP side on 127.0.0.1: the request port, where every client process introduces
// itself in the handshake and keeps its connection for its life, and the configuration port,
// which answers the proxy-mode query. The request port answers that query as well. One thread runs
// the poll loop; other threads only wake it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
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

// How many connections each port keeps. Connections that have not finished their handshake
// (request port) or their query (configuration port) are limited apart from the clients: at
// their limit the oldest of them is closed for a new one (one that has not even sent its
// protocol version first), and each is closed at its deadline, so idle connections can neither
// fill the daemon nor keep a well-behaved client out. One process may hold only a few client
// connections, so that it cannot take the others' places.
struct ConnectionLimits {
  size_t clients = 1000;    // request port, handshake finished
  size_t perProcess = 32;   // request port, handshake finished, of one process id
  size_t handshakes = 256;  // request port, handshake under way
  // Connections taken from a port's backlog in one turn of the loop: the clients already
  // connected are served between turns, also while a storm of connections comes in.
  size_t acceptsPerTurn = 32;
  size_t queries = 64;  // configuration port
  std::chrono::milliseconds handshakeDeadline{10000};
  // File descriptors the limits need, with room for the pool, the logs and the sockets.
  size_t Descriptors() const { return clients + handshakes + queries + 256; }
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

  explicit RequestServer(const ConnectionLimits& limits = {});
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
  // Run returns kStop once this descriptor reads end-of-file (or fails).
  void SetLifeline(int fd) { m_lifeline = fd; }

  // True when the lines of a gone process's release may be written: they share the clients'
  // lines' budget of all processes (see TakeClientLine), so that a loop of short-lived processes
  // cannot flood the log either; past it the release is counted.
  bool TakeGoneProcessLine();

  size_t ClientCount() const { return m_clients.size(); }
  // Connections through the handshake that name this process.
  size_t ClientsOf(pid_t pid) const {
    const auto found = m_perProcess.find(pid);
    return found == m_perProcess.end() ? 0 : found->second;
  }

 private:
  struct Client;
  void Accept(int listenFd, bool config, const Hooks& hooks);
  // Closes the oldest connection still in its handshake (or query) on the port; false if none.
  bool CloseOldestWaiting(bool config, const Hooks& hooks);
  // Closes the connections past their handshake deadline and reports what was closed.
  void CloseOverdue(const Hooks& hooks);
  // False when the connection is to be closed.
  bool Serve(Client& client, const Hooks& hooks);
  bool ServeRequest(Client& client, const AdminPairs& pairs, const Hooks& hooks);
  bool ServeConfig(Client& client);
  // Counts a handshake refused because its process holds its share of connections already, and
  // tells the client why.
  void RefuseOverProcess(const Client& client, pid_t pid);
  // Connections refused or closed for what their client did: counted by reason, each reason
  // logged at most once a second with its count and the last connection (for too many
  // connections, the number connected), so a connect-and-close loop cannot flood the log.
  enum class Refusal { kTooMany, kMalformed, kNoVersion, kNoPid, kFalsePid, kKinds };
  void Refuse(Refusal kind, uint64_t connection, long pid = 0);
  void ReportRefusals(std::chrono::steady_clock::time_point now);
  void Drop(int fd, const Hooks& hooks);
  // The lines of a process's clients connecting and disconnecting: at most its share of
  // connections a second, and of all processes' clients four shares a second, over windows of
  // kClientLineWindow so that a burst is written whole; past either a client is counted, and the
  // counts are logged once a second, so that a connect-and-close loop, of one process or of many
  // short-lived ones, cannot flood the log. True when this client's line may be written.
  bool TakeClientLine(pid_t pid, bool connected);
  void ReportClientLines(std::chrono::steady_clock::time_point now);

  int m_requestFd = -1, m_configFd = -1;
  uint16_t m_requestPort = 0, m_configPort = 0;
  int m_wakeRead = -1, m_wakeWrite = -1;
  int m_lifeline = -1;
  uint64_t m_nextId = 1;
  ConnectionLimits m_limits;
  std::map<int, std::unique_ptr<Client>> m_clients;
  // Connections not yet through their handshake, oldest first (connection number to socket):
  // [0] request port, [1] configuration port. [2]: those of [0] that have not sent their
  // protocol version yet, the first to make room.
  std::map<uint64_t, int> m_waiting[3];
  size_t m_live = 0;                     // clients through the handshake
  std::map<pid_t, size_t> m_perProcess;  // clients through the handshake, by process id
  // Connections closed for room or at their deadline since the last report.
  uint64_t m_displaced = 0, m_overdue = 0;
  std::chrono::steady_clock::time_point m_nextReport{};
  // Handshakes refused as one process's too many, by process, since its last report. Only a
  // process at its share is refused, so the clients' limit bounds the table.
  struct ProcessRefusals {
    std::string program;  // as the kernel names it
    uint64_t count = 0;
    std::chrono::steady_clock::time_point nextReport{};
  };
  std::map<pid_t, ProcessRefusals> m_overProcess;
  struct RefusalCount {
    uint64_t count = 0;  // since the last report
    uint64_t lastConnection = 0;
    long lastPid = 0;
    std::chrono::steady_clock::time_point nextReport{};
  };
  std::array<RefusalCount, static_cast<size_t>(Refusal::kKinds)> m_refusals{};
  // Client lines written by process in its current window; a process is forgotten when its
  // window ends, so the table holds the processes heard from within one window.
  static constexpr std::chrono::seconds kClientLineWindow{4};
  struct ClientLines {
    std::chrono::steady_clock::time_point window{};
    uint64_t written = 0;
  };
  std::map<pid_t, ClientLines> m_clientLines;
  ClientLines m_allClientLines;
  // True while the window of `lines` has room for another of its `most` lines (a new window
  // starts when the last one has ended).
  static bool HasRoom(ClientLines& lines, uint64_t most, std::chrono::steady_clock::time_point now);
  uint64_t m_unloggedConnects = 0, m_unloggedDisconnects = 0, m_unloggedGone = 0;
  std::chrono::steady_clock::time_point m_nextClientLinesReport{};
};

// Writes all of `data` to a socket; false on any failure (the connection is then dropped).
bool SendAll(int fd, const void* data, size_t size);

}  // namespace kxmd
