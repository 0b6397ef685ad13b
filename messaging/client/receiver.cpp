// The receiver: queue creation and recreation, the receive loop and dispatch, posting, stop and
// close, stalled and disconnected queue recovery, caching offload and deferred destruction.
#include "messaging/client/receiver.h"

#include <algorithm>

#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread.h"
#include "messaging/client/callback.h"
#include "messaging/client/subscriber.h"
#include "messaging/core/kxm_client_config_info.h"
#include "messaging/core/low_priority_worker.h"
#include "messaging/transport/pool/data_message_ptr.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/timing_collector.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::client {

using kx_coreutils_ns::CriticalSectionLock;
using kx_coreutils_ns::SysGetCurrentThreadId;

namespace {

constexpr uint64_t kDroppedDataKey = (uint64_t{kx_smq_ns::request::kDroppedData} << 32) | 0x80001;
constexpr uint32_t kTerminationIntervalMs = 100;
constexpr uint32_t kTerminationTries = 4;  // the fifth failed try gives up

cKXMClientConfigInfo* Config() { return cKXMClientConfigInfo::Get(); }

// The effective limit of a receive queue: list counts hold 18 bits, and a limit of 0 would make
// a queue that accepts nothing. (What the pool has left free bounds it further: see
// sSubjectDestinations::PushThrough.)
uint32_t EffectiveLimit(uint32_t limit) {
  return limit == 0 ? kx_smq_ns::kMaxCapacity : std::min(limit, kx_smq_ns::kMaxCapacity);
}

}  // namespace

cReceiver::cReceiver(uint32_t limit, const std::string& name, uint32_t threshold,
                     uint32_t cacheSwitch, int32_t cutoff)
    : m_cacheSwitch(cacheSwitch), m_cutoff(cutoff), m_name(name) {
  QueueSet set;
  if (CreateQueues(set, limit, threshold, true)) {
    std::lock_guard<std::mutex> lock(m_setLock);
    m_set = std::move(set);
    m_state.store(kReady, std::memory_order_release);
  }
}

cReceiver::~cReceiver() {
  Stop();
  m_deliveries.Drop();
  if (m_cachingThread.IsRunning()) {
    m_cachingThread.RequestStop();
    m_cachingThread.WaitForExit();
  }
  if (m_terminationTimer) {
    m_terminationTimer->Cancel();
    m_terminationTimer->Close();
    m_terminationTimer.reset();
  }
  DestroyTerminatingSubscribers();
  QueueSet set;
  {
    std::lock_guard<std::mutex> lock(m_setLock);
    std::swap(set, m_set);
  }
  if (set.reader) set.reader->Close();
}

bool cReceiver::CreateQueues(QueueSet& set, uint32_t limit, uint32_t threshold, bool session) {
  auto* manager = kxm::ipc::cPoolManager::Instance();
  set.pool = manager ? manager->GetPool() : nullptr;
  set.manager = manager ? manager->GetExecutionRequestManager() : nullptr;
  auto reader = std::make_shared<Reader>();
  if (!set.pool || !set.pool->Pool() || !set.manager ||
      !reader->Create(set.pool->Pool(), m_name, session)) {
    KXM_LOG(0, 10118555, "Unable to generate a receive queue!");
    if (set.pool && set.pool->Pool()) {
      const kx_smq_ns::QueueShare share = set.pool->Pool()->QueueShareOfThisProcess();
      if (share.held >= share.limit)
        KXM_LOG_LIMITED(
            15, 0, 10118556,
            "This process holds %u of the pool's %u queues, its share: no further session",
            share.held, share.slots);
    }
    set = QueueSet();
    return false;
  }
  set.reader = reader;
  reader->SetLimit(
      EffectiveLimit(limit == kConfiguredLimit ? Config()->GetClientReceiverQueueLimit() : limit));
  if (reader->State() == kx_smq_ns::kQueueAllocated && threshold < 0x40000)
    reader->SetThreshold(threshold);
  // Open from the start: a listener or inbox receives from the moment it is made, and what
  // arrives before the loop runs waits in the queue (within its limit, and never more than its
  // share of the pool) until the loop reads it.
  reader->SetState(kx_smq_ns::kQueueOpen);
  const uint32_t cutoff = m_cutoff == kConfiguredCutoff ? Config()->GetReceiverSlowConsumerCutoff()
                                                        : static_cast<uint32_t>(m_cutoff);
  set.store = std::make_shared<cSMQRollingStore>();
  set.store->Init(set.pool->Pool(), kx_coreutils_ns::GetChainedBufferManager(), cutoff,
                  m_cacheSwitch != kConfiguredCacheSwitch);
  SetStopFlag(false);
  set.requests = std::make_shared<MessageQueue>(set.pool->Pool());
  set.requests->SetState(kx_smq_ns::kQueueOpen);
  // The deferred queue takes requests too; the loop runs them after the execution requests.
  set.deferred = std::make_shared<MessageQueue>(set.pool->Pool());
  set.deferred->SetState(kx_smq_ns::kQueueOpen);
  return true;
}

