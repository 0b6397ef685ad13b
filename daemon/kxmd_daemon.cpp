// The daemon's run: first pool, request loop, restart with a new pool, stop.
#include "daemon/kxmd_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/host/host_address.h"
#include "core/log/logger.h"
#include "daemon/peer_process.h"
#include "daemon/process_cleanup.h"
#include "daemon/stale_pools.h"
#include "messaging/transport/sys/net_address.h"
#include "platform/atomic_file.h"
#include "platform/process_handle.h"

namespace kxmd {
namespace {

// Runs the daemon around one pool at a time: Start raises the descriptor limit, listens, clears
// stale pools and builds the first pool, and Run then serves until a stop. Entries arriving on the
// pool's queues go to the subscription, statistics and PGM services, which are built after the
// pool and dropped before it. The request server calls back through Hooks for handshakes, closed
// connections and idle time. A restart goes through DropPool and NewPool again without listening
// anew.
ConnectionLimits LimitsOf(const KxmdConfig& config) {
  ConnectionLimits limits;
  limits.handshakeDeadline = std::chrono::milliseconds(config.m_handshakeTimeoutMs);
  limits.clients = config.m_maxClients;
  return limits;
}

// The soft descriptor limit (1024 under many service managers) raised to what the connection
// limits need, as far as the hard limit allows.
void RaiseDescriptorLimit(size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
  // Only the soft limit moves, up to the hard one. With soft 1024 and hard 4096, a need of 3000
  // gives 3000, while a need of 5000 gives 4096 and the log line below.
  limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < needed)
    kx_log::GetMainLog().Log(0, 10400018, "Descriptor limit %llu is below the %llu needed",
                             static_cast<unsigned long long>(limit.rlim_cur),
                             static_cast<unsigned long long>(needed));
}

}  // namespace

// m_config is declared before m_server, so it already holds the moved settings when LimitsOf reads
// them; swapping the two members would break this.
KxmdDaemon::KxmdDaemon(KxmdConfig config)
    : m_config(std::move(config)), m_server(LimitsOf(m_config)) {
  // Keeps the pipe's read end from being inherited by a program the daemon might execute.
  if (m_config.m_lifelineFd >= 0) ::fcntl(m_config.m_lifelineFd, F_SETFD, FD_CLOEXEC);
  m_server.SetLifeline(m_config.m_lifelineFd);
  if (kx_core_ns::SysGetLocalIPAddress(m_hostAddress) != 0 || m_hostAddress == 0)
    m_hostAddress = htonl(INADDR_LOOPBACK);
  // A configured interface is the host's address for other hosts, inbox replies included.
  if (m_config.m_multicastInterface != 0) m_hostAddress = htonl(m_config.m_multicastInterface);
  const uint32_t host = ntohl(m_hostAddress);
  if ((host >> 24) != 127) m_multicastInterface = host;
}

KxmdDaemon::~KxmdDaemon() {
  // Clients close first because the clientGone hook still uses the services and the pool.
  m_server.CloseClients(Hooks());
  DropPool();
}

// The order matters. The socket and queue threads stop before the objects their callbacks
// dereference are destroyed, and the services go before the pool they were given. A second call
// finds null pointers and an empty map, as when the destructor follows Run.
void KxmdDaemon::DropPool() {
  m_pgmSocket.Stop();
  if (m_pool) m_pool->StopQueues();
  m_pgmReceiver.reset();
  m_pgmStreams.reset();
  m_subscriptions.reset();
  m_stats.reset();
  m_closing.clear();
  // Only the replacement of m_pool needs the lock, so PoolName sees either the old pool or none,
  // and returns an empty string until NewPool installs the next.
  std::lock_guard<std::mutex> lock(m_poolLock);
  m_pool.reset();
}

std::string KxmdDaemon::PoolName() const {
  std::lock_guard<std::mutex> lock(m_poolLock);
  return m_pool ? m_pool->Name() : std::string();
}

bool KxmdDaemon::Start(std::string& error) {
  RaiseDescriptorLimit(LimitsOf(m_config).Descriptors());
  // Listening precedes the pool because NewPool writes the bound ports to the state file. If it
  // fails, no pool has been removed or created.
  if (!m_server.Listen(m_config.m_requestPort, m_config.m_daemonPort, error)) return false;
  for (const std::string& pool : RemoveStalePools(m_config.m_poolPrefix))
    kx_log::GetMainLog().Log(2, 10400019, "Removed pool %s left by a daemon that has gone",
                             pool.c_str());
  if (!NewPool(error)) return false;
  kx_log::GetMainLog().Log(2, 10400010, "kxmd listening on 127.0.0.1:%u, configuration port %u",
                           m_server.RequestPort(), m_server.ConfigPort());
  return true;
}

