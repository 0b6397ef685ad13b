// Callback routing: destination records, their reference counts, and token-based delivery.
#include "messaging/client/callback.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "messaging/client/listener_base.h"
#include "messaging/client/receiver.h"
#include "messaging/transport/pool/process_token_table.h"
#include "messaging/transport/pool/record_words.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::client {

using kx_smq_ns::SharedHandleRef;

namespace {

// Routes pool messages to callbacks in this process by token instead of by pointer. Constructing a
// callback registers its token, Attach writes that token and a receive queue handle into a pool
// record, and a delivery resolves the token to a counted callback, calls the listener and gives
// the reference back. DuplicateDestination needs an earlier successful Attach, and destruction
// removes the token before the destination goes. The token table, its lock and the deactivation
// count are shared by the whole process.
constexpr int kRecordWaitMs = 1000;

// Tokens of live callbacks. The lock spans resolving a token and counting the callback, and
// removing the token in the destructor, so a delivery never reaches a callback being freed.
struct Entry {
  cCallback* callback;
};
using Table = kx_smq_ns::ProcessTokenTable<Entry>;

// Allocated once and not freed, so a callback destroyed during static destruction still finds a
// live table.
Table& Tokens() {
  static auto* table = new Table();
  return *table;
}
std::mutex& TokenLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// Counts Deactivate calls: a delivery cache holds a callback only while this stays unchanged.
std::atomic<uint64_t> g_deactivations{0};

}  // namespace

cCallback::cCallback(cListenerBase* listener, cSubscriber* subscriber)
    : m_listener(listener), m_subscriber(subscriber) {
  kx_smq_ns::SharedCounter::Store(m_destination, kx_smq_ns::SharedHandle{});
  std::lock_guard<std::mutex> lock(TokenLock());
  // The token resolves from here on, but with m_refs still 0 TryAddRef refuses it, so no delivery
  // starts before an owner takes the first reference.
  m_token = Tokens().Add(std::make_unique<Entry>(Entry{this}));
}

cCallback::~cCallback() {
  {
    std::lock_guard<std::mutex> lock(TokenLock());
    if (m_token != 0) Tokens().Remove(m_token);
  }
  ReleaseDestination();
}

uint64_t cCallback::WideToken() const { return m_token ? Table::Wide(m_token) : 0; }

