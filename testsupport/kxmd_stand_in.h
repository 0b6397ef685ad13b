// The local messaging daemon stand-in (kxmd) for tests: started in a temporary directory of its
// own on free ports with its own pool name, waited for until it listens, stopped when the test
// ends. Also a scripted client connection that does the handshake by hand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"

namespace kx_test {

// The kxmd program this build made.
std::string KxmdPath();

class KxmdStandIn {
 public:
  // Starts kxmd with request and configuration ports chosen by the system, logs and its state
  // file in a new temporary directory, and `extraArgs` ("--name=value" options of kxmd, such as
  // "--stats-interval-ms=200" or "--ClientReceiverQueueLimit=500"); waits until it listens.
  // With `netns`, it runs inside that network namespace (see two_hosts.h): its request port is
  // then on 127.0.0.1 of that namespace, reachable only from processes inside it.
  explicit KxmdStandIn(const std::vector<std::string>& extraArgs = {},
                       std::chrono::milliseconds deadline = std::chrono::seconds(60),
                       const std::string& netns = "");
  // Stops it (SIGTERM, then SIGKILL after the deadline) if it still runs.
  ~KxmdStandIn();
  KxmdStandIn(const KxmdStandIn&) = delete;
  KxmdStandIn& operator=(const KxmdStandIn&) = delete;

  // True once it listened and built its pool (false when it failed to start: see LogText()).
  bool Started() const { return m_started; }
  pid_t Pid() const { return m_pid; }
  // The request port; a client process finds it through "KXM_SMQ_REQUEST_PORT=<port>".
  uint16_t Port() const { return m_port; }
  std::string PortEnvironment() const { return "KXM_SMQ_REQUEST_PORT=" + std::to_string(m_port); }
  // The configuration port (proxy-mode query, "Daemon-Port").
  uint16_t ConfigPort() const { return m_configPort; }
  // The pool name of the current run, read from the daemon's state file.
  std::string PoolName() const;
  const TempDir& Dir() const { return m_dir; }
  // Everything the daemon logged so far (its dated log files and standard error).
  std::string LogText() const;

  // SIGHUP: the daemon closes every client and builds a new pool; waits for its new name.
  bool Restart(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // SIGTERM and wait; the way it ended.
  ChildEnd Stop(std::chrono::seconds deadline = std::chrono::seconds(60));
  // SIGKILL and wait (the pool is left behind: the next creator of the same name clears it).
  ChildEnd Kill();
  // SIGSTOP, then waits until every one of its threads has stopped: kill(2) returns before a
  // thread running on another CPU has taken the signal. False when that did not happen in time.
  bool Hold(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // SIGCONT.
  void Resume();

 private:
  bool ReadState(std::string& pool);

  TempDir m_dir;
  pid_t m_pid = -1;
  bool m_started = false;
  uint16_t m_port = 0, m_configPort = 0;
  int m_lifeline = -1;  // write end of the pipe whose end-of-file stops the daemon
};

// A client's connection to the request port, handshake done by hand as the messaging library
// does it: protocol version out, pool name (129 bytes), configuration length and string in, then
// process name and id out. Closed when destroyed.
class KxmdClientConnection {
 public:
  KxmdClientConnection() = default;
  ~KxmdClientConnection() { Close(); }
  KxmdClientConnection(const KxmdClientConnection&) = delete;
  KxmdClientConnection& operator=(const KxmdClientConnection&) = delete;

  // Connects and runs the handshake; a pid of 0 sends this process's id.
  bool Connect(uint16_t port, const std::string& procName = "kxtest", pid_t pid = 0);
  void Close();
  int Fd() const { return m_fd; }
  const std::string& PoolName() const { return m_poolName; }
  const std::string& ConfigString() const { return m_config; }
  // True once the daemon closed the connection (waits up to the deadline for it). What the
  // daemon sent after the handshake is kept in Received().
  bool WaitClosedByDaemon(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  const std::string& Received() const { return m_received; }

  // An admin message as the client library builds it: length word, then key NUL value NUL.
  static std::string AdminMessage(const std::vector<std::pair<std::string, std::string>>& pairs);

 private:
  int m_fd = -1;
  std::string m_poolName, m_config, m_received;
};

}  // namespace kx_test
