// cLocalPublisher: the local path of a client publisher, delivering to the receive queues of
// the same pool. Until the daemon's subscription manager has resolved the subject, each message
// is forwarded to it through "KXMSubMgr" and a resolver record counts the messages it has not
// processed yet; once it has processed them all and filled in the subject record, the publisher
// takes that record over and from then on pushes every message directly along the subject's
// destinations, through a cache of the chain and of the queue writers.
//
// Resolver record (0x601, 16 bytes): 0 int32 unresolved-send count (atomic, shared with the
// daemon); 8 reference to the subject record, empty until resolved. Resolve request (0x602):
// 0 resolver; 8 the subject (180 bytes). Forward request (0x603): 0 resolver; 8 the message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/publish/destination_cache.h"
#include "messaging/transport/sys/subject.h"

namespace kxm::subscription {

class cLocalPublisher {
 public:
  // Unresolved sends above which a blocking publisher waits for the resolution.
  static constexpr int32_t kMaxUnresolvedSends = 10;
  static constexpr uint64_t kMaxBlockMicroseconds = 1000000;

  // On the pool the pool manager holds now.
  explicit cLocalPublisher(bool blocking);
  // Gives up the subject record (one publisher fewer on it) and the resolver.
  ~cLocalPublisher();
  cLocalPublisher(const cLocalPublisher&) = delete;
  cLocalPublisher& operator=(const cLocalPublisher&) = delete;

  // Makes the resolver and sends the resolve request; false (logged) on failure or when already
  // initialised.
  bool Initialize(const kxm::message::cSubject& subject);
  // 0 when the message was taken (pushed, forwarded or dropped after a logged failure), 3 when
  // the caller's pointer still holds it.
  int PublishData(kx_smq_ns::sIPCMessagePtr& message);
  // The path while the subject reference is empty: forward, or take the resolution over and
  // push. True when the message was delivered or forwarded.
  bool ResolveSubscribers(kx_smq_ns::sIPCMessagePtr& message);
  // 0 delivered to every destination, 3 a failure, -1 the destination list could not be read.
  // The caller's pointer is always consumed.
  int PushToSubscribers(kx_smq_ns::sIPCMessagePtr& message);
  // 1 while unresolved (or unreadable), else the subject's destination count (0 when unreadable).
  int GetSubscriberCount();
  // The subject's destination count once the daemon has resolved the subject, whether or not
  // this publisher has taken the record over yet; -1 while that is not known.
  int ResolvedListenerCount();

  bool IsDirect() const { return !SubjectRef().Empty(); }
  bool HasResolver() const { return !ResolverRef().Empty(); }
  // The resolver's unresolved-send count; -1 without a readable resolver.
  int32_t UnresolvedSends();
  const kx_smq_ns::MMSharedPoolPtr& Pool() const { return m_pool->Pool(); }

 private:
  kx_smq_ns::SharedHandleRef SubjectRef() const {
    return kx_smq_ns::SharedHandleRef(const_cast<uint8_t*>(m_subjectRef));
  }
  kx_smq_ns::SharedHandleRef ResolverRef() const {
    return kx_smq_ns::SharedHandleRef(const_cast<uint8_t*>(m_resolverRef));
  }
  bool TakeRecord(uint32_t type, kx_smq_ns::sIPCMessagePtr& out);
  // Moves the resolver's subject reference into this publisher; false when it is not a subject
  // record or cannot be moved.
  bool TakeOverSubject(uint8_t* resolver);
  void LockTransfer();
  void UnlockTransfer();

  alignas(8) uint8_t m_subjectRef[8];
  alignas(8) uint8_t m_resolverRef[8];
  std::shared_ptr<kxm::ipc::cKXMPool> m_pool;
  bool m_blocking;
  std::atomic<uint32_t> m_transferLock{0};
  // Caches of the resolved chain, each used by one publishing thread at a time: a thread starts
  // at the cache of its slot and takes the first one free; when none is, it walks the chain
  // uncached. Each on a cache line of its own, so threads on different caches share no line.
  struct alignas(64) CacheSlot {
    kxm::message::cDestinationCache cache;
    std::atomic<bool> busy{false};
  };
  static constexpr uint32_t kCaches = 4;
  CacheSlot m_caches[kCaches];
};

}  // namespace kxm::subscription