cReceiver::QueueSet cReceiver::Current() const {
  std::lock_guard<std::mutex> lock(m_setLock);
  return m_set;
}

int cReceiver::ReceiveData(std::shared_ptr<cReceiver> receiver) {
  if (!receiver) {
    KXM_LOG(0, 10118544,
            "cReceiver::ReceiveData receiver boost pointer is null, failed to start receiver.");
    return 0;
  }
  // Only a ready receiver starts: a stop that came first (state 3) must not be overwritten, or
  // the loop would run with nobody left to stop it.
  uint32_t ready = kReady;
  if (!receiver->m_state.compare_exchange_strong(ready, kRunning, std::memory_order_acq_rel))
    return 0;
  receiver->ReceiveLoop();
  return 0;
}

void cReceiver::ReceiveLoop() {
  m_loopThread.store(SysGetCurrentThreadId(), std::memory_order_release);
  m_loopRunning.store(true, std::memory_order_release);
  ReadNext();
  const int timeout = static_cast<int>(Config()->GetReceiverTimeoutMs());
  const uint32_t cacheSwitch =
      m_cacheSwitch == kConfiguredCacheSwitch ? Config()->GetReceiverCacheSwitch() : m_cacheSwitch;
  while (GetState() == kRunning) {
    std::shared_ptr<Reader> reader = m_set.reader;  // the set may be replaced during a dispatch
    switch (reader->State()) {
      case kx_smq_ns::kQueueOpen: {
        sIPCMessagePtr message;
        if (reader->WaitAndPop(message, timeout)) {
          ReadRun(*reader, message, cacheSwitch);
          continue;  // the run ended its turns itself
        }
        break;
      }
      case kx_smq_ns::kQueueStalled:
        RecoverStalledQueue();
        break;
      case kx_smq_ns::kQueueDisconnecting:
        WaitWhileDisconnecting(*reader);
        RecoverDisconnectedQueue();
        break;
      case kx_smq_ns::kQueueDisconnected:
        RecoverDisconnectedQueue();
        break;
      default:
        kx_coreutils_ns::SysSleep(1);
        break;
    }
    EndTurn(cacheSwitch);
  }
  CloseQueues(m_set);
  m_loopRunning.store(false, std::memory_order_release);
}

