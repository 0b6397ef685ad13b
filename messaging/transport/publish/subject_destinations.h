// Delivery of a message to every local subscriber of its subject: the subscription manager keeps
// a chain of records per subject (subject record -> destination list -> blocks of 16
// destination places -> destinations, each naming a receive queue); a publisher walks the chain
// and pushes one reference to the message's buffer into each queue. Data is never copied: each
// destination but the very last takes a duplicate (one stack entry), the last the caller's own
// reference. A full queue is marked stalled so that its reader sees a slow consumer.
//
// Records as the client reads them (payload offsets; references are shared slot references):
//   subject record (0x501, 16 bytes)       0: destination list; 8: int32 publisher count
//   destination list (0x502, 16 bytes)     0: int32 destination count; 8: first block
//   destination block (0x505, 136 bytes)   8 x i: destination i (i < 16); 128: next block
//   destination (0x506, 24 bytes)          0: queue handle (0xFFFF0000 none); 8, 12: delivery
//                                          words for the message's stack entry; 16: owner pid
#pragma once

#include <cstdint>

#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kxm::message {

using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::sIPCMessagePtr;

struct sSubjectDestinations {
  static constexpr uint32_t kPlaces = 16, kNextBlock = 128;
  static constexpr uint32_t kListCount = 0, kListFirstBlock = 8;
  static constexpr uint32_t kDestQueue = 0, kDestWordA = 8, kDestWordB = 12, kDestPid = 16;

  // Pushes the message to every destination of the list; the caller's pointer is consumed.
  // 0 when every destination took it, 3 when a push or a duplication failed.
  static int Push(const MMSharedPoolPtr& pool, uint8_t* destinationList, sIPCMessagePtr& message);
  // One block and the blocks after it; `result` is shared by the walk, `shared` tells that the
  // subject has several destinations.
  static void RecursivePush(const MMSharedPoolPtr& pool, kx_smq_ns::RecordPtr block,
                            sIPCMessagePtr& message, int& result, bool shared);
  // Pushes to one destination's queue; a full queue is marked stalled and fails the push, a
  // queue that is not ready or gone is skipped as a success. `shared`: the message goes to
  // several destinations, each further one on a spare stack entry, so the queue is held to its
  // share of those entries as well as of the buffers.
  static bool PushToDestination(const MMSharedPoolPtr& pool, const uint8_t* destination,
                                sIPCMessagePtr& message, bool shared);
  // Attaches a writer to a destination's queue by its handle; false for no queue or a gone one.
  static bool OpenWriter(const MMSharedPoolPtr& pool, const uint8_t* destination,
                         kx_smq_ns::QueueWriter& writer);
  // Pushes through a writer attached to the destination's queue, with the results of
  // PushToDestination; `disconnected` is set when the queue behind the writer has gone.
  static bool PushThrough(const MMSharedPoolPtr& pool, kx_smq_ns::QueueWriter& writer,
                          const uint8_t* destination, sIPCMessagePtr& message, bool shared,
                          bool* disconnected = nullptr);
  // Releases the references a block holds: its 16 places and, through the next block, the rest
  // of the chain.
  static void Release(kx_smq_ns::MMSharedPool& pool, uint8_t* block);
};

}  // namespace kxm::message
