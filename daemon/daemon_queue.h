// One queue the daemon owns by name in its pool, served by a thread of its own that waits on it
// as the counted reader and hands every popped entry to a handler.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "messaging/transport/pool/smq_queue.h"

namespace kxmd {

using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::sIPCMessagePtr;

class DaemonQueue {
 public:
  // Called on the queue's thread; what it leaves in the pointer is released.
  using Handler = std::function<void(sIPCMessagePtr& entry)>;

  DaemonQueue() = default;
  ~DaemonQueue() { Stop(); }
  DaemonQueue(const DaemonQueue&) = delete;
  DaemonQueue& operator=(const DaemonQueue&) = delete;

  // Allocates the queue named `name` and opens it to writers with the given capacity.
  [[nodiscard]] bool Create(const MMSharedPoolPtr& pool, const std::string& name,
                            uint32_t capacity);
  // Starts the thread; `idle` (optional) runs at least every `idleMs` on that thread.
  void Start(Handler handler, std::function<void()> idle = {}, int idleMs = 250);
  // Ends the thread, drains what is left and hands the queue back to the pool.
  void Stop();

  const std::string& Name() const { return m_name; }
  uint32_t Handle() const { return m_reader.QueueHandle(); }
  uint64_t Served() const { return m_served.load(std::memory_order_relaxed); }

 private:
  void Run(int idleMs);

  std::string m_name;
  kx_smq_ns::QueueReader m_reader;
  Handler m_handler;
  std::function<void()> m_idle;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_served{0};
};

}  // namespace kxmd