bool KxmdDaemon::NewPool(std::string& error) {
  ++m_generation;
  // With prefix "kxmd" and process 4211 the first pool is kxmd_4211_1 and the one after a restart
  // kxmd_4211_2. The counter advances even when creation fails, so a name is not tried twice.
  const std::string name =
      m_config.m_poolPrefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(m_generation);
  std::unique_ptr<KxmdPool> pool = KxmdPool::Create(m_config, name, error);
  if (!pool) {
    kx_log::GetMainLog().Log(-1, 10400011, "%s", error.c_str());
    return false;
  }
  {
    // The pool is installed before StartServices, which reads m_pool. The lock ends with this
    // block because WriteStateFile calls PoolName, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_poolLock);
    m_pool = std::move(pool);
  }
  StartServices();
  m_nextStats =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_config.m_statsIntervalMs);
  kx_log::GetMainLog().Log(2, 10400012, "Created IPC pool %s", name.c_str());
  WriteStateFile();
  return true;
}

void KxmdDaemon::StartServices() {
  // Each service exists before its queue starts, since the handlers dereference the pointers
  // without a check. The subscription manager must also precede StartMulticast, whose receiver
  // calls into it.
  m_subscriptions = std::make_unique<SubscriptionManager>(m_pool->Pool(), m_hostAddress);
  m_stats = std::make_unique<StatsEngine>(m_pool->Pool());
  m_pool->SubMgr().Start([this](sIPCMessagePtr& entry) { m_subscriptions->Handle(entry); });
  m_pool->Stats().Start([this](sIPCMessagePtr& entry) { m_stats->Handle(entry); });
  StartMulticast();
  // No proxy side: what arrives there is released.
  m_pool->Proxy().Start([](sIPCMessagePtr& entry) { kx_smq_ns::ReleaseRequest(entry); });
}

// The stream manager comes before the receiver, which copies its global source id. The run number
// keeps the low 16 bits: process 4211 in generation 1 gives 4211 * 31 + 1 = 130542, hence 65006,
// and the next restart gives 65007.
void KxmdDaemon::StartMulticast() {
  const MulticastEndpoint endpoint{m_config.m_multicastGroup, m_multicastInterface,
                                   m_config.m_multicastTtl};
  // Differs from run to run, so that other hosts see a new run's streams as new streams.
  const uint16_t run = static_cast<uint16_t>(::getpid() * 31u + m_generation);
  m_pgmStreams =
      std::make_unique<PgmStreamManager>(m_pool->Pool(), endpoint, m_pool->PgmOut().Handle(), run);
  m_pool->PgmOut().Start([this](sIPCMessagePtr& entry) { m_pgmStreams->Handle(entry); });
  PgmReceiveSettings settings;
  settings.m_ownAddress = m_multicastInterface;
  settings.m_group = m_config.m_multicastGroup;
  std::memcpy(settings.m_ownGsi, m_pgmStreams->GlobalSourceId(), sizeof settings.m_ownGsi);
  settings.m_inboxAddress = m_hostAddress;
  settings.m_allow = m_config.m_multicastAllow;
  m_pgmReceiver = std::make_unique<PgmReceiver>(
      m_pool->Pool(), std::move(settings),
      [this](sIPCMessagePtr& message) { return m_subscriptions->DeliverRemote(message); },
      [this](const cSubject* subject) { m_subscriptions->NotifyDropped(subject); });
  // Without a usable interface the manager and receiver still exist, and only the socket stays
  // closed. A failed Open below is likewise logged and does not stop the daemon.
  if (m_multicastInterface == 0) return;
  std::string error;
  if (!m_pgmSocket.Open(m_config.m_multicastGroup, m_multicastInterface, error)) {
    kx_log::GetMainLog().Log(0, 10400040, "No multicast reception: %s", error.c_str());
    return;
  }
  // The socket works on the receiver by reference, which is why DropPool stops it before resetting
  // m_pgmReceiver.
  m_pgmSocket.Start(*m_pgmReceiver);
  kx_log::GetMainLog().Log(2, 10400041, "Receiving PGM from group %s on interface %s",
                           kxm::net::Address(m_config.m_multicastGroup, 0).ToString().c_str(),
                           kxm::net::Address(m_multicastInterface, 0).ToString().c_str());
}

