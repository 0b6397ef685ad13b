// cReceiver: the inbound end of a messaging client. It owns a receive queue in the daemon's
// pool, into which the daemon, local publishers and timers place messages for this process, two
// process-local companion queues (execution requests and deferred requests), a caching store for
// slow phases of its consumer, and the receive loop that hands every message to its destination
// on the thread that runs the loop. Subscribers that were unsubscribed wait here until the daemon
// has let go of their destination (deferred destruction).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/sys/kx_critical_section.h"
#include "core/sys/thread_object.h"
#include "messaging/client/callback.h"
#include "messaging/client/message_queue.h"
#include "messaging/client/smq_rolling_store.h"
#include "messaging/client/threaded_queue_reader.h"
#include "messaging/timers/ipc_timer.h"
#include "messaging/transport/pool/execution_request.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/sys/stats_by_service_container.h"
#include "messaging/transport/sys/subject.h"

namespace kxm::client {

using kx_smq_ns::MessageQueue;
using kx_smq_ns::sIPCMessagePtr;
using kxm::message::cSMQRollingStore;

class cSubscriber;

class cReceiver : public cTimerTarget {
 public:
  // Values that take the client configuration's setting instead.
  static constexpr uint32_t kConfiguredLimit = 0xFFFFFFFF;
  static constexpr uint32_t kConfiguredCacheSwitch = 0xFFFFFFFF;
  static constexpr int32_t kConfiguredCutoff = 0x500000;
  enum State : uint32_t { kNoQueues = 0, kReady = 1, kRunning = 2, kStopping = 3 };

  // Per-service receive counters.
  struct ServiceStats {
    uint32_t messages = 0, bytes = 0;
    uint64_t totalMessages = 0, totalBytes = 0;
  };

  cReceiver(uint32_t limit, const std::string& name, uint32_t threshold, uint32_t cacheSwitch,
            int32_t cutoff);
  ~cReceiver() override;
  cReceiver(const cReceiver&) = delete;
  cReceiver& operator=(const cReceiver&) = delete;

  // Runs the receive loop on the calling thread until the receiver stops; returns 0.
  static int ReceiveData(std::shared_ptr<cReceiver> receiver);
  // Asks the loop to end; true when it was running (it then closes the queues itself).
  bool Stop();

  bool PostExecutionRequest(sIPCMessagePtr& request);
  bool PostToReceiveQueue(sIPCMessagePtr& request);
  bool PostToDeferredQueue(sIPCMessagePtr& request);
  std::shared_ptr<kxm::ipc::cKXMPool> GetPool() const;
  std::shared_ptr<kxm::ipc::cExecutionRequestManager> GetExecutionRequestManager() const;

  // Deferred destruction: true when the subscriber is on the termination list.
  bool AddTerminatingSubscriber(cSubscriber* subscriber);
  void ProcessTerminatingSubscribers();
  size_t TerminatingCount() const;

  // After a daemon reconnect: a new set of queues in the pool that is current now.
  bool RecreateQueues();

  State GetState() const { return static_cast<State>(m_state.load(std::memory_order_acquire)); }
  // The receive queue's 32-bit handle (id low, generation high); 0xFFFF0000 without one.
  uint32_t ReceiveQueueHandle() const;
  uint16_t QueueId() const;
  // The receive queue's state word (0 without a queue).
  int32_t QueueState() const;
  uint32_t QueueLimit() const;
  // Messages waiting in the receive queue.
  uint32_t WaitingCount() const;
  uint32_t QueueThreshold() const;
  std::string QueueName() const;
  std::map<uint16_t, ServiceStats> Statistics() const;
  // A subject the loop's deliveries may refill for a listener handle while nothing else shares
  // it: one per receiver, so that two loops delivering to one listener never share it. Loop
  // thread only.
  std::shared_ptr<kxm::message::cSubject>& HandleSubjectSlot() { return m_handleSubject; }

  // cTimerTarget
  kxm::ipc::MMSharedPoolPtr QueuePool() const override;
  uint32_t ReceiveLoopThreadId() const override {
    return m_loopThread.load(std::memory_order_acquire);
  }
  bool IsQueueOpen() const override;
  bool PushExecutionRequest(sIPCMessagePtr& handle) override {
    return PostExecutionRequest(handle);
  }

 protected:
  using Reader = kx_smq_ns::ThreadedQueueReader<cReceiver>;

  // Messages the loop does not know; true when handled.
  virtual bool OnControlMessage(sIPCMessagePtr& message);
  virtual void OnQueueReopened() {}
  virtual void OnQueueRecovery() {}
  virtual void OnDataDropped() {}
  virtual void OnDisconnectedQueueDrained() {}
  virtual void OnReservedHook() {}

  void DispatchMessage(sIPCMessagePtr& message, bool discard);

