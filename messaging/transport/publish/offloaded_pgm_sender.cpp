// The PGM offload thread: its queue, the hand-over of send requests and their sending.
#include "messaging/transport/publish/offloaded_pgm_sender.h"

#include <cstring>
#include <thread>

#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/process_token_table.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/timing_collector.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/publish/pgm_stream_tails.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::pgm {

namespace {

using kx_smq_ns::RequestTypeKey;
using kx_smq_ns::SharedHandleRef;

// A send request holds the reference to the data message at offset 0 and the publisher's token at
// kPublisherField.
constexpr uint64_t kSendRequestKey = RequestTypeKey(kx_smq_ns::request::kOffloadSend, 16);
constexpr uint32_t kStopRequestType = 0x70A;
constexpr uint64_t kStopRequestKey = RequestTypeKey(kStopRequestType, 1);
constexpr uint32_t kPublisherField = 8;
constexpr int kRequestWaitMs = 1000;
constexpr int kPopWaitMs = 1000;

// Requests carry a token for this slot and not a pointer. A publisher destroyed while its requests
// are queued has removed its token, so the offload thread finds nothing instead of a dangling
// address.
struct DirectSenderSlot {
  cPGMDirectSender* sender;
};

kx_smq_ns::ProcessTokenTable<DirectSenderSlot>& Publishers() {
  // Allocated once and not destroyed, so publishers that go away during process exit can still
  // remove their tokens.
  static auto* table = new kx_smq_ns::ProcessTokenTable<DirectSenderSlot>();
  return *table;
}

void StampOffloaded(const sIPCMessagePtr& message, uint32_t tag) {
  if (!kxm::util::MessageTimestampingOn()) return;
  const auto header = kxm::message::MessageHeader::Of(message);
  // A header whose timing offset is zero has no timing area to write to, so such a message is left
  // unstamped.
  if (header && header.Get(kxm::message::msghdr::kTimingOffset) != 0)
    (void)header.Timing().AddTimestamp(tag);
}

}  // namespace

cPGMDirectSender::cPGMDirectSender()
    : m_token(Publishers().Add(std::make_unique<DirectSenderSlot>(DirectSenderSlot{this}))) {}

cPGMDirectSender::~cPGMDirectSender() {
  if (m_token) Publishers().Remove(m_token);
}

cPGMDirectSender* cPGMDirectSender::FromToken(uint32_t token) {
  const DirectSenderSlot* slot = Publishers().Resolve(token);
  return slot ? slot->sender : nullptr;
}

cOffloadedPGMSender::cOffloadedPGMSender(bool shaping)
    : cOffloadedPGMSender(shaping, kxm::ipc::cPoolManager::Instance()->GetPool()) {}

cOffloadedPGMSender::cOffloadedPGMSender(bool shaping, std::shared_ptr<kxm::ipc::cKXMPool> pool)
    : m_pool(std::move(pool)), m_shaping(shaping) {}

cOffloadedPGMSender::~cOffloadedPGMSender() {
  // The queue is closed while m_pool is still set, because draining it recycles requests through
  // the pool's allocator.
  CloseQueue();
  m_pool.reset();
}

bool cOffloadedPGMSender::Start(uint32_t limit) {
  // A queue left from an earlier start is released first, so Start can be called again.
  m_reader.ReleaseQueue();
  const kx_smq_ns::MMSharedPoolPtr pool = m_pool ? m_pool->Pool() : kx_smq_ns::MMSharedPoolPtr();
  if (!pool || !m_reader.CreateQueue(pool, kx_smq_ns::QueueKey{})) {
    KXM_LOG(0, 10118181, "Unable to generate a receive queue for the PGM offload thread!");
    return false;
  }
  // A limit of 0 means a tenth of the pool's buffers: with 5000 buffers the queue takes 500.
  m_limit = limit ? limit : static_cast<uint32_t>(pool->TotalBuffers() / 10);
  m_reader.SetCapacity(m_limit);
  m_queueHandle = m_reader.QueueHandle();
  kx_smq_ns::QueueKey key;
  key.m_handle = m_queueHandle;
  m_reader.SetState(kx_smq_ns::kQueueAllocated);
  if (!m_writer.Open(pool, key)) {
    KXM_LOG(0, 10118182, "Failed to initialize PGM offload queue writer!");
    return false;
  }
  // Open for writers before the thread runs, so nothing pushed early is refused.
  m_reader.SetState(kx_smq_ns::kQueueOpen);
  if (!StartThreads(1, "OffloadedPGMSendThread", this, &cOffloadedPGMSender::Run, nullptr)) {
    KXM_LOG(0, 10118183, "Unable to spawn PGM offload thread!");
    // Writers are refused again when there is no thread to empty the queue.
    m_reader.SetState(kx_smq_ns::kQueueStopped);
    return false;
  }
  return true;
}