void cReceiver::ReadRun(Reader& reader, sIPCMessagePtr& message, uint32_t cacheSwitch) {
  kxm::message::PrefetchBlock(message);
  sIPCMessagePtr spare;
  sIPCMessagePtr* current = &message;
  sIPCMessagePtr* next = &spare;  // the two pointers change places each turn
  for (bool discard = GetState() != kRunning;; std::swap(current, next)) {
    // The message after this one is taken now and its lines asked for, so that their misses
    // overlap this one's dispatch. It was taken from an open queue of a running loop: it is
    // dispatched as such unless the loop stops, or the queue leaves the open state (a stall or
    // a disconnect, which drop what is pending), before its turn. The list counts tell an empty
    // queue for less than a pop that finds nothing.
    const bool more = !discard && reader.State() == kx_smq_ns::kQueueOpen &&
                      reader.Waiting() != 0 && reader.Pop(*next);
    if (more) kxm::message::PrefetchBlock(*next);
    DispatchMessage(*current, discard);
    current->Release();
    if (!more) {
      EndTurn(cacheSwitch);
      return;
    }
    ReadNext();
    discard = GetState() != kRunning || reader.State() != kx_smq_ns::kQueueOpen;
    // The message taken ahead still counts as waiting. When caching is due it goes first, and
    // the end of its turn decides again, on the state and count after its dispatch.
    if (!discard && m_set.reader->Waiting() + 1 > cacheSwitch) {
      DispatchMessage(*next, false);
      next->Release();
      EndTurn(cacheSwitch);
      return;
    }
  }
}

void cReceiver::EndTurn(uint32_t cacheSwitch) {
  ReadNext();
  if (GetState() == kRunning && m_set.reader->Waiting() > cacheSwitch) CachingPhase();
}

void cReceiver::CachingPhase() {
  const std::shared_ptr<cSMQRollingStore> store = m_set.store;
  store->ZeroCounters();
  Run();
  SetStopFlag(false);
  LogStatistics(1);
  store->Clear();
}

void cReceiver::WaitWhileDisconnecting(Reader& reader) {
  while (reader.State() == kx_smq_ns::kQueueDisconnecting) kx_coreutils_ns::SysSleep(0);
}

void cReceiver::DispatchMessage(sIPCMessagePtr& message, bool discard) {
  if (!message.IsValid() || !message.Pool()) return;
  const uint64_t key = kx_smq_ns::TypeKeyOf(message);
  if (key == kxm::message::kMessageBlockKey) {
    kxm::message::DataMessagePtr data;
    if (!data.TakeIfMessageBlock(message)) {
      KXM_LOG(0, 10118558, "Unable to transfer buffer to an IPC Message type!\n");
      message.Release();
      return;
    }
    if (!discard) {
      const kxm::message::MessageHeader header = data.Header();
      if (kxm::util::MessageTimestampingOn())
        header.Timing().AddTimestamp(kxm::util::timing_tag::kReceiver);
      const kx_smq_ns::StackEntry entry = data.Message().Entry();
      const uint64_t destination =
          (uint64_t{entry.Word2().Relaxed()} << 32) | entry.Word1().Relaxed();
      if (destination != 0) {
        CountReceived(header);
        m_deliveries.Deliver(destination, data);
      }
    }
    data.Message().Release();
    return;
  }
  if (key == kDroppedDataKey) {
    sIPCMessagePtr notice;
    if (!kx_smq_ns::TakeIfType(notice, message, kDroppedDataKey) ||
        !kx_smq_ns::RecordPayload(notice)) {
      KXM_LOG(0, 10118559, "Unable to transfer buffer to a Dropped Data Message type!\n");
      message.Release();
      notice.Release();
      return;
    }
    if (!discard) {
      uint32_t token;
      std::memcpy(&token, kx_smq_ns::RecordPayload(notice), 4);
      // Its subscription's listener has its say; the receiver's listeners learn of it too.
      if (cCallback::HandleDroppedDataFor(token, notice)) OnDataDropped();
    }
    const std::shared_ptr<kxm::ipc::cKXMPool> pool = m_set.pool;
    kx_smq_ns::RequestAllocator* allocator =
        pool ? pool->Allocator(kx_smq_ns::request::kDroppedData) : nullptr;
    if (allocator) {
      allocator->Recycle(notice);
    } else {
      kx_smq_ns::ReleaseRequest(notice);
    }
    return;
  }
  if (key == kx_smq_ns::kTaskHandleKey) {
    const std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager = Current().manager;
    if (!manager || !kx_smq_ns::RecordPayload(message)) {
      KXM_LOG(0, 10118560, "Unable to decode ExecutionRequest!\n");
      message.Release();
      return;
    }
    kxm::ipc::RunTaskHandle(message, *manager);  // also when discarding
    return;
  }
  if (!OnControlMessage(message)) {
    const QueueSet set = Current();
    KXM_LOG(0, 10118561, "Received unknown message type %lld on receiver queue %d!\n",
            static_cast<long long>(key),
            static_cast<int>(set.reader ? set.reader->QueueHandle() : 0));
  }
  if (message.IsValid()) message.Release();
}

