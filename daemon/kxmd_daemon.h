// The stand-in daemon of one process: the request server, the pool of the current run and the
// services on its queues. A restart closes every client, removes the pool and builds a new one
// under a new name; a stop closes everything.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/kxmd_config.h"
#include "daemon/kxmd_pool.h"
#include "daemon/pgm_receiver.h"
#include "daemon/pgm_stream_manager.h"
#include "daemon/request_server.h"
#include "daemon/stats_engine.h"
#include "daemon/subscription_manager.h"

namespace kxmd {

class KxmdDaemon {
 public:
  explicit KxmdDaemon(KxmdConfig config);
  ~KxmdDaemon();
  KxmdDaemon(const KxmdDaemon&) = delete;
  KxmdDaemon& operator=(const KxmdDaemon&) = delete;

  // Listens on both ports and builds the first pool; false with a reason.
  bool Start(std::string& error);
  // Serves until a stop; restarts in between. 0 after a clean stop.
  int Run();
  // Safe from any thread and from a signal handler.
  void RequestStop() { m_server.RequestWake(RequestServer::Wake::kStop); }
  void RequestRestart() { m_server.RequestWake(RequestServer::Wake::kRestart); }

  std::string PoolName() const;
  uint16_t RequestPort() const { return m_server.RequestPort(); }
  uint16_t ConfigPort() const { return m_server.ConfigPort(); }
  const KxmdConfig& Config() const { return m_config; }
  int WakeFd() const { return m_server.WakeFd(); }
  // The interface multicast goes through (host byte order; 0 when none is usable).
  uint32_t MulticastInterface() const { return m_multicastInterface; }

 private:
  bool NewPool(std::string& error);
  void StartServices();
  // The PGM publisher manager on its queue, and reception when an interface is usable.
  void StartMulticast();
  // Stops the queue threads and drops the services and the pool of the current run.
  void DropPool();
  void ClientReady(const ClientInfo& client);
  void ClientGone(const ClientInfo& client);
  // On the request loop's thread: statistics lines, subject sweeps, gone processes' queues.
  void Housekeeping();
  void ReleaseGoneProcess(pid_t pid);
  // Statistics lines of the multicast side.
  void LogMulticast();
  void WriteStateFile();
  RequestServer::Hooks Hooks();

  KxmdConfig m_config;
  RequestServer m_server;
  mutable std::mutex m_poolLock;  // guards m_pool's replacement against readers of its name
  std::unique_ptr<KxmdPool> m_pool;
  std::unique_ptr<SubscriptionManager> m_subscriptions;
  std::unique_ptr<StatsEngine> m_stats;
  std::unique_ptr<PgmStreamManager> m_pgmStreams;
  std::unique_ptr<PgmReceiver> m_pgmReceiver;
  PgmReceiveSocket m_pgmSocket;
  uint32_t m_generation = 0;
  uint32_t m_hostAddress = 0;         // network order
  uint32_t m_multicastInterface = 0;  // host order
  // Processes whose connection closed while they still ran: their pool objects go once they end.
  std::map<pid_t, std::chrono::steady_clock::time_point> m_closing;
  std::chrono::steady_clock::time_point m_nextStats{}, m_nextSweep{}, m_nextLowCheck{},
      m_nextClosingCheck{};
};

}  // namespace kxmd