std::shared_ptr<cPGMSender> cOffloadedPGMSender::GetSender(const kxm::net::Address& iface) {
  std::shared_ptr<cPGMSender> sender = m_senders.GetSender(iface);
  // Senders are only ever switched to unshaped here; with shaping on, a sender keeps the setting
  // it has.
  if (sender && !m_shaping) sender->SetShapingOff(true);
  return sender;
}

// The caller's pointer is released on each path. The publisher's send must already be counted as
// in flight: a failure gives that count back through LeaveSend, while on success it stays with the
// queued request.
int cOffloadedPGMSender::SendDataToOffloadThread(sIPCMessagePtr& message,
                                                 cPGMDirectSender* publisher, bool blocking) {
  int result = kSendFailed;
  kx_smq_ns::RequestAllocator* allocator =
      m_pool ? m_pool->Allocator(kx_smq_ns::request::kOffloadSend) : nullptr;
  sIPCMessagePtr request;
  if (!m_pool || !(message.Pool() == m_pool->Pool())) {
    KXM_LOG_LIMITED(15, 0, 10118184,
                    "Failed to send data to PGM offload thread because of pool mismatch");
  } else if (!allocator || !allocator->TakeOrCarve(request, kRequestWaitMs)) {
    KXM_LOG(0, 10118185, "PGM Offload sender Invalid SendPGMDataReqPtr . Dropping data!");
  } else {
    uint8_t* payload = kx_smq_ns::RecordPayload(request);
    const uint32_t token = publisher ? publisher->Token() : 0;
    std::memcpy(payload + kPublisherField, &token, 4);
    // From here the request carries the message, so dropping the request drops the message too. If
    // the transfer fails the request is still empty and is simply recycled.
    if (!SharedHandleRef(payload).Transfer(message)) {
      KXM_LOG(0, 10118186,
              "PGM Offload sender unable to trasfer data message to handle. Dropping data!");
      allocator->Recycle(request);
    } else {
      // Counted before the push: the thread may send it and take it off at once.
      m_unsent.fetch_add(1, std::memory_order_acq_rel);
      // A blocking caller retries a full queue every millisecond with no time limit, but only
      // while the daemon is connected. When the connection goes, the loop ends with result still
      // at kSendFailed.
      while (IsDaemonConnected()) {
        StampOffloaded(message, kxm::util::timing_tag::kOffloadHandOver);
        const kx_smq_ns::SMQResult pushed = m_writer.Push(request);
        if (pushed == kx_smq_ns::SMQ_OK) {
          result = kSendDone;
          break;
        }
        if (pushed == kx_smq_ns::SMQ_QUEUE_FULL) {
          if (blocking) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          result = kSendQueueFull;
          break;
        }
        KXM_LOG(2, 10118187, "cOffloadedPGMSender::SendDataToOffloadThread: smq err %d",
                static_cast<int>(pushed));
        break;
      }
      // Undoes the count raised before the push and releases the request together with the message
      // inside it.
      if (result != kSendDone) {
        m_unsent.fetch_sub(1, std::memory_order_acq_rel);
        DropSendRequest(request);
      }
    }
  }
  message.Release();
  if (result != kSendDone && publisher) publisher->LeaveSend();
  return result;
}

// The message reference is released before the record is recycled, since the allocator may hand
// the record out again. SendData also comes here after it has taken the message out, and then only
// the record is left to return.
void cOffloadedPGMSender::DropSendRequest(sIPCMessagePtr& request) {
  if (uint8_t* payload = kx_smq_ns::RecordPayload(request)) {
    if (request.Pool())
      kx_smq_ns::SharedObjectRef::ClaimAndRelease(*request.Pool(), SharedHandleRef(payload));
  }
  if (kx_smq_ns::RequestAllocator* allocator =
          m_pool ? m_pool->Allocator(kx_smq_ns::request::kOffloadSend) : nullptr)
    allocator->Recycle(request);
  else
    kx_smq_ns::ReleaseRequest(request);
}

