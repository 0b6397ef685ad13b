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

// True when `queued` messages are at least what a free list holds above its reserve.
bool AtShare(uint32_t queued, uint32_t free, uint32_t reserve) {
  return queued >= (free > reserve ? free - reserve : 0);
}

// A reader counts as draining while it waits on its queue or took an entry within this long (its
// loop runs, though it may lag a burst while it is descheduled). The bound below holds whatever
// this is.
constexpr int32_t kDrainingMs = 2000;

// A subscriber's queue is full once it holds as many messages as the pool has free buffers above
// a reserve of a quarter of the pool, so that a reader that does not read (its loop has not run
// yet, or it is slow) is stalled like a full one before it takes the pool from the host's other
// processes. Each message queued takes a free buffer, so one idle queue stops at half of what is
// free above the reserve, the next at half of what is left, and all of them together never take
// the reserve. The same holds for the pool's free stack entries (those without a buffer) when a
// message goes to several destinations (`shared`): each further destination takes one, so idle
// queues of one subject in several processes hold many entries for each buffer, and what is left
// of them is what a new process needs to start the library. Their reserve is a sixteenth of a
// bank's entries, half of where idle publishers give their records back (MMSharedPool::RunsLow),
// so that those give way before any queue is held to its floor. A message for one destination
// holds no spare entry once the copy its publisher keeps for another path has gone, so the buffer
// share alone bounds its queue: a small pool's spare entries, which the library's reserved
// records take from the start, do not hold such a queue to its floor. Below either reserve each
// queue may still hold a floor of a few messages, so a reader that keeps up still receives.
// Sessions open no daemon connection of their own, so what bounds the receive queues of one process
// (and of the host) is the pool's queue slots: the floor is sized so that every slot holding its
// floor takes at most half of the buffer reserve and, of shared messages, at most the entry
// reserve. A queue whose reader is draining (it waits, or took an entry within kDrainingMs) shares
// what is free above three quarters of each reserve instead, so that a reader that lags a few
// messages while idle queues hold the pool down to its reserve loses none; an idle listener (it
// never took) or a reader stuck in a handler is held as above. Bound: a push past a queue's floor
// never takes a free list below three quarters of its reserve, whoever reads, so however many
// readers are slow but taking, the host's queues together leave at least a sixteenth of the pool's
// buffers free (an eighth while none drains); past its share a draining queue is stalled like a
// full one.
bool HoldsItsShareOfThePool(const MMSharedPoolPtr& pool, kx_smq_ns::QueueRecord record,
                            bool shared) {
  const auto& bank0 = pool->Bank0();
  const uint32_t buffers = bank0.BufferCount().Acquire();
  const uint32_t entries = bank0.StackEntryCount().Acquire();
  uint32_t bufferReserve = buffers / 4;
  uint32_t entryReserve = entries / 16;
  const uint32_t slots = std::max<uint32_t>(1, bank0.QueueCount().Acquire()) *
                         (static_cast<uint32_t>(bank0.LastUsedBank().Acquire()) + 1);
  const uint32_t floorOfSlot = shared ? std::min(bufferReserve / (2 * slots), entryReserve / slots)
                                      : bufferReserve / (2 * slots);
  const uint32_t floor = std::clamp<uint32_t>(floorOfSlot, 1, 16);
  const uint32_t queued =
      kx_smq_ns::lists::Count(record.WriterList()) + kx_smq_ns::lists::Count(record.ReaderList());
  if (queued < floor) return false;
  const uint32_t taken = record.TakenAt().Acquire();
  // Signed: a mark a moment newer than this reading still counts (one 24 days old may count
  // again when the clock wraps, which the bound allows).
  if (record.ReaderWaiting().Acquire() != 0 ||
      (taken != 0 &&
       static_cast<int32_t>(kx_smq_ns::MMSharedPool::TakenClockMs() - taken) < kDrainingMs)) {
    bufferReserve -= bufferReserve / 4;
    entryReserve -= entryReserve / 4;
  }
  return AtShare(queued, kx_smq_ns::lists::Count(bank0.FreeBufferList()), bufferReserve) ||
         (shared && AtShare(queued, kx_smq_ns::lists::Count(bank0.FreeEntryList()), entryReserve));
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
  switch (open && HoldsItsShareOfThePool(pool, record, shared) ? kx_smq_ns::SMQ_QUEUE_FULL
                                                               : writer.Push(message)) {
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
