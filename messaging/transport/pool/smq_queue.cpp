// Queue ends: the writer's push with its capacity and signalling rules, the reader's life cycle.
#include "messaging/transport/pool/smq_queue.h"

#include <algorithm>

#include "messaging/transport/pool/handoff_sync.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

// Adds (`sign` 1) or takes back (-1) the buffers a message takes beyond its first in the queue's
// count of them. A message of one buffer, the common case, has nothing to count: its chain link
// alone is read, in a line the writer has just written.
void CountExtraBuffers(QueueRecord r, const sIPCMessagePtr& message, int32_t sign) {
  const BufferSlot first = message.Buffer();
  if (first && first.Chain().Relaxed() != kNoHandle && message.Pool())
    r.ExtraBuffers().Add(sign * static_cast<int32_t>(message.Pool()->ExtraBuffersOf(first)));
}

// Pushes the entry and does the bookkeeping of a successful push; returns the list push result.
SMQResult PushEntry(QueueRecord r, sIPCMessagePtr& message) {
  // Counted before the push, so that the reader never takes off what was not added.
  CountExtraBuffers(r, message, 1);
  handoff::Release(message.Buffer());
  message.Disown();  // the queue's once pushed
  const SMQResult pushed = lists::Push(r.WriterList(), message.Handle(), message.Entry());
  if (pushed == SMQ_INVALID_ENTRY) {
    CountExtraBuffers(r, message, -1);
    message.Mark();
    return pushed;
  }
  message.Detach();
  const uint32_t count = lists::Count(r.WriterList());
  SharedU32 high = r.HighWater();
  uint32_t seen = high.Acquire();
  while (count > seen && !high.CompareExchange(seen, count)) {
  }
  r.PushCount().Add(1);
  return pushed;
}

bool Full(QueueRecord r) {
  // List counts have 18 bits: no capacity can exceed what they hold.
  const uint32_t capacity = std::min(r.Capacity().Acquire(), kMaxCapacity);
  return lists::Count(r.WriterList()) + lists::Count(r.ReaderList()) >= capacity;
}

}  // namespace

// ---- writer ----

bool QueueWriter::Open(const MMSharedPoolPtr& pool, const QueueKey& key) {
  m_record = QueueRecord();
  m_handle = queue::kAnyHandle;
  m_pool = pool;
  QueueRecord r;
  if (!m_pool || !m_pool->FindQueue(key, r)) {
    m_pool.Reset();
    return false;
  }
  m_record = r;
  m_handle = r.Handle().Acquire();
  return true;
}

SMQResult QueueWriter::Push(sIPCMessagePtr& message) {
  if (!m_record) return SMQ_QUEUE_NOT_READY;
  if (message.Pool() && !(message.Pool() == m_pool)) return SMQ_POOL_MISMATCH;
  const QueueRecord r = m_record;
  if (r.Handle().Acquire() != m_handle) return SMQ_QUEUE_DISCONNECTED;
  if (r.State().Acquire() != kQueueOpen) return SMQ_QUEUE_NOT_READY;
  if (Full(r)) return SMQ_QUEUE_FULL;
  const SMQResult pushed = PushEntry(r, message);
  if (pushed == SMQ_INVALID_ENTRY) return pushed;
  if (pushed == SMQ_THRESHOLD_MET) MMSharedPool::SignalQueue(r);
  return SMQ_OK;
}

SMQResult QueueWriter::PushTimed(sIPCMessagePtr& message, bool check_capacity,
                                 bool signal_below_threshold) {
  if (!m_record) return SMQ_QUEUE_NOT_READY;
  const QueueRecord r = m_record;
  if (r.State().Acquire() != kQueueOpen) return SMQ_QUEUE_NOT_READY;
  if (check_capacity && Full(r)) return SMQ_QUEUE_FULL;
  const SMQResult pushed = PushEntry(r, message);
  if (pushed == SMQ_INVALID_ENTRY) return pushed;
  const bool below = pushed == SMQ_OK && signal_below_threshold &&
                     lists::Count(r.WriterList()) < r.WriterList().Threshold().Acquire();
  if (pushed == SMQ_THRESHOLD_MET || below) MMSharedPool::SignalQueue(r);
  return SMQ_OK;
}

// ---- reader ----

QueueReader::~QueueReader() {
  Drain();
  HandBack(true);
  m_pool.Reset();
}

void QueueReader::HandBack(bool check_waiters) {
  if (!m_record) return;
  if (!check_waiters || m_record.ReaderWaiting().Fenced() == 0) m_pool->ReleaseQueue(m_record);
  m_record = QueueRecord();
}

bool QueueReader::CreateQueue(const MMSharedPoolPtr& pool, const QueueKey& key) {
  HandBack(true);
  m_pool = pool;
  QueueRecord r;
  if (!m_pool || !m_pool->AllocateQueue(key, r)) return false;
  m_record = r;
  return true;
}

void QueueReader::ReleaseQueue() {
  HandBack(true);
  m_pool.Reset();
}

void QueueReader::Drain() {
  if (!m_record) return;
  if (lists::Count(m_record.WriterList()) == 0 && lists::Count(m_record.ReaderList()) == 0) return;
  m_record.State().Exchange(kQueueDraining);
  sIPCMessagePtr message;
  while (m_pool->PopQueue(m_record, message)) message.Release();
}

void QueueReader::Close() {
  if (!m_record) return;
  MMSharedPool::SignalQueue(m_record);
  Drain();
  m_record.ReaderWaiting().Release(0);
  HandBack(false);
}

void QueueReader::OpenForWriters(uint32_t capacity) {
  SetCapacity(capacity);
  SetState(kQueueOpen);
}

void QueueReader::SetCapacity(uint32_t capacity) {
  if (m_record) m_record.Capacity().Release(capacity);
}

void QueueReader::SetThreshold(uint32_t threshold) {
  if (m_record) m_record.WriterList().Threshold().Release(threshold);
}

void QueueReader::SetState(QueueState state) {
  if (m_record) m_record.State().Release(state);
}

QueueState QueueReader::State() const {
  return m_record ? static_cast<QueueState>(m_record.State().Acquire()) : kQueueFree;
}

uint32_t QueueReader::QueueHandle() const {
  return m_record ? m_record.Handle().Acquire() : queue::kAnyHandle;
}

}  // namespace kx_smq_ns
