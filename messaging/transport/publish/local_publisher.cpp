// The local path: resolution through the subscription manager, then direct pushes.
#include "messaging/transport/publish/local_publisher.h"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/timing_collector.h"
#include "messaging/transport/publish/local_publisher_manager.h"
#include "messaging/transport/publish/subject_destinations.h"
#include "messaging/transport/sys/high_res_timer.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/thread_slot.h"

namespace kxm::subscription {

using kx_smq_ns::RecordPtr;
using kx_smq_ns::SharedCounter;
using kx_smq_ns::SharedHandle;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::SharedObjectRef;
using kx_smq_ns::sIPCMessagePtr;
namespace request = kx_smq_ns::request;

namespace {

constexpr uint32_t kResolverCount = 0, kResolverSubject = 8;
// Offset 8 serves two request types: a resolve request holds the subject there by value, a forward
// request a reference to the message. The record's type decides which one applies.
constexpr uint32_t kRequestResolver = 0, kRequestSubject = 8, kRequestMessage = 8;
constexpr uint32_t kSubjectList = 0, kSubjectPublishers = 8;
constexpr uint64_t kResolverKey = kx_smq_ns::RequestTypeKey(request::kPublisherResolver, 16);
constexpr int kRecordWaitMs = 1000;

// The counts lie in pool memory that the daemon changes too, so access goes through an atomic_ref
// and not a plain load or store. The caller must hold a use of the record for as long as the
// returned reference is used, and the offset must keep int32 alignment.
std::atomic_ref<int32_t> Count(uint8_t* payload, uint32_t offset) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(payload + offset));
}

// Does nothing while timestamping is off or when the pointer holds no buffer. It has to run before
// the message is transferred into a request, because it works through the caller's pointer.
void Stamp(const sIPCMessagePtr& message, uint32_t tag) {
  if (kxm::util::MessageTimestampingOn() && message.Buffer())
    kxm::message::MessageHeader::Of(message).Timing().AddTimestamp(tag);
}

// Gives callers an empty pool pointer with static lifetime, so that they can bind a const
// reference whether or not m_pool is set.
const kx_smq_ns::MMSharedPoolPtr& NoPool() {
  static const kx_smq_ns::MMSharedPoolPtr none;
  return none;
}

}  // namespace

cLocalPublisher::cLocalPublisher(bool blocking)
    : m_pool(kxm::ipc::cPoolManager::Instance()->GetPool()), m_blocking(blocking) {
  // The two reference arrays have no initialiser of their own. Storing an empty handle is what
  // makes the Empty() tests in the other methods meaningful from the start.
  SharedCounter::Store(m_subjectRef, SharedHandle{});
  SharedCounter::Store(m_resolverRef, SharedHandle{});
}

cLocalPublisher::~cLocalPublisher() {
  // The caches hold uses of the subject record and of its chain, so they are given up first, while
  // m_pool still keeps the pool. This also runs when the destructor returns early below.
  for (CacheSlot& slot : m_caches) slot.cache.Clear();
  const kx_smq_ns::MMSharedPoolPtr& pool = m_pool ? m_pool->Pool() : NoPool();
  if (!pool) return;
  if (!SubjectRef().Empty()) {
    RecordPtr subject;
    // Only a record that reads back as a subject has its publisher count lowered. The reference
    // itself is given up in either case.
    if (SharedObjectRef::Read(pool, SubjectRef(), subject, kx_smq_ns::kSubjectRecordKey))
      Count(subject.Payload(), kSubjectPublishers).fetch_sub(1, std::memory_order_acq_rel);
    // The use taken by Read goes before the publisher's own reference, so nothing of this
    // publisher still holds the record after the claim.
    subject.Release();
    SharedObjectRef::ClaimAndRelease(*pool, SubjectRef());
  }
  SharedObjectRef::ClaimAndRelease(*pool, ResolverRef());
}

