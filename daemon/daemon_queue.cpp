// A daemon queue's serving thread: waits as the counted reader, pops, hands over, releases.
#include "daemon/daemon_queue.h"

#include <chrono>

#include "core/sys/sys_thread.h"

namespace kxmd {

// Ties one named pool queue to one thread. Create comes before Start, because Run waits on the
// reader that Create sets up; Run then counts and hands over entries until Stop raises the flag
// and signals the queue. Stop joins the thread before closing the reader and releasing the queue,
// so Run cannot touch a queue already handed back.
bool DaemonQueue::Create(const MMSharedPoolPtr& pool, const std::string& name, uint32_t capacity) {
  m_name = name;
  kx_smq_ns::QueueKey key;
  key.m_name = name;
  if (!m_reader.CreateQueue(pool, key)) return false;
  m_reader.OpenForWriters(capacity);
  return true;
}

void DaemonQueue::Start(Handler handler, std::function<void()> idle, int idleMs) {
  m_handler = std::move(handler);
  m_idle = std::move(idle);
  // An earlier Stop leaves the flag set, and the new thread would then leave at once.
  m_stop = false;
  m_thread = std::thread([this, idleMs] { Run(idleMs); });
}

void DaemonQueue::Run(int idleMs) {
  kx_coreutils_ns::SysThreadSetName(m_name.c_str(), kx_coreutils_ns::SysGetCurrentThreadId());
  auto nextIdle = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs);
  while (!m_stop.load(std::memory_order_acquire)) {
    sIPCMessagePtr entry;
    if (m_reader.PopWait(entry, idleMs)) {
      m_served.fetch_add(1, std::memory_order_relaxed);
      if (m_handler) m_handler(entry);
      entry.Release();
    }
    // Checked after served entries as well as timeouts, so a busy queue cannot starve the idle
    // work.
    if (m_idle && std::chrono::steady_clock::now() >= nextIdle) {
      m_idle();
      nextIdle = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs);
    }
  }
}

void DaemonQueue::Stop() {
  if (m_thread.joinable()) {
    m_stop.store(true, std::memory_order_release);
    // Wakes the reader from its wait; it sees the stop flag and leaves.
    kx_smq_ns::MMSharedPool::SignalQueue(m_reader.Record());
    m_thread.join();
  }
  m_reader.Close();
  m_reader.ReleaseQueue();
}

}  // namespace kxmd