void KxmdDaemon::ClientReady(const ClientInfo& client) {
  if (m_stats) m_stats->SetProcessName(client.m_pid, client.m_procName);
}

void KxmdDaemon::ClientGone(const ClientInfo& client) {
  // Only the last connection of a process ends its messaging. Routing to the process stops at
  // once; its queues go when the process has ended, so that a process that only closed its
  // connection keeps its queues while it runs. One look per connection, whatever the number of
  // processes closing: the others are looked at by the housekeeping.
  if (m_server.ClientsOf(client.m_pid) != 0) return;
  if (m_subscriptions) m_subscriptions->ReleaseProcess(client.m_pid);
  if (m_stats) m_stats->ReleaseProcess(client.m_pid);
  if (m_pgmStreams) m_pgmStreams->ProcessGone(static_cast<uint32_t>(client.m_pid));
  if (kx_platform_ns::IsProcessGone(client.m_pid)) {
    // An earlier close may have listed this process already; erasing the entry keeps Housekeeping
    // from releasing it a second time.
    m_closing.erase(client.m_pid);
    ReleaseGoneProcess(client.m_pid);
  } else {
    // If the process is already listed, emplace leaves that entry unchanged, so repeated
    // connecting and closing adds nothing.
    m_closing.emplace(client.m_pid, std::chrono::steady_clock::now());
  }
}

void KxmdDaemon::ReleaseGoneProcess(pid_t pid) {
  if (!m_pool) return;
  // What it held in flight goes back onto its queues first, then the queues go.
  const kx_smq_ns::Recovered recovered = m_pool->Pool()->RecoverProcess(static_cast<uint32_t>(pid));
  // Plain copies for the variadic call: GCC 12 at -O3 takes the struct's fields for dangling.
  const unsigned chains = recovered.chains, entries = recovered.entries;
  const int waiters = recovered.waiters;
  if (chains != 0 || waiters != 0) {
    kx_log::GetMainLog().Log(0, 10400017,
                             "Recovered from gone process %d: %u detached chains (%u entries), "
                             "%d buffer waiters",
                             static_cast<int>(pid), chains, entries, waiters);
  }
  const int queues = ReleaseProcessQueues(m_pool->Pool(), pid);
  // Then the references its ledgers record: buffers and records it held when it ended.
  const kx_smq_ns::Reclaimed reclaimed = m_pool->Pool()->ReclaimProcess(static_cast<uint32_t>(pid));
  const unsigned heldEntries = reclaimed.entries, uses = reclaimed.uses;
  // All releasing is done by this point, so a false here suppresses just the two log lines below.
  if (!m_server.TakeGoneProcessLine()) return;
  kx_log::GetMainLog().Log(2, 10400016, "Released %d queues of gone process %d", queues,
                           static_cast<int>(pid));
  kx_log::GetMainLog().Log(2, 10400021,
                           "Released what gone process %d held: %u references, %u record uses",
                           static_cast<int>(pid), heldEntries, uses);
}

// Runs from the idle hook, with a separate deadline for each task. The closing, low-pool and sweep
// deadlines start at the clock's epoch and are due on the first call, while NewPool sets the
// statistics deadline one full interval ahead.
void KxmdDaemon::Housekeeping() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= m_nextClosingCheck) {
    // The predicate itself releases the process, so an entry leaves the map exactly when its pool
    // objects have been released; running processes stay for the next check.
    std::erase_if(m_closing, [&](const auto& closing) {
      if (!kx_platform_ns::IsProcessGone(closing.first)) return false;
      ReleaseGoneProcess(closing.first);
      return true;
    });
    m_nextClosingCheck = now + std::chrono::milliseconds(RequestServer::kIdleMs);
  }
  if (now >= m_nextStats) {
    if (m_stats) {
      // The lines are logged before EndInterval closes the interval they describe.
      m_stats->LogAll();
      m_stats->EndInterval();
    }
    if (m_subscriptions)
      kx_log::GetMainLog().Log(2, 10400030, "Subscription manager forwards: %llu",
                               static_cast<unsigned long long>(m_subscriptions->ForwardCount()));
    LogMulticast();
    m_nextStats = now + std::chrono::milliseconds(m_config.m_statsIntervalMs);
  }
  // Subjects that nobody uses hold pool records: when the pool runs low they go at once (at most
  // every idle interval), not at the next sweep.
  const bool low = now >= m_nextLowCheck && m_pool && m_pool->Pool()->RunsLow();
  if (now >= m_nextLowCheck)
    m_nextLowCheck = now + std::chrono::milliseconds(RequestServer::kIdleMs);
  if (now >= m_nextSweep || low) {
    if (m_subscriptions) m_subscriptions->Sweep();
    // A sweep forced by a low pool also postpones the regular one by a full interval.
    m_nextSweep = now + std::chrono::milliseconds(m_config.m_sweepIntervalMs);
  }
}

