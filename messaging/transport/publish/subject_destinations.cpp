// The push walk over a subject's destination blocks and the marking of stalled queues.
#include "messaging/transport/publish/subject_destinations.h"
#include "messaging/transport/pool/record_words.h"

#include <algorithm>
#include <cstring>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/timing_collector.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::message {

using kx_smq_ns::RecordPtr;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::SharedObjectRef;

namespace {

void MarkStalled(const MMSharedPoolPtr& pool, kx_smq_ns::QueueWriter& writer,
                 const uint8_t* destination, const sIPCMessagePtr& message) {
  const kx_smq_ns::QueueRecord record = writer.Record();
  int32_t state = kx_smq_ns::kQueueOpen;
  if (record && record.State().CompareExchange(state, kx_smq_ns::kQueueStalled)) {
    if (pool->OpenQueueObject(record.Id().Acquire())) kx_smq_ns::MMSharedPool::SignalQueue(record);
  } else {
    KXM_LOG(2, 10118827, "Could not mark queue as stalled; current state is %d",
            record ? static_cast<int>(state) : -1);
  }
  cSubject subject;
  char text[256] = "";
  if (ReadFrameSubject(MessageHeader::Of(message), subject)) subject.AsString(text, sizeof text);
  KXM_LOG(0, 10118822, "Detected slow consumer in PID %d QID 0x%x while publishing on subject %s",
          static_cast<int>(kx_smq_ns::LoadWord(destination, sSubjectDestinations::kDestPid)),
          kx_smq_ns::LoadWord(destination, sSubjectDestinations::kDestQueue), text);
}

// True when a queue holding `queued` of a free list's units, and `adding` more, would hold at
// least what that list has free above its reserve.
bool AtShare(uint32_t queued, uint32_t adding, uint32_t free, uint32_t reserve) {
  return queued + adding > (free > reserve ? free - reserve : 0);
}

// A reader counts as draining while it waits on its queue or took an entry within this long (its
// loop runs, though it may lag a burst while it is descheduled). The bound below holds whatever
// this is.
constexpr int32_t kDrainingMs = 2000;

// The share of the pool a subscriber's queue may hold, counted in what its messages take: free
// buffers (a message spans one per block: the lists' counts and the buffers the queue's messages
// take beyond one each, QueueRecord::ExtraBuffers) and, for a message that goes to several
// destinations (`shared`), one spare stack entry per further destination. While a reader relinks
// its queue's writer list the lists' counts leave out the entries in its hands for the few
// microseconds that takes: a queue whose reader takes is read low by that much, an idle one never.
//
// Invariant: a push that takes a queue past its floor never leaves the queue holding as much as
// what the free list has above its reserve, so idle queues together never take the reserve (each
// stops at half of what is free above it). The reserves are a quarter of the pool's buffers and a
// sixteenth of its stack entries (half of where idle publishers give their records back,
// MMSharedPool::RunsLow, so that those give way first). An empty queue shares what is free above
// seven eighths of each reserve, and a queue whose reader drains (it waits, or took an entry
// within kDrainingMs) what is free above three quarters, so that a fresh reader's first message
// and a burst that a reader lags find room while idle queues hold the pool at its reserve (and
// empty idle queues leave room for the draining ones). The floor is what a queue may hold whatever
// the pool has free, so that a reader that keeps up still receives: at most half the buffer reserve
// and the whole entry reserve spread over the pool's queue slots, and never more than 16 of either.
// So however the host's queues are read, they leave at least a quarter of the buffer reserve free
// (a sixteenth of the pool), where every process's large messages find their buffers. At its share
// a queue is stalled like a full one (its reader is told of the drop).
bool HoldsItsShareOfThePool(const MMSharedPoolPtr& pool, kx_smq_ns::QueueRecord record,
                            uint32_t adding, bool shared) {
  const auto& bank0 = pool->Bank0();
  uint32_t bufferReserve = bank0.BufferCount().Acquire() / 4;
  uint32_t entryReserve = bank0.StackEntryCount().Acquire() / 16;
  const uint32_t slots = std::max<uint32_t>(1, bank0.QueueCount().Acquire()) *
                         (static_cast<uint32_t>(bank0.LastUsedBank().Acquire()) + 1);
  const uint32_t bufferFloor = std::clamp<uint32_t>(bufferReserve / (2 * slots), 1, 16);
  const uint32_t entryFloor = std::clamp<uint32_t>(entryReserve / slots, 1, 16);
  const uint32_t queued =
      kx_smq_ns::lists::Count(record.WriterList()) + kx_smq_ns::lists::Count(record.ReaderList());
  const uint32_t queuedBuffers =
      queued + static_cast<uint32_t>(std::max<int32_t>(0, record.ExtraBuffers().Acquire()));
  if (queuedBuffers + adding <= bufferFloor && (!shared || queued < entryFloor)) return false;
  const uint32_t taken = record.TakenAt().Acquire();
  // Signed: a mark a moment newer than this reading still counts (one 24 days old may count
  // again when the clock wraps, which the bound allows).
  if (record.ReaderWaiting().Acquire() != 0 ||
      (taken != 0 &&
       static_cast<int32_t>(kx_smq_ns::MMSharedPool::TakenClockMs() - taken) < kDrainingMs)) {
    bufferReserve -= bufferReserve / 4;
    entryReserve -= entryReserve / 4;
  } else if (queuedBuffers == 0) {
    bufferReserve -= bufferReserve / 8;
    entryReserve -= entryReserve / 8;
  }
  return AtShare(queuedBuffers, adding, kx_smq_ns::lists::Count(bank0.FreeBufferList()),
                 bufferReserve) ||
         (shared &&
          AtShare(queued, 1, kx_smq_ns::lists::Count(bank0.FreeEntryList()), entryReserve));
}

}  // namespace