bool cReceiver::OnControlMessage(sIPCMessagePtr& /*message*/) { return false; }

void cReceiver::ReadNext() {
  m_deliveries.DropIfStale();
  // Runs on the loop thread, the only one that replaces the set while the loop runs: most turns
  // find both companion queues empty, told without the set's lock or counted copies.
  if ((!m_set.requests || m_set.requests->Empty()) && (!m_set.deferred || m_set.deferred->Empty()))
    return;
  const QueueSet set = Current();  // counted: a request may replace the set while it runs
  const bool discard = GetState() != kRunning;
  sIPCMessagePtr message;
  if (set.requests) {
    while (set.requests->Pop(message)) {
      DispatchMessage(message, discard);
      if (message.IsValid()) message.Release();
    }
  }
  if (set.deferred) {
    while (set.deferred->Pop(message)) {
      DispatchMessage(message, discard);
      if (message.IsValid()) message.Release();
    }
  }
}

void cReceiver::DrainQueue(MessageQueue& queue) {
  sIPCMessagePtr message;
  while (queue.Pop(message)) {
    DispatchMessage(message, true);
    if (message.IsValid()) message.Release();
  }
}

void cReceiver::DeliverPending(Reader& reader) {
  sIPCMessagePtr message;
  while (reader.Pop(message)) {
    DispatchMessage(message, true);
    if (message.IsValid()) message.Release();
  }
}

namespace {
// One writer: a load and a store, no locked instruction.
template <class T>
void AddTo(std::atomic<T>& counter, T n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace

void cReceiver::CountReceived(const kxm::message::MessageHeader& header) {
  const uint16_t service = static_cast<uint16_t>(header.Get(kxm::message::msghdr::kService));
  const uint32_t bytes = kxm::message::MessageDataSize(header);
  if (!m_lastCounters || service != m_lastService) {
    std::lock_guard<std::mutex> lock(m_statsLock);
    m_lastService = service;
    m_lastCounters = &m_stats[service];
    m_lastBlock = nullptr;
  }
  // A service without a block asks the statistics manager again on its next message.
  if (!m_lastBlock) m_lastBlock = m_statsBlocks.GetBlock(service);
  if (m_lastBlock) m_statsBlocks.Count(m_lastBlock, bytes);
  ServiceCounters& s = *m_lastCounters;
  AddTo(s.messages, 1u);
  AddTo(s.bytes, bytes);
  AddTo(s.totalMessages, uint64_t{1});
  AddTo(s.totalBytes, uint64_t{bytes});
}

std::map<uint16_t, cReceiver::ServiceStats> cReceiver::Statistics() const {
  std::lock_guard<std::mutex> lock(m_statsLock);
  std::map<uint16_t, ServiceStats> copy;
  for (const auto& [service, c] : m_stats) {
    ServiceStats& s = copy[service];
    s.messages = c.messages.load(std::memory_order_relaxed);
    s.bytes = c.bytes.load(std::memory_order_relaxed);
    s.totalMessages = c.totalMessages.load(std::memory_order_relaxed);
    s.totalBytes = c.totalBytes.load(std::memory_order_relaxed);
  }
  return copy;
}

template <class Push>
bool cReceiver::Post(bool needLoop, Push push) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const QueueSet set = Current();  // counted copies: a reconnect may replace the set
    if (!set.reader || !set.requests || !set.deferred) return false;
    if (needLoop && !LoopAlive()) return false;
    if (push(set)) return true;
    if (GetState() != kRunning) return false;
  }
  return false;
}

