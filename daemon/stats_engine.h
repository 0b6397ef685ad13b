// The daemon's statistics engine, served from "StatsQueue": each stats-block message announces a
// block of counters that a client keeps writing in the pool. The engine keeps one use of every
// block per process and logs the counters every few seconds; a gone process's blocks are let go.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "messaging/transport/pool/shared_object_ref.h"

namespace kxmd {

class StatsEngine {
 public:
  explicit StatsEngine(const kx_smq_ns::MMSharedPoolPtr& pool) : m_pool(pool) {}
  ~StatsEngine();

  // One entry popped from "StatsQueue"; whatever is left in it afterwards is released.
  void Handle(kx_smq_ns::sIPCMessagePtr& entry);
  // Logs one line per block: process, type, key, messages and bytes.
  void LogAll();
  void SetProcessName(pid_t pid, const std::string& name);
  void ReleaseProcess(pid_t pid);
  size_t BlockCount() const;

 private:
  using Key = std::tuple<pid_t, uint16_t, uint16_t>;  // process, statistics type, key
  kx_smq_ns::MMSharedPoolPtr m_pool;
  mutable std::mutex m_lock;
  std::map<Key, kx_smq_ns::RecordPtr> m_blocks;
  std::map<pid_t, std::string> m_names;
};

}  // namespace kxmd