 private:
  // One set of queues in one pool; replaced as a whole after a daemon reconnect.
  struct QueueSet {
    std::shared_ptr<Reader> reader;
    std::shared_ptr<MessageQueue> requests;
    std::shared_ptr<MessageQueue> deferred;
    std::shared_ptr<cSMQRollingStore> store;
    std::shared_ptr<kxm::ipc::cKXMPool> pool;
    std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager;
  };

  // `session`: a new session's queue, held to the process's share of the pool's queues.
  bool CreateQueues(QueueSet& set, uint32_t limit, uint32_t threshold, bool session);
  QueueSet Current() const;
  void ReceiveLoop();
  // Dispatches a popped message and, one turn each, the messages that follow it without waiting.
  void ReadRun(Reader& reader, sIPCMessagePtr& message, uint32_t cacheSwitch);
  // The end of a turn: the companion queues, then caching mode when too many messages wait.
  void EndTurn(uint32_t cacheSwitch);
  void CachingPhase();
  void ReadNext();
  void DrainQueue(MessageQueue& queue);
  void DeliverPending(Reader& reader);
  void CloseQueues(QueueSet& set);
  void RecoverStalledQueue();
  void RecoverDisconnectedQueue();
  void WaitWhileDisconnecting(Reader& reader);
  void CountReceived(const kxm::message::MessageHeader& header);
  bool LoopAlive() const { return m_loopRunning.load(std::memory_order_acquire); }
  template <class Push>
  bool Post(bool needLoop, Push push);

  // Caching offload.
  void Run();
  bool StartCachingThread();
  void StopCachingThread();
  uint32_t CachingThreadMain(void* unused);
  // Empties the caching store, dropping data. Requests and control messages run here, or with
  // `handOver` (on the caching thread) go to the loop. What cannot be rebuilt is dropped too
  // and counted in a log line.
  void DrainCache(bool handOver);
  void DrainStore(cSMQRollingStore& store, bool handOver);
  void Discard(sIPCMessagePtr& message, bool handOver);
  // On the loop thread: what the caching thread handed over and could not queue.
  void RunHandedOver();
  void LogDropped(uint32_t dropped);
  void LogStatistics(int which);
  bool StopFlag() const { return m_stop.load(std::memory_order_acquire); }
  void SetStopFlag(bool on) { m_stop.store(on, std::memory_order_release); }

  void DestroyTerminatingSubscribers();

  mutable std::mutex m_setLock;  // guards replacing the queue set against other threads' copies
  QueueSet m_set;
  uint32_t m_cacheSwitch;
  int32_t m_cutoff;
  kx_coreutils_ns::ContainableThreadObject<cReceiver> m_cachingThread;
  kx_coreutils_ns::KXCriticalSection m_lock{3000};  // serialises reads of the caching store
  std::atomic<bool> m_stop{false};
  std::atomic<uint32_t> m_state{kNoQueues};
  std::string m_name;
  std::atomic<uint32_t> m_loopThread{0};
  std::atomic<bool> m_loopRunning{false};
  // This process's view of the counters of one service: written by the loop thread alone (plain
  // loads and stores), read by Statistics under the lock that guards the map.
  struct ServiceCounters {
    std::atomic<uint32_t> messages{0}, bytes{0};
    std::atomic<uint64_t> totalMessages{0}, totalBytes{0};
  };
  mutable std::mutex m_statsLock;  // guards the map's shape
  std::map<uint16_t, ServiceCounters> m_stats;
  kxm::stats::cStatsByServiceContainer m_statsBlocks{4};  // the statistics manager's blocks
  // The service the last message counted went to, its counters and block (loop thread only):
  // a run of messages of one service counts without the lock or a look-up.
  uint16_t m_lastService = 0;
  ServiceCounters* m_lastCounters = nullptr;
  kxm::stats::cStatsByServiceContainer::Block* m_lastBlock = nullptr;
  cCallback::DeliveryCache m_deliveries;                    // loop thread only
  std::shared_ptr<kxm::message::cSubject> m_handleSubject;  // loop thread only
  mutable std::recursive_mutex m_terminatingLock;  // an unsubscribe may hand one over elsewhere
  std::list<std::pair<cSubscriber*, uint32_t>> m_terminating;
  std::unique_ptr<cTimer> m_terminationTimer;
  // The stalled-queue line is written at most kStallLinesPerSecond times a second (loop thread
  // only): a flooding sender stalls the queue again and again, and each drop is told to the
  // listeners anyway.
  static constexpr int kStallLinesPerSecond = 10;
  std::chrono::steady_clock::time_point m_stallLineSecond{};
  int m_stallLines = 0;
  std::mutex m_handOverLock;
  std::vector<sIPCMessagePtr> m_handedOver;  // from the caching thread, for the loop
};

}  // namespace kxm::client