bool cReceiver::PostExecutionRequest(sIPCMessagePtr& request) {
  return Post(false, [&request](const QueueSet& set) {
    if (!(request.Pool() == set.requests->Pool())) return false;
    if (set.requests->Push(request) != kx_smq_ns::SMQ_OK) return false;
    set.reader->Wake(true);
    return true;
  });
}

bool cReceiver::PostToReceiveQueue(sIPCMessagePtr& request) {
  return Post(true, [&request](const QueueSet& set) {
    return set.reader->Push(request) == kx_smq_ns::SMQ_OK;
  });
}

bool cReceiver::PostToDeferredQueue(sIPCMessagePtr& request) {
  return Post(true, [&request](const QueueSet& set) {
    if (set.deferred->Push(request) != kx_smq_ns::SMQ_OK) return false;
    set.reader->Wake(true);
    return true;
  });
}

std::shared_ptr<kxm::ipc::cKXMPool> cReceiver::GetPool() const { return Current().pool; }

std::shared_ptr<kxm::ipc::cExecutionRequestManager> cReceiver::GetExecutionRequestManager() const {
  return Current().manager;
}

kxm::ipc::MMSharedPoolPtr cReceiver::QueuePool() const {
  const QueueSet set = Current();
  return set.requests ? set.requests->Pool() : kxm::ipc::MMSharedPoolPtr();
}

bool cReceiver::IsQueueOpen() const {
  const uint32_t state = GetState();
  return (state == kReady || state == kRunning) && Current().reader != nullptr;
}

uint32_t cReceiver::ReceiveQueueHandle() const {
  const QueueSet set = Current();
  return set.reader ? set.reader->QueueHandle() : kx_smq_ns::queue::kAnyHandle;
}

uint16_t cReceiver::QueueId() const {
  const QueueSet set = Current();
  return set.reader ? set.reader->Id() : 0;
}

int32_t cReceiver::QueueState() const {
  const QueueSet set = Current();
  return set.reader ? set.reader->State() : 0;
}

uint32_t cReceiver::QueueLimit() const {
  const QueueSet set = Current();
  return set.reader ? set.reader->Limit() : 0;
}

uint32_t cReceiver::WaitingCount() const {
  const QueueSet set = Current();
  return set.reader ? set.reader->Waiting() : 0;
}

uint32_t cReceiver::QueueThreshold() const {
  const QueueSet set = Current();
  return set.reader ? set.reader->Threshold() : 0;
}

std::string cReceiver::QueueName() const {
  const QueueSet set = Current();
  return set.reader && set.reader->Record() ? set.reader->Record().Name() : std::string();
}

bool cReceiver::Stop() {
  const uint32_t old = m_state.exchange(kStopping, std::memory_order_acq_rel);
  SetStopFlag(true);
  const QueueSet set = Current();
  if (set.reader) {
    set.reader->SetState(kx_smq_ns::kQueueStopped);
    set.reader->Wake(true);
  }
  if (set.requests) set.requests->SetState(kx_smq_ns::kQueueStopped);
  if (old == kRunning) return true;
  if (set.requests) DrainQueue(*set.requests);
  return false;
}

void cReceiver::CloseQueues(QueueSet& set) {
  if (set.reader) set.reader->SetState(kx_smq_ns::kQueueStopped);
  if (set.requests) set.requests->SetState(kx_smq_ns::kQueueStopped);
  if (set.store) {
    DrainStore(*set.store, false);
    set.store->Clear();
  }
  if (set.requests) DrainQueue(*set.requests);
  if (set.reader) DeliverPending(*set.reader);
  if (set.deferred) {
    set.deferred->SetState(kx_smq_ns::kQueueStopped);
    DrainQueue(*set.deferred);
  }
  {
    // The timer's task lives in the pool of its making and moves only when it fires: one left
    // cancelled would keep a replaced pool mapped for good. The next is made in the current pool.
    std::lock_guard<std::recursive_mutex> lock(m_terminatingLock);
    if (m_terminationTimer) {
      m_terminationTimer->Cancel();
      m_terminationTimer->Close();
      m_terminationTimer.reset();
    }
  }
  m_deliveries.Drop();
  DestroyTerminatingSubscribers();
}