// Takes a record of the given type from the pool's allocator, passing kRecordWaitMs as the wait.
// False leaves the logging to the caller, since each caller reports its own message.
bool cLocalPublisher::TakeRecord(uint32_t type, sIPCMessagePtr& out) {
  kx_smq_ns::RequestAllocator* allocator = m_pool ? m_pool->Allocator(type) : nullptr;
  if (!allocator || !allocator->TakeOrCarve(out, kRecordWaitMs)) return false;
  // A resolver has to start at zero, because ResolveSubscribers reads a zero count as no forwarded
  // message outstanding.
  if (type == request::kPublisherResolver)
    Count(kx_smq_ns::RecordPayload(out), kResolverCount).store(0, std::memory_order_release);
  return true;
}

// A spin lock that yields the processor between tries. It is not recursive: a thread that takes it
// twice spins forever, so each path in ResolveSubscribers unlocks before it pushes or returns.
void cLocalPublisher::LockTransfer() {
  uint32_t expected = 0;
  while (!m_transferLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // A failed compare-exchange writes the value it found into expected. Without the reset the
    // next try would compare against 1 and could succeed on a lock that another thread holds.
    expected = 0;
    sched_yield();
  }
}

void cLocalPublisher::UnlockTransfer() {
  uint32_t expected = 1;
  (void)m_transferLock.compare_exchange_strong(expected, 0, std::memory_order_release);
}

// The resolver is given up once the subject has been taken over, so a publisher that pushes
// directly reports -1 here and not 0.
int32_t cLocalPublisher::UnresolvedSends() {
  RecordPtr resolver;
  if (!m_pool || !SharedObjectRef::Read(m_pool->Pool(), ResolverRef(), resolver, kResolverKey))
    return -1;
  return Count(resolver.Payload(), kResolverCount).load(std::memory_order_acquire);
}

bool cLocalPublisher::Initialize(const kxm::message::cSubject& subject) {
  // Works once per publisher: a reference already present in either place means that resolution
  // has begun or is finished, and a second resolver would split the count of unresolved sends.
  if (!SubjectRef().Empty() || !ResolverRef().Empty() || !m_pool) return false;
  sIPCMessagePtr resolver;
  if (!TakeRecord(request::kPublisherResolver, resolver)) {
    KXM_LOG(0, 10118800,
            "Unable to retrieve a free PublisherResolverPtr to resolve the publishers. Dropping "
            "Data!");
    return false;
  }
  sIPCMessagePtr resolve;
  if (!TakeRecord(request::kResolveRequest, resolve)) {
    KXM_LOG(0, 10118801,
            "Unable to retrieve a free PublisherForwardReq to publish data. Dropping Data!");
    kx_smq_ns::ReleaseRequest(resolver);
    return false;
  }
  uint8_t* payload = kx_smq_ns::RecordPayload(resolve);
  // The resolver ends up referenced twice: Transfer moves the record into this publisher, and
  // AddRef places a further reference in the request. The daemon can therefore still reach the
  // resolver if the publisher is destroyed before the request is processed.
  if (!ResolverRef().Transfer(resolver) ||
      !SharedObjectRef::AddRef(ResolverRef(), *m_pool->Pool(),
                               SharedHandleRef(payload + kRequestResolver))) {
    kx_smq_ns::ReleaseRequest(resolver);
    kx_smq_ns::ReleaseRequest(resolve);
    KXM_LOG(0, 10118802,
            "Error while sending PublisherForwardReq to subscription manager, invalid "
            "hPublisherResolver");
    return false;
  }
  // The subject is copied whole into the request, so the caller's object need not outlive this
  // call.
  std::memcpy(payload + kRequestSubject, &subject, sizeof subject);
  // On 0 the queue owns the request; on any other result it is still ours to release. The resolver
  // is kept after a failed send, so later messages go through the pending path of
  // ResolveSubscribers with that same resolver.
  if (cLocalPublisherManager::Instance()->ForwardData(resolve) == 0) return true;
  kx_smq_ns::ReleaseRequest(resolve);
  KXM_LOG(0, 10118803, "Error while sending PublisherForwardReq to subscription manager");
  return false;
}