bool sSubjectDestinations::OpenWriter(const MMSharedPoolPtr& pool, const uint8_t* destination,
                                      kx_smq_ns::QueueWriter& writer) {
  const uint32_t handle = kx_smq_ns::LoadWord(destination, kDestQueue);
  if (handle == kx_smq_ns::queue::kAnyHandle) return false;
  kx_smq_ns::QueueKey key;
  key.m_handle = handle;
  return writer.Open(pool, key);
}

bool sSubjectDestinations::PushToDestination(const MMSharedPoolPtr& pool,
                                             const uint8_t* destination, sIPCMessagePtr& message,
                                             bool shared) {
  kx_smq_ns::QueueWriter writer;
  if (!OpenWriter(pool, destination, writer)) return false;
  return PushThrough(pool, writer, destination, message, shared);
}

bool sSubjectDestinations::PushThrough(const MMSharedPoolPtr& pool, kx_smq_ns::QueueWriter& writer,
                                       const uint8_t* destination, sIPCMessagePtr& message,
                                       bool shared, bool* disconnected) {
  if (kxm::util::MessageTimestampingOn() && message.Buffer() &&
      IsMessageBlock(message.Buffer().Address()))
    MessageHeader::Of(message).Timing().AddTimestamp(kxm::util::timing_tag::kSubjectDestinations);
  if (!kx_smq_ns::SetDeliveryWords(message, kx_smq_ns::LoadWord(destination, kDestWordA),
                                   kx_smq_ns::LoadWord(destination, kDestWordB)))
    return false;
  const kx_smq_ns::QueueRecord record = writer.Record();
  const bool open = record && record.State().Acquire() == kx_smq_ns::kQueueOpen;
  const bool atShare =
      open &&
      HoldsItsShareOfThePool(pool, record, 1 + pool->ExtraBuffersOf(message.Buffer()), shared);
  switch (atShare ? kx_smq_ns::SMQ_QUEUE_FULL : writer.Push(message)) {
    case kx_smq_ns::SMQ_QUEUE_DISCONNECTED:
      if (disconnected) *disconnected = true;
      return true;
    case kx_smq_ns::SMQ_OK:
    case kx_smq_ns::SMQ_QUEUE_NOT_READY:
      return true;
    case kx_smq_ns::SMQ_QUEUE_FULL:
      MarkStalled(pool, writer, destination, message);
      return false;
    default:
      return false;
  }
}

int sSubjectDestinations::Push(const MMSharedPoolPtr& pool, uint8_t* destinationList,
                               sIPCMessagePtr& message) {
  int result = 0;
  if (kx_smq_ns::LoadWord(destinationList, kListCount) != 0) {
    RecordPtr first;
    if (SharedObjectRef::Read(pool, SharedHandleRef(destinationList + kListFirstBlock), first,
                              kx_smq_ns::kDestinationBlockKey))
      RecursivePush(pool, std::move(first), message, result,
                    kx_smq_ns::LoadWord(destinationList, kListCount) > 1);
  }
  message.Release();  // nothing left when the last destination took it
  return result;
}

void sSubjectDestinations::RecursivePush(const MMSharedPoolPtr& pool, RecordPtr block,
                                         sIPCMessagePtr& message, int& result, bool shared) {
  // Iterative over the chain: each block holds a use of the next while it is served.
  while (block.IsValid()) {
    uint8_t* places = block.Payload();
    int remembered = -1;
    for (uint32_t i = 0; i < kPlaces; ++i) {
      SharedHandleRef place(places + 8 * i);
      if (place.Empty()) continue;
      if (remembered < 0) {
        remembered = static_cast<int>(i);
        continue;
      }
      RecordPtr destination;
      if (!SharedObjectRef::Read(pool, place, destination)) continue;
      sIPCMessagePtr duplicate;
      if (message.Duplicate(duplicate)) {
        if (!PushToDestination(pool, destination.Payload(), duplicate, shared)) result = 3;
      } else {
        KXM_LOG_LIMITED(15, 0, 10118820,
                        "sSubjectDestinations::RecursivePush: failed to duplicate msg buffer (out "
                        "of buffers?) (1)");
        result = 3;
      }
    }
    RecordPtr next;
    (void)SharedObjectRef::Read(pool, SharedHandleRef(places + kNextBlock), next,
                                kx_smq_ns::kDestinationBlockKey);
    if (remembered >= 0) {
      RecordPtr destination;
      if (SharedObjectRef::Read(pool, SharedHandleRef(places + 8 * remembered), destination)) {
        if (next.IsValid()) {
          sIPCMessagePtr duplicate;
          if (message.Duplicate(duplicate)) {
            if (!PushToDestination(pool, destination.Payload(), duplicate, shared)) result = 3;
          } else {
            KXM_LOG_LIMITED(15, 0, 10118821,
                            "sSubjectDestinations::Push: failed to duplicate msg buffer (out of "
                            "buffers?) (2)");
            result = 3;
          }
        } else if (!PushToDestination(pool, destination.Payload(), message, shared)) {
          result = 3;
        }
      }
    }
    block = std::move(next);
  }
}

void sSubjectDestinations::Release(kx_smq_ns::MMSharedPool& pool, uint8_t* block) {
  for (uint32_t i = 0; i < kPlaces; ++i)
    SharedObjectRef::ClaimAndRelease(pool, SharedHandleRef(block + 8 * i));
  SharedObjectRef::ClaimAndRelease(pool, SharedHandleRef(block + kNextBlock));
}

}  // namespace kxm::message