void cReceiver::RecoverStalledQueue() {
  // A slow consumer of this process, or a queue that held what the pool had left: the daemon, its
  // pool and the subscriptions stayed, so the listeners are not told of a daemon disconnect and
  // reconnect (an application restarts on those). What was dropped is counted in the caching
  // lines, and every recovery tells the listeners of the drop, so that state built from the lost
  // messages can be failed and fetched again.
  const std::shared_ptr<Reader> reader = m_set.reader;
  DeliverPending(*reader);
  reader->SetState(kx_smq_ns::kQueueOpen);
  const auto now = std::chrono::steady_clock::now();
  if (now >= m_stallLineSecond + std::chrono::seconds(1)) {
    m_stallLineSecond = now;
    m_stallLines = 0;
  }
  if (m_stallLines < kStallLinesPerSecond) {
    ++m_stallLines;
    KXM_LOG(2, 10118538, "Stalled queue: 0x%x was reconnected", reader->QueueHandle());
  }
  OnDataDropped();
}

void cReceiver::RecoverDisconnectedQueue() {
  const std::shared_ptr<Reader> reader = m_set.reader;
  OnQueueRecovery();
  DeliverPending(*reader);
  OnDisconnectedQueueDrained();
  reader->SetState(kx_smq_ns::kQueueOpen);
  OnQueueReopened();
  KXM_LOG(2, 10118539, "Disconnected queue: 0x%x was reconnected", reader->QueueHandle());
}

bool cReceiver::RecreateQueues() {
  SetStopFlag(true);
  if (m_cachingThread.IsRunning()) StopCachingThread();
  RunHandedOver();
  const QueueSet old = Current();
  if (!old.reader) return false;
  QueueSet fresh;
  // In place of a queue the process holds: not held to its share.
  if (!CreateQueues(fresh, old.reader->Limit(), old.reader->Threshold(), false)) return false;
  {
    std::lock_guard<std::mutex> lock(m_setLock);
    m_set = fresh;
  }
  QueueSet closing = old;
  CloseQueues(closing);
  closing.reader->Close();
  if (closing.requests) closing.requests->SetState(kx_smq_ns::kQueueStopped);
  if (closing.deferred) closing.deferred->SetState(kx_smq_ns::kQueueStopped);
  std::lock_guard<std::mutex> lock(m_statsLock);
  m_lastCounters = nullptr;
  m_lastBlock = nullptr;
  m_stats.clear();
  m_statsBlocks.Clear();  // fetched again from the new pool on the next message
  m_statsBlocks.SetPool(fresh.pool->Pool());
  return true;
}

// ---- caching offload ----

void cReceiver::Run() {
  const std::shared_ptr<Reader> reader = m_set.reader;
  const std::shared_ptr<cSMQRollingStore> store = m_set.store;
  bool refused = false;
  while (!StopFlag()) {
    sIPCMessagePtr message;
    if (!reader->Pop(message)) break;
    if (!store->Push(message)) {
      message.Release();
      refused = true;
      break;
    }
  }
  if (StopFlag() || refused || !StartCachingThread()) {
    reader->SetState(kx_smq_ns::kQueueStalled);
    DrainCache(false);
    return;
  }
  auto readCached = [this, &store] {
    for (;;) {
      sIPCMessagePtr message;
      bool got;
      {
        CriticalSectionLock lock(m_lock);
        got = store->ReadNext(message);
      }
      if (!got) return;
      DispatchMessage(message, GetState() != kRunning);
      if (message.IsValid()) message.Release();
      ReadNext();
      if (StopFlag()) return;
    }
  };
  while (!StopFlag()) {
    readCached();
    SetStopFlag(true);
  }
  StopCachingThread();
  RunHandedOver();
  SetStopFlag(false);
  readCached();
  if (store->Stuck()) {
    // What is left cannot be rebuilt now: dropped as for a slow consumer, whose recovery tells
    // the listeners.
    DrainStore(*store, false);
    if (reader->State() == kx_smq_ns::kQueueOpen) reader->SetState(kx_smq_ns::kQueueStalled);
  }
}