int cLocalPublisher::PublishData(sIPCMessagePtr& message) {
  // References stored in requests and queues only mean something within one pool, so a message
  // from another pool is refused before anything touches it. The caller keeps it and gets 3.
  if (!m_pool || !(message.Pool() == m_pool->Pool())) {
    KXM_LOG_LIMITED(15, 0, 10118824,
                    "cLocalPublisher::PublishData: publisher and message have different SMQ POOL");
    return 3;
  }
  // The results of both paths are ignored; what counts is whether the message pointer still holds
  // something. A direct push that fails with 3 has released the message, so PublishData returns 0,
  // while a forward that found no free record leaves the message in place and gives 3.
  if (SubjectRef().Empty()) {
    (void)ResolveSubscribers(message);
  } else {
    (void)PushToSubscribers(message);
  }
  return message.IsValid() ? 3 : 0;
}

bool cLocalPublisher::ResolveSubscribers(sIPCMessagePtr& message) {
  // Another thread may have taken the subject over since PublishData looked. Only 3 counts as a
  // failure here, so an unreadable destination list (-1) is reported as true.
  if (!SubjectRef().Empty()) return PushToSubscribers(message) != 3;
  kx_smq_ns::MMSharedPool& pool = *m_pool->Pool();
  if (ResolverRef().Empty()) {
    // No resolve request went out: every message is forwarded, and the subscription manager
    // resolves the subject from the first one.
    sIPCMessagePtr resolver;
    if (!TakeRecord(request::kPublisherResolver, resolver)) {
      KXM_LOG(0, 10118807,
              "Unable to retrieve a free PublisherResolverPtr to resolve the publishers. "
              "Dropping Data!");
      return false;
    }
    // Several threads can arrive here with a resolver each, and the transfer succeeds for one of
    // them. A loser drops its record and goes on below with the winner's resolver, so all of them
    // count on the same record.
    if (!ResolverRef().Transfer(resolver)) {
      kx_smq_ns::ReleaseRequest(resolver);  // another thread made one meanwhile
    } else {
      sIPCMessagePtr forward;
      if (!TakeRecord(request::kForwardRequest, forward)) {
        KXM_LOG(0, 10118808,
                "Unable to retrieve a free PublisherForwardReq to publish data. Dropping Data!");
        // Giving the resolver up again returns the publisher to its initial state, so the next
        // message makes a new one and tries afresh.
        SharedObjectRef::ClaimAndRelease(pool, ResolverRef());
        return false;
      }
      uint8_t* payload = kx_smq_ns::RecordPayload(forward);
      if (!SharedObjectRef::AddRef(ResolverRef(), pool,
                                   SharedHandleRef(payload + kRequestResolver))) {
        KXM_LOG(0, 10118809, "Local Publisher failed to valid hPublisherResolver");
        kx_smq_ns::ReleaseRequest(forward);
        SharedObjectRef::ClaimAndRelease(pool, ResolverRef());
        return false;
      }
      RecordPtr record;
      // The read can fail because another thread has meanwhile finished the resolution and
      // released the resolver. That thread fills the subject reference first, so a subject found
      // after a failed read means this message can be pushed directly.
      const bool counted =
          SharedObjectRef::Read(m_pool->Pool(), ResolverRef(), record, kResolverKey);
      if (counted) {
        // Counted before the request is queued, since the daemon may process it at once. Counting
        // afterwards could let the count be lowered before it was raised, or let another thread
        // see zero while this message is still on its way.
        Count(record.Payload(), kResolverCount).fetch_add(1, std::memory_order_acq_rel);
      } else if (!SubjectRef().Empty()) {
        kx_smq_ns::ReleaseRequest(forward);
        return PushToSubscribers(message) != 3;
      } else {
        KXM_LOG(0, 10118810,
                "Local Publisher failed to construct a scoped pointer from temp resolver handle.");
      }
      Stamp(message, kxm::util::timing_tag::kLocalPublisherManager);
      // The transfer comes first because the queue owns the request once ForwardData returns 0. If
      // either step fails, the count is taken back, but only when it was raised.
      if (SharedHandleRef(payload + kRequestMessage).Transfer(message) &&
          cLocalPublisherManager::Instance()->ForwardData(forward) == 0)
        return true;
      if (counted) Count(record.Payload(), kResolverCount).fetch_sub(1, std::memory_order_acq_rel);
      kx_smq_ns::ReleaseRequest(forward);
      KXM_LOG(0, 10118811, "Error while sending PublisherForwardReq to subscription manager");
      return false;
    }
  }

  RecordPtr record;
  if (!SharedObjectRef::Read(m_pool->Pool(), ResolverRef(), record, kResolverKey)) {
    // The same race as above: a resolver that cannot be read together with a subject that is
    // present means another thread completed the takeover.
    if (!SubjectRef().Empty()) return PushToSubscribers(message) != 3;
    KXM_LOG(0, 10118812,
            "Local Publisher failed to construct a scoped pointer from temp resolver handle. "
            "Dropping data!");
    // Released here so that PublishData reports the message as taken and not as still held by the
    // caller.
    message.Release();
    return false;
  }
  uint8_t* resolver = record.Payload();
  std::atomic_ref<int32_t> count = Count(resolver, kResolverCount);
  // The limit is exclusive: with kMaxUnresolvedSends at 10, a count of 10 goes on at once and a
  // count of 11 waits. The wait ends at zero, not at 10, or after kMaxBlockMicroseconds, and the
  // message then continues either way. It comes before LockTransfer, so waiting does not hold up
  // other threads.
  if (m_blocking && count.load(std::memory_order_acquire) > kMaxUnresolvedSends) {
    kxm::message::cSubject subject;
    char text[256] = "";
    // The text stays an empty string when the frame has no readable subject, so the trace below
    // can always print it.
    if (kxm::message::ReadFrameSubject(kxm::message::MessageHeader::Of(message), subject))
      subject.AsString(text, sizeof text);
    KXM_TRACE(2, 10118813,
              "Local Publisher on subject '%s' reached %d unresolved send count. Blocking for %d "
              "us waiting for resolve.",
              text, count.load(std::memory_order_acquire), static_cast<int>(kMaxBlockMicroseconds));
    kxm::sys::HighResTimer timer(1000000);
    timer.Restart();
    while (count.load(std::memory_order_acquire) != 0 && timer.Elapsed() < kMaxBlockMicroseconds)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The lock makes the test of the count one step with what follows from it, either raising the
  // count or taking the subject over. Without it one thread could see zero and take over while
  // another was just adding a forward, and later direct pushes could overtake that forwarded
  // message.
  LockTransfer();
  // Both conditions are needed. A count of zero with no subject is also the state before the
  // daemon has answered. A subject with a count of 3 means three forwarded messages are still
  // unprocessed, and a direct push now would arrive ahead of them.
  if (count.load(std::memory_order_acquire) != 0 ||
      SharedHandleRef(resolver + kResolverSubject).Empty()) {
    // A thread that waited for the lock may find that the holder has taken the subject over. The
    // claim emptied the resolver's reference, which looks like a pending resolution, so the
    // publisher's own reference decides.
    if (!SubjectRef().Empty()) {
      UnlockTransfer();
      return PushToSubscribers(message) != 3;
    }
    // Still pending: this message joins the forwarded ones, in publishing order.
    count.fetch_add(1, std::memory_order_acq_rel);
    // The lock can go before the slow part, which may wait for a free record. The raised count
    // already keeps other threads from taking over until this forward is processed or taken back.
    UnlockTransfer();
    sIPCMessagePtr forward;
    if (!TakeRecord(request::kForwardRequest, forward)) {
      // Each failure below takes the count back. One left too high would never reach zero, and the
      // publisher would go on forwarding for good.
      count.fetch_sub(1, std::memory_order_acq_rel);
      KXM_LOG(0, 10118817,
              "Unable to retrieve a free PublisherForwardReq to publish data. Dropping Data!");
      return false;
    }
    uint8_t* payload = kx_smq_ns::RecordPayload(forward);
    if (!SharedObjectRef::AddRef(ResolverRef(), pool,
                                 SharedHandleRef(payload + kRequestResolver))) {
      kx_smq_ns::ReleaseRequest(forward);
      count.fetch_sub(1, std::memory_order_acq_rel);
      KXM_LOG(0, 10118818,
              "cLocalPublisher::ResolveSubscribers failed to valid hPublisherResolver");
      return false;
    }
    Stamp(message, kxm::util::timing_tag::kLocalPublisherManagerDone);
    if (!SharedHandleRef(payload + kRequestMessage).Transfer(message)) {
      count.fetch_sub(1, std::memory_order_acq_rel);
      kx_smq_ns::ReleaseRequest(forward);
      KXM_LOG(0, 10118826, "Local Publisher failed to transfer data message into forward request.");
      return false;
    }
    // The request carries both the resolver and the message, so the daemon can lower the right
    // count after processing it.
    const int result = cLocalPublisherManager::Instance()->ForwardData(forward);
    if (result == 0) return true;
    count.fetch_sub(1, std::memory_order_acq_rel);
    kx_smq_ns::ReleaseRequest(forward);  // the message goes with it
    KXM_LOG(0, 10118819, "Error while sending PublisherForwardReq to subscription manager; ret=%d",
            result);
    return false;
  }

  // Resolved and every forward processed: the subject record becomes this publisher's own.
  if (SubjectRef().Empty()) {
    // Runs under the transfer lock, so one thread at a time moves the reference, and the others
    // find the subject filled in when they get the lock.
    if (!TakeOverSubject(resolver)) {
      UnlockTransfer();
      KXM_LOG(0, 10118804,
              "Local Publisher failed to transfer cross connect subject handle. Dropping data!");
      record.Release();
      // Dropping the resolver after a failed takeover lets the next message start a new resolution
      // with a new record.
      SharedObjectRef::ClaimAndRelease(pool, ResolverRef());
      message.Release();
      return false;
    }
    // The resolver has served its purpose. Its payload pointer and the count refer into this
    // record, so neither may be used from here on.
    record.Release();
    SharedObjectRef::ClaimAndRelease(pool, ResolverRef());
  }
  // The push runs outside the lock, which lets threads publish at the same time, each through its
  // own cache.
  UnlockTransfer();
  return PushToSubscribers(message) != 3;
}

bool cLocalPublisher::TakeOverSubject(uint8_t* resolver) {
  SharedHandle claimed;
  // Claiming takes the reference out of the resolver, so its use of the record now belongs to this
  // method. A failed claim leaves nothing to give back.
  if (!SharedCounter::TryClaim(resolver + kResolverSubject, claimed)) return false;
  // A reference word on the stack, aligned like the ones in the pool, so that SharedHandleRef can
  // check the claimed handle's type and share it.
  alignas(8) uint8_t place[8];
  SharedCounter::Store(place, claimed);
  if (SharedHandleRef(place).ReadTypeKey(*m_pool->Pool()) == kx_smq_ns::kSubjectRecordKey &&
      SharedHandleRef(place).Share(*m_pool->Pool(), SubjectRef())) {
    kx_smq_ns::NotePrivateSlot(*m_pool->Pool(), SubjectRef(), claimed, true);
    return true;
  }
  // Reached when the record is not a subject or could not be shared. The claimed use is returned
  // here, or the record would stay in use for good.
  SharedObjectRef::Release(*m_pool->Pool(), claimed);
  return false;
}

// Pushes through a free destination cache when there is one, otherwise along the chain with
// counted reads. Both ways yield the same result codes, which are logged in one place at the end.
int cLocalPublisher::PushToSubscribers(sIPCMessagePtr& message) {
  const kx_smq_ns::MMSharedPoolPtr& pool = m_pool->Pool();
  int result = 3;
  CacheSlot* taken = nullptr;
  const uint32_t first = kxm::sys::ThreadSlot();
  for (uint32_t i = 0; i < kCaches && !taken; ++i) {
    // Starting at the thread's own slot tends to give each thread the same cache again, which
    // keeps its contents useful. With four caches, thread slot 6 tries 2, 3, 0 and then 1.
    CacheSlot& slot = m_caches[(first + i) % kCaches];
    // The plain load skips a busy cache without writing to its cache line. The exchange then
    // decides between threads that both saw it free, and its acquire pairs with the release store
    // below, so the new user sees the cache as the last one left it.
    if (!slot.busy.load(std::memory_order_relaxed) &&
        !slot.busy.exchange(true, std::memory_order_acquire))
      taken = &slot;
  }
  if (taken) {
    Stamp(message, kxm::util::timing_tag::kLocalPublisher);
    result = taken->cache.Push(pool, SubjectRef(), message);
    taken->busy.store(false, std::memory_order_release);
  } else {
    // Other threads publish through every cache: walk the chain with counted reads.
    RecordPtr subject;
    // The counted read keeps the subject record in use for the length of the walk, as the cache
    // does for its own copy.
    if (!SharedObjectRef::Read(pool, SubjectRef(), subject, kx_smq_ns::kSubjectRecordKey)) {
      result = kxm::message::cDestinationCache::kNoSubject;
    } else {
      Stamp(message, kxm::util::timing_tag::kLocalPublisher);
      RecordPtr list;
      if (!SharedObjectRef::Read(pool, SharedHandleRef(subject.Payload() + kSubjectList), list,
                                 kx_smq_ns::kDestinationListKey)) {
        result = -1;
      } else {
        result = kxm::message::sSubjectDestinations::Push(pool, list.Payload(), message);
      }
    }
  }
  // kNoSubject stays internal: it is logged and turned into 3, so callers see only the results the
  // header names. A result of -1, an unreadable destination list, passes on without a log entry.
  if (result == kxm::message::cDestinationCache::kNoSubject) {
    KXM_LOG(0, 10118825,
            "Local Publisher failed to construct scoped pointer from subject handle. Dropping "
            "data!");
    result = 3;
  } else if (result == 3) {
    KXM_TRACE_LIMITED(15, 0, 10118805,
                      "Local Publisher::ResolveSubscribers push failed. Dropping data!");
  } else if (result != 0 && result != -1) {
    KXM_LOG(0, 10118806,
            "Local Publisher::ResolveSubscribers push unexpected failure %d. Dropping data!",
            result);
  }
  message.Release();  // nothing left when the last destination took it
  return result;
}

int cLocalPublisher::GetSubscriberCount() {
  const kx_smq_ns::MMSharedPoolPtr& pool = m_pool ? m_pool->Pool() : NoPool();
  RecordPtr subject;
  // The empty test comes first, so without a pool nothing is read: the subject reference is only
  // filled by a takeover, which needs m_pool. The 1 returned here means not known yet and cannot
  // be told from one real destination; ResolvedListenerCount keeps the two apart.
  if (SubjectRef().Empty() ||
      !SharedObjectRef::Read(pool, SubjectRef(), subject, kx_smq_ns::kSubjectRecordKey))
    return 1;
  RecordPtr list;
  if (!SharedObjectRef::Read(pool, SharedHandleRef(subject.Payload() + kSubjectList), list,
                             kx_smq_ns::kDestinationListKey))
    return 0;
  return Count(list.Payload(), kxm::message::sSubjectDestinations::kListCount)
      .load(std::memory_order_acquire);
}

int cLocalPublisher::ResolvedListenerCount() {
  if (!m_pool) return -1;
  const kx_smq_ns::MMSharedPoolPtr& pool = m_pool->Pool();
  RecordPtr subject, resolver;
  // Looks at the publisher's own subject first and then through the resolver, without claiming
  // anything, so asking does not change the state of the resolution. A takeover by another thread
  // between the two looks can give -1 for that one call.
  if (!SubjectRef().Empty()) {
    if (!SharedObjectRef::Read(pool, SubjectRef(), subject, kx_smq_ns::kSubjectRecordKey))
      return -1;
  } else if (!SharedObjectRef::Read(pool, ResolverRef(), resolver, kResolverKey) ||
             !SharedObjectRef::Read(pool, SharedHandleRef(resolver.Payload() + kResolverSubject),
                                    subject, kx_smq_ns::kSubjectRecordKey)) {
    return -1;
  }
  RecordPtr list;
  if (!SharedObjectRef::Read(pool, SharedHandleRef(subject.Payload() + kSubjectList), list,
                             kx_smq_ns::kDestinationListKey))
    return 0;  // no list: nobody has listened since the subject was made
  return Count(list.Payload(), kxm::message::sSubjectDestinations::kListCount)
      .load(std::memory_order_acquire);
}

}  // namespace kxm::subscription