uint32_t cOffloadedPGMSender::Run(void*) {
  m_reader.SetState(kx_smq_ns::kQueueOpen);
  const auto threads = GetThreads();
  while (threads->m_started.load(std::memory_order_acquire) == 1) {
    sIPCMessagePtr buffer;
    // The limited wait lets the loop test the running flag again even when nothing arrives, so a
    // stop is noticed within about kPopWaitMs.
    if (!m_reader.PopWait(buffer, kPopWaitMs)) continue;
    // Counts only send requests, the only kind the hand-over adds to m_unsent; stop requests and
    // unknown buffers must not lower it.
    int64_t sent = 0;
    {
      // What is queued goes out in batched socket sends, sent once the queue is empty.
      cPacketBatch batch;
      do {
        const uint64_t key = kx_smq_ns::TypeKeyOf(buffer);
        if (key == kSendRequestKey) {
          SendData(buffer);
          ++sent;
        } else if (key == kStopRequestKey) {
          // Only this thread's flag: the owner's stop or destruction joins it.
          threads->m_started.store(0, std::memory_order_release);
          kx_smq_ns::ReleaseRequest(buffer);
          // Leaves the burst at once. Requests queued behind the stop request are not sent but are
          // dropped by ReleaseQueued after the loop.
          break;
        } else {
          KXM_LOG(0, 10118177, "PGM Offload Send thread received unknown buffer type %d",
                  static_cast<int>(key >> 32));
          buffer.Release();
        }
      } while (m_reader.Pop(buffer));
      // The burst ends: the edge of the stream sent on last is kept for the other routes.
      KeepEdge(PGMRoute::kOffload);
    }
    // Subtracted after the batch has gone out of scope, so m_unsent does not drop while packets
    // may still wait in the batch. A burst of three requests lowers it once, by 3.
    m_unsent.fetch_sub(sent, std::memory_order_acq_rel);
  }
  ReleaseQueued();
  return 0;
}

void cOffloadedPGMSender::ReleaseQueued() {
  // The queue is stopped before it is drained, so writers cannot keep adding requests behind the
  // loop.
  m_reader.SetState(kx_smq_ns::kQueueStopped);
  sIPCMessagePtr left;
  while (m_reader.Pop(left)) {
    if (kx_smq_ns::TypeKeyOf(left) == kSendRequestKey) {
      // An unsent request has three things to undo: the publisher's send in flight, the message
      // with its record, and its share of m_unsent. The token is read from the record, so
      // LeaveUnsent must come before the drop.
      LeaveUnsent(left);
      DropSendRequest(left);
      m_unsent.fetch_sub(1, std::memory_order_acq_rel);
    } else {
      left.Release();
    }
  }
}

void cOffloadedPGMSender::LeaveUnsent(const sIPCMessagePtr& request) {
  // The hand-over counted the send in flight; a request that is never sent takes it back, or
  // the publisher could never rebind its sender.
  uint32_t token;
  std::memcpy(&token, kx_smq_ns::RecordPayload(request) + kPublisherField, 4);
  if (cPGMDirectSender* publisher = cPGMDirectSender::FromToken(token)) publisher->LeaveSend();
}

void cOffloadedPGMSender::SendData(sIPCMessagePtr& request) {
  uint8_t* payload = kx_smq_ns::RecordPayload(request);
  const SharedHandleRef place(payload);
  sIPCMessagePtr message;
  const kx_smq_ns::MMSharedPoolPtr& pool = request.Pool();
  // The type is checked before the message is taken, so a reference to some other kind of record
  // is not sent as data. The request is then treated as unsent.
  if (!pool || place.ReadTypeKey(*pool) != kxm::message::kMessageBlockKey ||
      !kx_smq_ns::TakeFromHandle(message, pool, place)) {
    KXM_LOG(0, 10118178,
            "Offload PGM sender unable to transfer request to data message. Dropping data!");
    LeaveUnsent(request);
    DropSendRequest(request);
    return;
  }
  uint32_t token;
  // The token is copied out first because the request goes back to the allocator on the next line
  // and its payload may be reused. Recycling before the send keeps the record from being tied up
  // while the socket works.
  std::memcpy(&token, payload + kPublisherField, 4);
  DropSendRequest(request);
  StampOffloaded(message, kxm::util::timing_tag::kOffloadSend);
  if (cPGMDirectSender* publisher = cPGMDirectSender::FromToken(token)) {
    const int result = publisher->Send(message, true);
    if (result != 0)
      KXM_LOG_LIMITED(15, 0, 10118180, "Send PGM data from offload thread failed %d", result);
  } else {
    KXM_LOG(0, 10118179, "Unable to send PGM data from offload thread. Publisher was NULL!");
  }
  // The message is released whether the send succeeded, failed or found no publisher; there is no
  // second attempt.
  message.Release();
}

void cOffloadedPGMSender::WakeReaderThreads(uint32_t) {
  if (const kx_smq_ns::QueueRecord record = m_reader.Record())
    kx_smq_ns::MMSharedPool::SignalQueue(record);
}

bool cOffloadedPGMSender::CloseQueue() {
  // The thread is stopped (or, after a stop request, joined) before the queue goes, so it never
  // pops from a released queue.
  if (!StopThreads()) {
    // StopThreads reporting false does not mean that the threads have exited, so each one is
    // waited for here before the queue is touched.
    if (const auto threads = GetThreads())
      for (uint32_t i = 0; i < threads->m_count; ++i) threads->m_threads[i].WaitForExit();
  }
  // Run drains the queue when it ends, but this also covers a thread that was never started and
  // requests that are still left afterwards.
  ReleaseQueued();
  m_reader.Close();
  return true;
}

}  // namespace kxm::pgm