bool cCallback::TryAddRef() {
  int32_t n = m_refs.load(std::memory_order_acquire);
  while (n > 0) {
    // If n was 1 and the last owner releases first, the exchange fails, reloads n as 0 and the
    // loop ends; a plain AddRef would revive a callback already being destroyed.
    if (m_refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The live callback a token names, with a reference the caller gives back; null for none.
cCallback* cCallback::Acquire(uint32_t token) {
  std::lock_guard<std::mutex> lock(TokenLock());
  const Entry* entry = Tokens().Resolve(token);
  return entry && entry->callback->TryAddRef() ? entry->callback : nullptr;
}

bool cCallback::DeliverTo(uint64_t wideToken, kxm::message::DataMessagePtr& message) {
  cCallback* callback = Acquire(Table::Narrow(wideToken));
  if (!callback) return false;
  // Runs outside the token lock, so the listener may create or drop callbacks; the reference taken
  // above keeps this one alive until Release.
  callback->Deliver(message);
  callback->Release();
  return true;
}

void cCallback::Deactivate() {
  m_active.store(0, std::memory_order_release);
  // Raised after the flag is cleared, so a loop that sees the new count also sees the callback
  // inactive.
  g_deactivations.fetch_add(1, std::memory_order_acq_rel);
}

bool cCallback::DeliveryCache::Deliver(uint64_t wideToken, kxm::message::DataMessagePtr& message) {
  const uint64_t epoch = g_deactivations.load(std::memory_order_acquire);
  // Only this cache's reference left: every owner let the callback go, so its token would no
  // longer resolve; the cache must not keep it delivering.
  if (m_callback && (wideToken != m_wideToken || epoch != m_epoch ||
                     m_callback->m_refs.load(std::memory_order_acquire) == 1))
    Drop();
  // A drop above falls through to a fresh look-up in the same call; with token and count
  // unchanged, the look-up and its lock are skipped.
  if (!m_callback) {
    m_callback = Acquire(Table::Narrow(wideToken));
    if (!m_callback) return false;
    m_wideToken = wideToken;
    m_epoch = epoch;  // read before the look-up: a Deactivate in between drops it next time
  }
  m_callback->Deliver(message);
  return true;
}

void cCallback::DeliveryCache::DropIfStale() {
  if (m_callback && g_deactivations.load(std::memory_order_acquire) != m_epoch) Drop();
}

void cCallback::DeliveryCache::Drop() {
  // The member is emptied before Release, which may run the destructor.
  if (cCallback* callback = std::exchange(m_callback, nullptr)) callback->Release();
}

bool cCallback::HandleDroppedDataFor(uint32_t token, kx_smq_ns::sIPCMessagePtr& notice) {
  cCallback* callback = Acquire(token);
  if (!callback) return false;
  callback->HandleDroppedData(notice);
  callback->Release();
  return true;
}

kx_smq_ns::SharedHandle cCallback::Destination() const {
  return kx_smq_ns::SharedCounter::Load(const_cast<uint8_t*>(m_destination));
}

uint8_t* cCallback::DestinationRecord() {
  const kx_smq_ns::SharedHandle h = Destination();
  if (h.Empty() || !m_pool || !m_pool->Pool()) return nullptr;
  const kx_smq_ns::BufferSlot buffer = m_pool->Pool()->GetBufferAddress(h.m_buffer);
  if (!buffer || !kx_smq_ns::BufferSlot::SlotUsable(h.m_offset, m_pool->Pool()->Stride()))
    return nullptr;
  return buffer.SlotPayload(h.m_offset);
}

int32_t cCallback::DestinationRefCount() {
  uint8_t* record = DestinationRecord();
  // The count sits in the slot header, kSlotPayload bytes before the payload.
  return record ? kx_smq_ns::SharedI32(record - kx_smq_ns::kSlotPayload).Acquire() : 0;
}

bool cCallback::Attach(const std::shared_ptr<cReceiver>& receiver) {
  // Must come before m_pool is replaced, because the old handle belongs to the old pool. A null
  // receiver therefore still gives up the old destination.
  if (!Destination().Empty()) ReleaseDestination();
  if (!receiver) return false;
  m_pool = receiver->GetPool();
  kx_smq_ns::RequestAllocator* allocator =
      m_pool ? m_pool->Allocator(kx_smq_ns::request::kListenerDestination) : nullptr;
  kx_smq_ns::sIPCMessagePtr record;
  if (!allocator || !allocator->TakeOrCarve(record, kRecordWaitMs)) return false;
  uint8_t* p = kx_smq_ns::RecordPayload(record);
  if (!p) {
    kx_smq_ns::ReleaseRequest(record);
    return false;
  }
  // The 64-bit token is split into two words: 0x0000000500000007 stores 7 at offset 8 and 5 at
  // offset 12.
  const uint64_t wide = WideToken();
  kx_smq_ns::StoreWord(p, kTokenLow, static_cast<uint32_t>(wide));
  kx_smq_ns::StoreWord(p, kTokenHigh, static_cast<uint32_t>(wide >> 32));
  kx_smq_ns::StoreWord(p, kPid, static_cast<uint32_t>(getpid()));
  kx_smq_ns::StoreWord(p, kDroppedWord, 0);
  // Stored last with release order, so whoever acquires the queue handle also sees the token and
  // pid words.
  kx_smq_ns::SharedU32(p + kQueueHandle).Release(receiver->ReceiveQueueHandle());
  if (!SharedHandleRef(m_destination).Transfer(record)) {
    kx_smq_ns::ReleaseRequest(record);
    return false;
  }
  return true;
}

bool cCallback::Detach() {
  uint8_t* p = DestinationRecord();
  if (!p) return false;
  // The route goes before the token, so the record does not offer a live queue with a cleared
  // token. The reference stays, which lets IsIdle go on watching the count.
  kx_smq_ns::SharedU32(p + kQueueHandle).Release(kx_smq_ns::queue::kAnyHandle);
  kx_smq_ns::SharedU32(p + kTokenLow).Release(0);
  kx_smq_ns::SharedU32(p + kTokenHigh).Release(0);
  return true;
}

bool cCallback::IsIdle() {
  if (Destination().Empty()) return true;
  // The callback's own reference counts as 1, so 2 means another holder; an unreachable record
  // gives 0 and also counts as idle.
  return DestinationRefCount() < 2;
}

bool cCallback::DuplicateDestination(uint8_t* requestPayload) {
  if (Destination().Empty() || !m_pool || !m_pool->Pool() || !requestPayload) return false;
  const SharedHandleRef place(requestPayload);
  // Overwriting a handle already there would lose the reference it counts.
  if (!place.Empty()) return false;
  return kx_smq_ns::SharedObjectRef::AddRef(SharedHandleRef(m_destination), *m_pool->Pool(), place);
}

void cCallback::ReleaseDestination() {
  if (!Destination().Empty() && m_pool && m_pool->Pool())
    kx_smq_ns::SharedObjectRef::ClaimAndRelease(*m_pool->Pool(), SharedHandleRef(m_destination));
  kx_smq_ns::SharedCounter::Store(m_destination, kx_smq_ns::SharedHandle{});
  m_pool.reset();
}

void cCallback::Deliver(kxm::message::DataMessagePtr& message) {
  // Tokens still resolve after Deactivate, so the flag is tested here; DeliverTo returns true even
  // when the listener is skipped.
  if (IsActive() && m_listener) m_listener->OnDataReceived(m_subscriber, message);
}

void cCallback::HandleDroppedData(kx_smq_ns::sIPCMessagePtr& notice) {
  if (!IsActive()) return;
  if (uint8_t* p = DestinationRecord()) {
    // Cleared before the listener is told, so a mark set while it runs is kept.
    kx_smq_ns::SharedU32(p + kDroppedWord).Release(0);
  } else {
    KXM_LOG(0, 10118500,
            "Unable to access to listener destination data when handling dropped data "
            "notification\n");
  }
  if (m_listener) m_listener->OnDroppedData(m_subscriber, notice);
}

}  // namespace kxm::client