bool cReceiver::StartCachingThread() {
  LogStatistics(0);
  if (Config()->GetStartCachingOffloadMinidumps()) {
    if (auto* worker = cLowPriorityWorker::Peek()) worker->RequestMinidump();
  }
  return m_cachingThread.StartCall("cReceiverCachingThread", this, &cReceiver::CachingThreadMain,
                                   nullptr);
}

void cReceiver::StopCachingThread() {
  m_cachingThread.RequestStop();
  if (const std::shared_ptr<Reader> reader = Current().reader) reader->Wake(true);
  m_cachingThread.WaitForExit();
}

uint32_t cReceiver::CachingThreadMain(void* /*unused*/) {
  const int timeout = static_cast<int>(Config()->GetReceiverTimeoutMs());
  const std::shared_ptr<Reader> reader = Current().reader;
  const std::shared_ptr<cSMQRollingStore> store = Current().store;
  for (;;) {
    if (StopFlag() || m_cachingThread.IsStopRequested() || GetState() != kRunning) return 0;
    const kx_smq_ns::QueueState state = reader->State();
    if (state == kx_smq_ns::kQueueOpen) {
      sIPCMessagePtr message;
      if (!reader->WaitAndPop(message, timeout)) continue;
      if (StopFlag() || m_cachingThread.IsStopRequested()) {
        // Stopping: what was taken must not be lost; it is read by the loop from the store.
        if (store->Push(message)) return 0;
      } else if (store->Push(message)) {
        continue;
      }
      reader->SetState(kx_smq_ns::kQueueStalled);
      message.Release();
      SetStopFlag(true);
      LogStatistics(2);
      break;
    }
    if (state == kx_smq_ns::kQueueStopped || state == kx_smq_ns::kQueueStalled ||
        state == kx_smq_ns::kQueueDisconnected)
      break;
    if (state == kx_smq_ns::kQueueDisconnecting) {
      WaitWhileDisconnecting(*reader);
      break;
    }
    kx_coreutils_ns::SysSleep(1);
  }
  {
    CriticalSectionLock lock(m_lock);
    DrainCache(true);
  }
  sIPCMessagePtr message;
  while (reader->Pop(message)) Discard(message, true);
  return 0;
}

void cReceiver::DrainCache(bool handOver) {
  if (const std::shared_ptr<cSMQRollingStore> store = Current().store) DrainStore(*store, handOver);
}

void cReceiver::DrainStore(cSMQRollingStore& store, bool handOver) {
  sIPCMessagePtr message;
  while (store.ReadNext(message)) Discard(message, handOver);
  if (!store.Stuck()) return;
  uint32_t dropped = 0;
  while (store.DropNext(message)) {
    if (!message.IsValid() || kx_smq_ns::TypeKeyOf(message) == kxm::message::kMessageBlockKey)
      ++dropped;
    Discard(message, handOver);
  }
  if (dropped != 0) LogDropped(dropped);
}

void cReceiver::Discard(sIPCMessagePtr& message, bool handOver) {
  if (!message.IsValid()) return;
  const uint64_t key = kx_smq_ns::TypeKeyOf(message);
  if (!handOver || key == kxm::message::kMessageBlockKey || key == kDroppedDataKey) {
    DispatchMessage(message, true);
  } else if (!PostExecutionRequest(message)) {
    // The execution-request queue is closed (the receiver stops): the loop takes it when it has
    // stopped the caching thread.
    std::lock_guard<std::mutex> lock(m_handOverLock);
    m_handedOver.push_back(std::move(message));
  }
  if (message.IsValid()) message.Release();
}

