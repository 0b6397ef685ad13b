// The daemon's run: first pool, request loop, restart with a new pool, stop.
#include "daemon/kxmd_daemon.h"

#include <unistd.h>

#include "core/log/logger.h"
#include "platform/atomic_file.h"

namespace kxmd {

KxmdDaemon::KxmdDaemon(KxmdConfig config) : m_config(std::move(config)) {}

KxmdDaemon::~KxmdDaemon() {
  m_server.CloseClients(Hooks());
  std::lock_guard<std::mutex> lock(m_poolLock);
  m_pool.reset();
}

std::string KxmdDaemon::PoolName() const {
  std::lock_guard<std::mutex> lock(m_poolLock);
  return m_pool ? m_pool->Name() : std::string();
}

bool KxmdDaemon::Start(std::string& error) {
  if (!m_server.Listen(m_config.m_requestPort, m_config.m_daemonPort, error)) return false;
  if (!NewPool(error)) return false;
  kx_log::GetMainLog().Log(2, 10400010, "kxmd listening on 127.0.0.1:%u, configuration port %u",
                           m_server.RequestPort(), m_server.ConfigPort());
  return true;
}

bool KxmdDaemon::NewPool(std::string& error) {
  ++m_generation;
  const std::string name =
      m_config.m_poolPrefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(m_generation);
  std::unique_ptr<KxmdPool> pool = KxmdPool::Create(m_config, name, error);
  if (!pool) {
    kx_log::GetMainLog().Log(-1, 10400011, "%s", error.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_poolLock);
    m_pool = std::move(pool);
  }
  StartServices();
  kx_log::GetMainLog().Log(2, 10400012, "Created IPC pool %s", name.c_str());
  WriteStateFile();
  return true;
}

void KxmdDaemon::StartServices() {
  // Queues without a service yet are drained.
  m_pool->SubMgr().Start(nullptr);
  m_pool->PgmOut().Start(nullptr);
  m_pool->Stats().Start(nullptr);
  m_pool->Proxy().Start(nullptr);
}

void KxmdDaemon::WriteStateFile() {
  if (m_config.m_stateFile.empty()) return;
  const std::string text = "port=" + std::to_string(m_server.RequestPort()) +
                           "\ndaemon-port=" + std::to_string(m_server.ConfigPort()) +
                           "\npool=" + PoolName() + "\npid=" + std::to_string(::getpid()) + "\n";
  if (!kx_platform_ns::ReplaceFileAtomically(m_config.m_stateFile, text)) {
    kx_log::GetMainLog().Log(0, 10400013, "Cannot write %s", m_config.m_stateFile.c_str());
  }
}

RequestServer::Hooks KxmdDaemon::Hooks() {
  RequestServer::Hooks hooks;
  hooks.poolName = [this] { return PoolName(); };
  hooks.configString = [this] { return m_config.ClientConfigString(); };
  return hooks;
}

int KxmdDaemon::Run() {
  const RequestServer::Hooks hooks = Hooks();
  for (;;) {
    const RequestServer::Wake wake = m_server.Run(hooks);
    m_server.CloseClients(hooks);
    if (wake != RequestServer::Wake::kRestart) break;
    kx_log::GetMainLog().Log(2, 10400014, "Restarting with a new IPC pool");
    {
      std::lock_guard<std::mutex> lock(m_poolLock);
      m_pool.reset();
    }
    std::string error;
    if (!NewPool(error)) return 1;
  }
  kx_log::GetMainLog().Log(2, 10400015, "kxmd stopping");
  std::lock_guard<std::mutex> lock(m_poolLock);
  m_pool.reset();
  return 0;
}

}  // namespace kxmd
