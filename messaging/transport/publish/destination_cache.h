// cDestinationCache: what a resolved local publisher keeps of its subject's destination chain
// between pushes, so that a push takes no counted use of a record and attaches no queue writer.
// The cache holds one use of the subject record, of the destination list, of every destination
// block and of every destination: none of them can be freed and its slot reused while cached,
// so a reference that still names the cached slot still names the same record. A push compares
// the list's destination count and the chain's references (subject's list, list's first block,
// each block's occupied places and next link) with the cached ones, plain loads only, kept as
// one flat list of words, and rebuilds the cache when any differs. A queue writer is attached
// once per destination; one whose queue has gone is attached anew on the next push. One cache
// serves one publisher on one pool, one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kxm::message {

class cDestinationCache {
 public:
  // Push result when the subject record cannot be read.
  static constexpr int kNoSubject = -2;

  // Pushes the message to every destination of the subject that `subject` references, with the
  // results of sSubjectDestinations::Push, -1 when the destination list cannot be read, or
  // kNoSubject. The caller's pointer is always consumed.
  int Push(const kx_smq_ns::MMSharedPoolPtr& pool, kx_smq_ns::SharedHandleRef subject,
           kx_smq_ns::sIPCMessagePtr& message);
  // Gives up every cached use and writer.
  void Clear();
  // Destinations of the cached chain, in push order.
  size_t Destinations() const { return m_targets.size(); }

 private:
  // A reference word of the chain and the slot it named when the cache was built.
  struct Watched {
    uint8_t* word;
    uint64_t identity;
  };
  struct Target {
    kx_smq_ns::RecordPtr destination;
    kx_smq_ns::QueueWriter writer;
    bool attached = false;
  };

  bool Current(kx_smq_ns::SharedHandleRef subject) const;
  // -1 or kNoSubject when the chain's head cannot be read, else 0.
  int Rebuild(const kx_smq_ns::MMSharedPoolPtr& pool, kx_smq_ns::SharedHandleRef subject);
  // Watches the reference at `word`: the identity of what was read through it (the record held,
  // else the reference as it is).
  void Watch(uint8_t* word, const kx_smq_ns::RecordPtr& read);
  // Pushes through the target's writer, attaching it first when needed; false when not pushed.
  // `shared` as sSubjectDestinations::PushToDestination's.
  static bool PushTo(const kx_smq_ns::MMSharedPoolPtr& pool, Target& target,
                     kx_smq_ns::sIPCMessagePtr& message, bool shared);

  kx_smq_ns::RecordPtr m_subject;
  kx_smq_ns::RecordPtr m_list;
  uint64_t m_subjectRef = 0;
  uint8_t* m_countWord = nullptr;  // the list's destination count
  int32_t m_count = 0;
  // The subject's list reference, the list's first-block reference, then each block's occupied
  // places (all of them while the count and the places disagree) and next link, in chain order.
  std::vector<Watched> m_watched;
  std::vector<kx_smq_ns::RecordPtr> m_blocks;
  std::vector<Target> m_targets;
};

}  // namespace kxm::message