void cReceiver::RunHandedOver() {
  std::vector<sIPCMessagePtr> handed;
  {
    std::lock_guard<std::mutex> lock(m_handOverLock);
    handed.swap(m_handedOver);
  }
  for (sIPCMessagePtr& message : handed) {
    DispatchMessage(message, GetState() != kRunning);
    if (message.IsValid()) message.Release();
  }
}

void cReceiver::LogDropped(uint32_t dropped) {
  const QueueSet set = Current();
  if (!set.store || !set.reader) return;
  const std::string stats = set.store->Statistics(2);
  KXM_LOG_LIMITED_BURST(60, 10, 0, 10118546,
                        "Unable to rebuild cached messages; dropped %u: QID=0x%x %s", dropped,
                        static_cast<unsigned>(set.reader->Id()), stats.c_str());
}

void cReceiver::LogStatistics(int which) {
  const QueueSet set = Current();
  if (!set.store || !set.reader) return;
  const std::string stats = set.store->Statistics(which);
  const int thread = static_cast<int>(SysGetCurrentThreadId());
  const unsigned id = set.reader->Id();
  if (which == 0) {
    KXM_LOG_LIMITED_BURST(60, 10, 0, 10118541, "Starting caching offload on thread %d QID=0x%x %s",
                          thread, id, stats.c_str());
  } else if (which == 1) {
    KXM_LOG_LIMITED_BURST(60, 10, 2, 10118542, "Ended caching offload on thread %d QID=0x%x %s",
                          thread, id, stats.c_str());
  } else {
    KXM_LOG_LIMITED_BURST(60, 10, 0, 10118543,
                          "Receiver in caching mode became slow consumer; dropping data: "
                          "QID=0x%x %s",
                          id, stats.c_str());
  }
}

// ---- deferred destruction of subscribers ----

bool cReceiver::AddTerminatingSubscriber(cSubscriber* subscriber) {
  if (GetState() != kRunning || !subscriber) return false;
  std::lock_guard<std::recursive_mutex> lock(m_terminatingLock);
  if (m_terminating.empty()) {
    bool started = false;
    if (!m_terminationTimer) {
      // The timer's target refers to this receiver without owning it: the receiver outlives it.
      std::shared_ptr<cTimerTarget> self(std::shared_ptr<void>(), static_cast<cTimerTarget*>(this));
      auto timer = std::make_unique<cTimer>(GetExecutionRequestManager(), self);
      if (timer->Create<cReceiver, &cReceiver::ProcessTerminatingSubscribers>(this))
        m_terminationTimer = std::move(timer);
    }
    if (m_terminationTimer) started = m_terminationTimer->Reset(kTerminationIntervalMs, true);
    if (!started) {
      KXM_LOG(0, 10118586, "Failed to setup subscriber termination timer");
      m_terminationTimer.reset();
      return false;
    }
  }
  m_terminating.emplace_back(subscriber, 0);
  return true;
}

void cReceiver::ProcessTerminatingSubscribers() {
  std::lock_guard<std::recursive_mutex> lock(m_terminatingLock);
  for (auto it = m_terminating.begin(); it != m_terminating.end();) {
    if (it->first->TryTerminate()) {
      it = m_terminating.erase(it);
    } else if (++it->second > kTerminationTries) {
      it->first->Sterilize();
      it = m_terminating.erase(it);
    } else {
      ++it;
    }
  }
  if (m_terminating.empty() && m_terminationTimer) m_terminationTimer->Cancel();
}

size_t cReceiver::TerminatingCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_terminatingLock);
  return m_terminating.size();
}

void cReceiver::DestroyTerminatingSubscribers() {
  std::list<std::pair<cSubscriber*, uint32_t>> list;
  {
    std::lock_guard<std::recursive_mutex> lock(m_terminatingLock);
    list.swap(m_terminating);
  }
  for (auto& [subscriber, tries] : list) cSubscriber::Destroy(subscriber);
}

}  // namespace kxm::client
