// The daemon's statistics engine, served from "StatsQueue": each stats-block message announces a
// block of counters that a client keeps writing in the pool. The engine keeps one use of every
// block per process and logs the counters every few seconds; a gone process's blocks are let go.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/statistics_engine_proxy.h"

namespace kxmd {

class StatsEngine {
 public:
  // A process keeps at most this many blocks (distinct type and key), so that no process can
  // spend the pool's entries and buffers through the engine's uses; blocks past it are let go at
  // once and the process is told once in the log. Blocks announced under a process id that is
  // not connected share one such bound, and each is let go once a whole statistics interval has
  // passed with no process of its id connected (EndInterval), so that made-up ids hold the
  // shared bound for two intervals at most.
  static constexpr size_t kBlocksPerProcess = kxm::stats::cStatisticsEngineProxy::kBlocksPerProcess;
  // Counter lines written per interval: the blocks are logged in turn, at most this many lines
  // an interval, each later interval going on where the last one stopped.
  static constexpr size_t kLinesPerInterval = 64;

  explicit StatsEngine(const kx_smq_ns::MMSharedPoolPtr& pool) : m_pool(pool) {}
  ~StatsEngine();

  // One entry popped from "StatsQueue"; whatever is left in it afterwards is released.
  void Handle(kx_smq_ns::sIPCMessagePtr& entry);
  // Logs one line per block (process, type, key, messages and bytes), within the line bound.
  void LogAll();
  // At the end of each statistics interval: lets go of the blocks of ids not connected since the
  // end of the last one.
  void EndInterval();
  void SetProcessName(pid_t pid, const std::string& name);
  void ReleaseProcess(pid_t pid);
  size_t BlockCount() const;

 private:
  using Key = std::tuple<pid_t, uint16_t, uint16_t>;  // process, statistics type, key
  // The process whose bound a block of `pid` counts against: itself when connected, else the
  // shared bound of unknown processes (0).
  pid_t Owner(pid_t pid) const { return m_names.count(pid) != 0 ? pid : 0; }

  struct Block {
    kx_smq_ns::RecordPtr record;
    pid_t owner = 0;  // whose bound it counts against
    // Of an id that is not connected: an interval ended since it was announced.
    bool intervalEnded = false;
  };

  kx_smq_ns::MMSharedPoolPtr m_pool;
  mutable std::mutex m_lock;
  std::map<Key, Block> m_blocks;
  std::map<pid_t, size_t> m_counts;  // blocks kept, by Owner
  std::set<pid_t> m_told;            // owners told that they are at their bound
  std::map<pid_t, std::string> m_names;
  std::optional<Key> m_nextLine;  // where the next interval's lines start
};

}  // namespace kxmd