void KxmdDaemon::LogMulticast() {
  // uint64_t may be unsigned long, whereas %llu requires unsigned long long in a variadic call.
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  // The lines once there is something to tell.
  if (m_pgmReceiver) {
    const PgmReceiver::Counts c = m_pgmReceiver->GetCounts();
    if (c.received != 0)
      kx_log::GetMainLog().Log(
          2, 10400031,
          "PGM received %llu: delivered %llu, malformed %llu, bad checksum %llu, foreign %llu, "
          "own %llu, duplicates %llu, gaps %llu, undelivered %llu, announcements %llu",
          u(c.received), u(c.delivered), u(c.malformed), u(c.badChecksum), u(c.foreign), u(c.own),
          u(c.duplicates), u(c.gaps), u(c.undelivered), u(c.announcements));
  }
  if (m_pgmStreams) {
    const PgmStreamManager::Counts c = m_pgmStreams->GetCounts();
    if (c.resolved + c.failed + c.forwarded != 0)
      kx_log::GetMainLog().Log(2, 10400032,
                               "PGM streams resolved %llu, failed %llu; forwarded %llu messages "
                               "in %llu packets, %llu send errors; %llu edges announced",
                               u(c.resolved), u(c.failed), u(c.forwarded), u(c.packets),
                               u(c.sendErrors), u(c.announced));
  }
}

// Called for each new pool, so a restart replaces the pool name in the file. A failed write is
// only logged and the daemon keeps serving.
void KxmdDaemon::WriteStateFile() {
  if (m_config.m_stateFile.empty()) return;
  const std::string text = "port=" + std::to_string(m_server.RequestPort()) +
                           "\ndaemon-port=" + std::to_string(m_server.ConfigPort()) +
                           "\npool=" + PoolName() + "\npid=" + std::to_string(::getpid()) + "\n";
  if (!kx_platform_ns::ReplaceFileAtomically(m_config.m_stateFile, text)) {
    kx_log::GetMainLog().Log(0, 10400013, "Cannot write %s", m_config.m_stateFile.c_str());
  }
}

// The lambdas capture this and read the state when called, so a handshake after a restart gets the
// new pool's name. The hooks must not outlive the daemon.
RequestServer::Hooks KxmdDaemon::Hooks() {
  RequestServer::Hooks hooks;
  hooks.poolName = [this] { return PoolName(); };
  hooks.configString = [this] { return m_config.ClientConfigString(); };
  hooks.clientReady = [this](const ClientInfo& client) { ClientReady(client); };
  hooks.clientGone = [this](const ClientInfo& client) { ClientGone(client); };
  hooks.idle = [this] { Housekeeping(); };
  return hooks;
}

int KxmdDaemon::Run() {
  const RequestServer::Hooks hooks = Hooks();
  for (;;) {
    const RequestServer::Wake wake = m_server.Run(hooks);
    // Clients are closed on every wake, while the services that ClientGone uses still exist; only
    // then may DropPool run.
    m_server.CloseClients(hooks);
    if (wake != RequestServer::Wake::kRestart) break;
    kx_log::GetMainLog().Log(2, 10400014, "Restarting with a new IPC pool");
    DropPool();
    std::string error;
    // If the new pool cannot be built, the loop ends with 1 and no pool is left to drop.
    if (!NewPool(error)) return 1;
  }
  kx_log::GetMainLog().Log(2, 10400015, "kxmd stopping");
  DropPool();
  return 0;
}

}  // namespace kxmd
