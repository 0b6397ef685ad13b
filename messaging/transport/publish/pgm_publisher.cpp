// The multicast path of a client publisher: stream resolution, forwarding through the daemon's
// PGM publisher manager, the switch to direct sending, and direct sending.
#include "messaging/transport/publish/pgm_publisher.h"

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/timing_collector.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/publish/pgm_sender_collection.h"
#include "messaging/transport/publish/pgm_stream_tails.h"
#include "messaging/transport/sys/high_res_timer.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::pgm {

namespace {

using kx_smq_ns::RecordPtr;
using kx_smq_ns::RequestTypeKey;
using kx_smq_ns::SharedCounter;
using kx_smq_ns::SharedHandle;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::SharedI32;
using kx_smq_ns::SharedObjectRef;
using kx_smq_ns::SharedU32;
using kx_smq_ns::SharedU8;
using kx_smq_ns::sIPCMessagePtr;
using kx_smq_ns::SMQResult;
using kxm::message::MessageHeader;
namespace request = kx_smq_ns::request;
using namespace pgmrec;

// Carries a publisher's messages to multicast in two phases. ResolvePGMStream sends a request to
// the PGM publisher manager; until the stream is resolved, messages are forwarded through that
// manager and counted as unresolved in a shared resolver record. Once that count is 0 and the
// stream is resolved, SwitchToDirect copies the stream's addresses, and messages then go out
// through the publisher's own sender, on the calling thread or the offload thread. Both phases
// draw sequence numbers from one shared stream state record, so the numbering carries on across
// the switch.
constexpr int kRecordWaitMs = 1000;
constexpr uint64_t kDestructionWaitMs = 1000;
constexpr uint64_t kResolverKey = RequestTypeKey(request::kPgmResolver, 48);
constexpr uint64_t kStateKey = RequestTypeKey(request::kPgmStreamState, 24);

static_assert(sizeof(PGMStreamIdentity) == 10, "the resolver holds the identity as 10 bytes");

uint32_t Get32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void Put32Network(uint8_t* at, uint32_t hostValue) { Put32(at, htonl(hostValue)); }

void Stamp(MessageHeader header, uint32_t tag) {
  if (kxm::util::MessageTimestampingOn() && header &&
      header.Get(kxm::message::msghdr::kTimingOffset) != 0)
    (void)header.Timing().AddTimestamp(tag);
}

// A further counted reference to the record a held use names, stored in an empty place. Unlike
// copying the publisher's own reference, it cannot fail because another thread dropped that.
bool ShareRecord(const RecordPtr& record, kx_smq_ns::MMSharedPool& pool,
                 SharedHandleRef destination) {
  // A temporary handle on the stack, built from the slot and buffer of the use the caller holds.
  // AddRef counts from this one, so the publisher's own handle is not read at all.
  alignas(8) uint8_t place[8];
  SharedCounter::Store(place, SharedHandle{0, record.SlotOffset(), record.BufferHandle()});
  return SharedObjectRef::AddRef(SharedHandleRef(place), pool, destination);
}

// A message whose reply subject is an inbox address of 0: nobody could answer it.
bool ZeroReplyInbox(MessageHeader header) {
  const uint32_t frame = header.FrameOffset();
  if (frame == 0 || frame + kxm::message::kFrameHeaderSize > header.Capacity()) return false;
  const uint8_t flags = *header.At(frame + kxm::message::frame::kFlagsByte);
  // Only kReply without kNamedReply goes on to the address test. A message without a reply, or
  // with a named one, is not a zero inbox.
  if ((flags & (kxm::message::frame::kReply | kxm::message::frame::kNamedReply)) !=
      kxm::message::frame::kReply)
    return false;
  kxm::message::cSubject reply;
  return kxm::message::ReadFrameReplySubject(header, reply) && reply.AddressWord() == 0;
}

// kFull comes only from a call that does not block. kRefused stands for any other queue error,
// whose code is left in `result` for the caller's log line.
enum class PushOutcome { kPushed, kFull, kNoDaemon, kRefused };

// Pushes while the daemon is connected; a full queue is retried every millisecond when the
// caller blocks. `before` runs before every push.
template <class Push, class Before>
PushOutcome PushWhileConnected(Push&& push, Before&& before, bool blocking, SMQResult& result) {
  for (;;) {
    // Tested again on each round, so a caller blocked on a full queue gives up when the daemon
    // disconnects instead of retrying forever.
    if (!IsDaemonConnected()) return PushOutcome::kNoDaemon;
    before();
    result = push();
    if (result == kx_smq_ns::SMQ_OK) return PushOutcome::kPushed;
    if (result != kx_smq_ns::SMQ_QUEUE_FULL) return PushOutcome::kRefused;
    if (!blocking) return PushOutcome::kFull;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

cPGMPublisher::cPGMPublisher(int32_t channel, bool unrecoverable, bool managerOnly)
    : m_pool(kxm::ipc::cPoolManager::Instance()->GetPool()),
      m_unrecoverable(unrecoverable),
      m_stats(0),
      m_channel(channel),
      m_managerOnly(managerOnly) {
  SharedCounter::Store(m_resolverRef, SharedHandle{});
  SharedCounter::Store(m_streamStateRef, SharedHandle{});
}

cPGMPublisher::~cPGMPublisher() {
  // An offload thread may still be sending this publisher's messages.
  kxm::sys::HighResTimer timer(1000);
  timer.Restart();
  while (InFlight() > 0 && timer.Elapsed() < kDestructionWaitMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Forward records edges under this publisher's address unless it is manager-only, so they have
  // to be forgotten before the address becomes invalid.
  if (!m_managerOnly) ForgetPublisher(this);
  m_streamQueue = kx_smq_ns::QueueWriter();
  if (m_pool && m_pool->Pool()) SharedObjectRef::ClaimAndRelease(*m_pool->Pool(), StreamStateRef());
  ReleaseResolver();
  m_offload.store(nullptr, std::memory_order_release);
}

bool cPGMPublisher::TakeRecord(uint32_t type, sIPCMessagePtr& out) {
  kx_smq_ns::RequestAllocator* allocator = m_pool ? m_pool->Allocator(type) : nullptr;
  return allocator && allocator->TakeOrCarve(out, kRecordWaitMs);
}

// Goes back to the allocator of its type when there is one; otherwise only the reference is
// released. The type passed must be the one the record was taken with.
void cPGMPublisher::FreeRecord(uint32_t type, sIPCMessagePtr& record) {
  if (kx_smq_ns::RequestAllocator* allocator = m_pool ? m_pool->Allocator(type) : nullptr)
    allocator->Recycle(record);
  else
    kx_smq_ns::ReleaseRequest(record);
}

void cPGMPublisher::ReleaseResolver() {
  if (ResolverRef().Empty() || !m_pool || !m_pool->Pool()) return;
  SharedObjectRef::ClaimAndRelease(*m_pool->Pool(), ResolverRef());
}

// Answers from the resolver's unresolved count whether anything forwarded is still pending, and
// tells through `known` whether the stream was filled in. A count of 3 gives false; a count of 0
// before resolution gives true with `known` false; a count of 0 after it gives true with `known`
// true and the three outputs set.
bool cPGMPublisher::ForwardsTakenOver(PGMStreamIdentity& identity, kxm::net::Address& group,
                                      kxm::net::Address& iface, bool& known) {
  known = false;
  RecordPtr record;
  if (!IsDirect() && m_pool &&
      SharedObjectRef::Read(m_pool->Pool(), ResolverRef(), record, kResolverKey)) {
    const uint8_t* r = record.Payload();
    if (SharedI32(const_cast<uint8_t*>(r) + kResolverUnresolved).Acquire() != 0) return false;
    if (SharedU8(const_cast<uint8_t*>(r) + kResolverResolved).Acquire() == 0) return true;
    std::memcpy(&identity, r + kResolverIdentity, sizeof identity);
    group = kxm::net::Address(Get32(r + kResolverGroup), 0);
    iface = kxm::net::Address(Get32(r + kResolverInterface), 0);
    known = true;
    return true;
  }
  // Direct (it turned so only once nothing forwarded was pending), or without a resolver.
  if (IsDirect()) {
    // The first test may have come just before another thread's switch, which empties the handle
    // and makes the read fail. The flag is set before the handle is emptied, so the second test
    // catches that.
    identity = m_identity;
    group = m_destination;
    iface = m_interface;
    known = true;
  }
  return true;
}

void cPGMPublisher::LockSwitch() {
  uint32_t expected = 0;
  while (!m_switchLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // A failed exchange stores the value it found in `expected`. Without the reset the next round
    // would compare against 1 and succeed while another thread holds the lock.
    expected = 0;
    sched_yield();
  }
}

void cPGMPublisher::UnlockSwitch() { m_switchLock.store(0, std::memory_order_release); }

// Ties three records together: the request refers to the resolver, the resolver holds a use of the
// stream state, and the publisher keeps its own reference to both. Each failure exit gives back
// what is held at that point: a record still in a local goes through FreeRecord, one already moved
// into a publisher handle is released through that handle. A step added here needs the same care
// in every later exit.
bool cPGMPublisher::ResolvePGMStream(const kxm::message::cSubject& subject) {
  if (HasResolver()) {
    ReleaseResolver();
    return false;
  }
  sIPCMessagePtr resolver;
  if (!TakeRecord(request::kPgmResolver, resolver)) {
    KXM_LOG(0, 10118155, "Unable to retrieve a free PGMResolverPtr to resolve the PGM stream!");
    return false;
  }
  uint8_t* r = kx_smq_ns::RecordPayload(resolver);
  SharedU8(r + kResolverUnrecoverable).Release(m_unrecoverable ? 1 : 0);

  sIPCMessagePtr state;
  if (!TakeRecord(request::kPgmStreamState, state)) {
    KXM_LOG(0, 10118156, "Could not find a free PGM Stream State Ptr");
    FreeRecord(request::kPgmResolver, resolver);
    return false;
  }
  uint8_t* s = kx_smq_ns::RecordPayload(state);
  Put32(s + kStateProcess, static_cast<uint32_t>(getpid()));
  Put32(s + kStateOne, 1);

  // The resolver receives a duplicate, so `state` itself remains here to become the publisher's
  // own reference further down.
  sIPCMessagePtr stateUse;
  if (!state.Duplicate(stateUse) || !SharedHandleRef(r + kResolverState).Transfer(stateUse)) {
    KXM_LOG(0, 10118157, "Could not duplicate stream state handle");
    if (stateUse.IsValid()) kx_smq_ns::ReleaseRequest(stateUse);
    FreeRecord(request::kPgmStreamState, state);
    FreeRecord(request::kPgmResolver, resolver);
    return false;
  }
  sIPCMessagePtr resolve;
  if (!TakeRecord(request::kPgmResolveRequest, resolve)) {
    KXM_LOG(0, 10118158, "Unable to retrieve a free resolve request to resolve PGM stream!");
    FreeRecord(request::kPgmStreamState, state);
    FreeRecord(request::kPgmResolver, resolver);
    return false;
  }
  // This comes before the request is filled, because the request's reference is taken from the
  // publisher's handle. From here on, failures must use ReleaseResolver instead of freeing the
  // local.
  if (!ResolverRef().Transfer(resolver)) {
    KXM_LOG(0, 10118159, "PGM Publisher unable to transfer PGM Resolver to handle!");
    FreeRecord(request::kPgmResolveRequest, resolve);
    FreeRecord(request::kPgmStreamState, state);
    FreeRecord(request::kPgmResolver, resolver);
    return false;
  }
  uint8_t* q = kx_smq_ns::RecordPayload(resolve);
  kx_smq_ns::MMSharedPool& pool = *m_pool->Pool();
  if (!SharedObjectRef::AddRef(ResolverRef(), pool, SharedHandleRef(q + kResolveResolver))) {
    KXM_LOG(0, 10118160, "PGM Publisher unable to duplicate resolver handle!");
    FreeRecord(request::kPgmResolveRequest, resolve);
    FreeRecord(request::kPgmStreamState, state);
    ReleaseResolver();
    return false;
  }
  std::memcpy(q + kResolveSubject, &subject, sizeof subject);
  // Keeps the low seven bits only: an option of 0x85 is stored as 0x05.
  q[kResolveOption] = subject.Option() & 0x7f;
  if (!StreamStateRef().Transfer(state)) {
    KXM_LOG(0, 10118161, "PGM Publisher unable to save outbound stream state handle!");
    FreeRecord(request::kPgmResolveRequest, resolve);
    ReleaseResolver();
    FreeRecord(request::kPgmStreamState, state);
    return false;
  }
  // The push is the last step, since the receiver may read the request as soon as it is queued. By
  // then the request is complete and the publisher holds both of its handles.
  if (cPGMPublisherManager::Instance()->Push(resolve) == kx_smq_ns::SMQ_OK) return true;
  FreeRecord(request::kPgmResolveRequest, resolve);
  ReleaseResolver();
  SharedObjectRef::ClaimAndRelease(pool, StreamStateRef());
  KXM_LOG(0, 10118162, "Error while sending PGM Stream Resolve Request to PGM manager");
  return false;
}

int cPGMPublisher::Publish(sIPCMessagePtr& message, int noOffload, int blocking) {
  if (!IsDirect() || m_managerOnly)
    return SendViaPGMManager(message, noOffload != 0, blocking != 0);
  return DispatchSend(message, noOffload != 0, blocking != 0);
}

int cPGMPublisher::DispatchSend(sIPCMessagePtr& message, bool noOffload, bool blocking) {
  cOffloadedPGMSender* offload = noOffload ? nullptr : OffloadSender();
  BeforeHandOver(offload ? PGMRoute::kOffload : PGMRoute::kCaller, &m_identity);
  // Counted before the hand-over, because the offload thread may finish the send before the call
  // below returns. Send gives the count back on each of its ways out, and so does a hand-over that
  // fails; an additional LeaveSend here would count the send out twice.
  EnterSend();
  if (offload) return offload->SendDataToOffloadThread(message, this, blocking);
  return Send(message, blocking);
}

int cPGMPublisher::SendViaPGMManager(sIPCMessagePtr& message, bool noOffload, bool blocking) {
  if (IsDirect()) return DispatchSend(message, noOffload, blocking);
  RecordPtr record;
  if (!m_pool || !SharedObjectRef::Read(m_pool->Pool(), ResolverRef(), record, kResolverKey)) {
    // Another thread may have switched to direct after the first test, leaving the handle empty
    // although the stream is in order. SwitchToDirect sets the flag before it releases the handle,
    // so testing again tells this case from a resolver that is really missing.
    if (IsDirect()) return DispatchSend(message, noOffload, blocking);
    KXM_LOG(0, 10118165,
            "PGMPublisher Failed to construct scoped pointer from pgm resolver handle. Dropping "
            "data!");
    message.Release();
    return kSendFailed;
  }
  uint8_t* resolver = record.Payload();
  SharedI32 unresolved(resolver + kResolverUnresolved);
  if (unresolved.Acquire() > kMaxUnresolved) {
    KXM_TRACE_LIMITED(15, 2, 10118166,
                      "PGM Publisher hit maximum unresolved queue count. Blocking send for %d "
                      "microseconds waiting for resolve.",
                      static_cast<int>(kMaxBlockMicroseconds));
    // The argument is the number of units per second: 1000000 makes Elapsed count microseconds, to
    // match the limit, where the destructor's 1000 gives milliseconds.
    kxm::sys::HighResTimer timer(1000000);
    timer.Restart();
    // Once over the limit, the wait is for a count of 0 and not merely for dropping below the
    // limit, since 0 is what the switch further down requires. If the time runs out first, the
    // message is still forwarded.
    while (unresolved.Acquire() != 0 && timer.Elapsed() < kMaxBlockMicroseconds)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (SharedU8(resolver + kResolverFailed).Acquire() != 0) {
    KXM_LOG(0, 10118167, "cPGMPublisher::SendViaPGMManager: PGM resolution failed!");
    message.Release();
    return kSendFailed;
  }

  // Testing the count, switching and adding this message form one step under the lock, so a direct
  // send cannot overtake a message still waiting to be forwarded. With a count of 0 and a resolved
  // stream this thread switches and sends directly; with a count of 1 it forwards, and the count
  // becomes 2.
  LockSwitch();
  if (!IsDirect() && !m_managerOnly && unresolved.Acquire() == 0 &&
      SharedU8(resolver + kResolverResolved).Acquire() != 0)
    SwitchToDirect(resolver);
  // True for a switch just made here and also for one another thread made while this one waited
  // for the lock.
  if (IsDirect()) {
    UnlockSwitch();
    record.Release();
    return DispatchSend(message, noOffload, blocking);
  }
  // Counted before the lock goes, so no other thread switches while this message is pending.
  unresolved.Add(1);
  UnlockSwitch();
  return Forward(message, resolver, record, blocking);
}

// Runs with the switch lock held and no forwarded message pending. `resolver` points into a record
// the caller holds, so it stays readable even after the publisher's own reference is released at
// the end.
void cPGMPublisher::SwitchToDirect(const uint8_t* resolver) {
  kx_smq_ns::QueueKey key;
  key.m_handle = Get32(resolver + kResolverQueue);
  // An unrecoverable stream has no store queue; a recoverable one whose queue cannot be found
  // fails each store push with its own line.
  (void)m_streamQueue.Open(m_pool->Pool(), key);
  // Identity and addresses are copied because the resolver is given up below. The interface must
  // be set before BindSender, which looks up the sender by it.
  std::memcpy(&m_identity, resolver + kResolverIdentity, sizeof m_identity);
  m_destination = kxm::net::Address(Get32(resolver + kResolverGroup), 0);
  m_interface = kxm::net::Address(Get32(resolver + kResolverInterface), 0);
  (void)BindSender(Channel(), true);
  (void)m_stats.Attach(m_identity.m_destinationPort);
  // Set only after the queue, identity, addresses and sender are in place, because other threads
  // start using them once they see the flag. It must also precede ReleaseResolver, since a reader
  // that finds the handle empty tests the flag next.
  m_direct.store(true, std::memory_order_release);
  ReleaseResolver();
}

// The caller has already added this message to the unresolved count and holds the resolver record
// for the whole call, which keeps the counter valid for `fail`. The message reference is consumed
// on every result.
int cPGMPublisher::Forward(sIPCMessagePtr& message, uint8_t* resolver,
                           const RecordPtr& resolverRecord, bool blocking) {
  SharedI32 unresolved(resolver + kResolverUnresolved);
  sIPCMessagePtr request;
  // Every failure takes the message out of the unresolved count again.
  auto fail = [&](int result) {
    if (request.IsValid()) FreeRecord(request::kPgmForward, request);
    unresolved.Sub(1);
    message.Release();
    return result;
  };
  kx_smq_ns::MMSharedPool& pool = *m_pool->Pool();
  // The request carries the message as a handle into the publisher's pool, so a message from
  // another pool cannot be passed on this way.
  if (!(message.Pool() == m_pool->Pool())) {
    KXM_LOG(0, 10118168, "cPGMPublisher::SendViaPGMManager: DataMessage has different pool.");
    return fail(kSendFailed);
  }
  if (!TakeRecord(request::kPgmForward, request)) {
    KXM_LOG(0, 10118169,
            "cPGMPublisher::SendViaPGMManager: Unable to retrieve a free forward request to "
            "resolve PGM stream!");
    return fail(kSendFailed);
  }
  {
    RecordPtr state;
    if (!SharedObjectRef::Read(m_pool->Pool(), StreamStateRef(), state, kStateKey)) {
      KXM_LOG(0, 10118170,
              "cPGMPublisher::SendViaPGMManager: shared state pointer is invalid. Dropping data!");
      return fail(kSendFailed);
    }
    // The daemon completes the headers (identity, length, checksum) and sends the packets.
    SharedU32 next(state.Payload() + kStateNextSequence);
    SharedU32 trail(state.Payload() + kStateTrail);
    uint32_t lead = 0, leadTrail = 0;
    bool numbered = false;
    kxm::message::cStreamingDataBufferReader walker(message);
    for (MessageHeader block = walker.Current(); block; block = walker.NextBlockChecked()) {
      uint8_t* area = PGMArea(block);
      // Skipped before a number is drawn, so a block without a PGM area leaves no gap in the
      // sequence.
      if (!area) continue;
      const uint32_t sequence = next.Add(1);
      area[odata::kType] = kPgmTypeOData;
      Put32Network(area + odata::kSequence, sequence);
      // Packet 500 of an unrecoverable stream carries the trail 501, an edge already past the
      // packet itself, so it is not offered for repair. A recoverable stream carries the shared
      // trailing edge instead.
      leadTrail = m_unrecoverable ? sequence + 1 : trail.Acquire();
      Put32Network(area + odata::kTrail, leadTrail);
      lead = sequence;
      numbered = true;
    }
    // Where this process may also send by itself, what it sent so goes out first, and what
    // follows this message finds it to announce once the daemon has sent it.
    if (!m_managerOnly && numbered) {
      BeforeHandOver(PGMRoute::kDaemon, nullptr);
      RecordForwarded(this, lead, leadTrail);
    }
  }
  // Taken before the message moves into the request, because the timestamp set ahead of each push
  // still needs the header.
  const MessageHeader header = MessageHeader::Of(message);
  uint8_t* payload = kx_smq_ns::RecordPayload(request);
  if (!SharedHandleRef(payload + kForwardMessage).Transfer(message) ||
      !ShareRecord(resolverRecord, pool, SharedHandleRef(payload + kForwardResolver))) {
    KXM_LOG(0, 10118171, "Error while constructing PGM forward request to publisher manager");
    return fail(kSendFailed);
  }
  SMQResult pushed = kx_smq_ns::SMQ_OK;
  switch (PushWhileConnected([&] { return cPGMPublisherManager::Instance()->Push(request); },
                             [&] { Stamp(header, kxm::util::timing_tag::kMulticastSend); },
                             blocking, pushed)) {
    // The queue now owns the request and the message in it. The unresolved count stays raised on
    // this path, which holds back the switch to direct sending until the message has been dealt
    // with.
    case PushOutcome::kPushed:
      return kSendDone;
    case PushOutcome::kFull:
      return fail(kSendQueueFull);
    case PushOutcome::kNoDaemon:
      return fail(kSendFailed);
    case PushOutcome::kRefused:
      break;
  }
  KXM_LOG(2, 10118172, "cPGMPublisher::SendViaPGMManager: SMQ err %d", static_cast<int>(pushed));
  return fail(kSendFailed);
}

bool cPGMPublisher::BindSender(int32_t channel, bool bindNow) {
  // Refused while a send is in flight, so the sender is not exchanged in the middle of a message.
  if (InFlight() != 0) return false;
  m_channel.store(channel, std::memory_order_release);
  // Before the switch only the channel is remembered, and false means that nothing was bound yet.
  // SwitchToDirect later binds with that channel by passing `bindNow`.
  if (!IsDirect() && !bindNow) return false;
  cOffloadedPGMSender* offload = nullptr;
  // A negative channel never uses the offload thread; its sender comes from the process's sender
  // manager.
  if (channel >= 0) {
    // Only the second offloaded sender: its shaping follows the configuration.
    cPGMPublisherManager* manager = cPGMPublisherManager::Instance();
    if (manager && manager->SenderCount() == 2) offload = manager->GetOffloadedSender(1);
  }
  std::shared_ptr<cPGMSender> sender;
  if (offload) {
    sender = offload->GetSender(m_interface);
  } else if (cPGMSenderManager* senders = cPGMSenderManager::Instance()) {
    sender = senders->GetSender(m_interface);
  }
  m_offload.store(offload, std::memory_order_release);
  // The sender may be null here, for instance without a sender manager. Send tests for that and
  // drops the message with a log line.
  m_sender.store(std::move(sender), std::memory_order_release);
  return true;
}

// Expects that EnterSend has been called for this message. Every way out releases the message or
// passes it on, and gives the in-flight count back exactly once.
int cPGMPublisher::Send(sIPCMessagePtr& message, bool blocking) {
  MessageHeader header = MessageHeader::Of(message);
  if (!header) {
    message.Release();
    LeaveSend();
    return kSendFailed;
  }
  if (ZeroReplyInbox(header)) {
    kxm::message::cSubject subject;
    char text[256] = "";
    if (kxm::message::ReadFrameSubject(header, subject)) subject.AsString(text, sizeof text);
    KXM_LOG_LIMITED_BURST(60, 1, 0, 10118310,
                          "Trying to send PGM message containing inbox reply IP of zero, dropping "
                          "message with subject: %s",
                          text);
    message.Release();
    LeaveSend();
    return kSendFailed;
  }
  if (!IsDirect()) {
    // The count goes back first, because the forwarding path may switch to direct, and BindSender
    // refuses while anything is in flight. If it does switch, DispatchSend counts the send anew.
    LeaveSend();
    return SendViaPGMManager(message, true, blocking);
  }
  const std::shared_ptr<cPGMSender> sender = Sender();
  if (!sender) {
    KXM_LOG_LIMITED_BURST(60, 10, 2, 10118305, "Failed to send PGM data, PGM sender is invalid.");
    message.Release();
    LeaveSend();
    return kSendFailed;
  }
  header.Set(kxm::message::msghdr::kInterface, sender->Interface().HostAddress());
  header.Set(kxm::message::msghdr::kGroup, m_destination.HostAddress());
  return m_unrecoverable ? SendUnRecoverable(message) : SendRecoverable(message, blocking);
}

int cPGMPublisher::SendBlocks(sIPCMessagePtr& message, uint8_t* state, bool recoverable) {
  const PGMClientSettings settings = GetPGMClientSettings();
  const MessageHeader first = MessageHeader::Of(message);
  // With the default interval of 1 and size of 0, a message with data in three blocks gets two
  // waits of 1 microsecond, one before each block after the first. A message exactly as long as
  // the size limit is not smoothed.
  const bool smooth = settings.m_smoothIntvl != 0 && first.DataLength() > settings.m_smoothSize;
  (void)kxm::message::StampForMulticast(first);
  const std::shared_ptr<cPGMSender> sender = Sender();
  auto* statistics = m_stats.OwnBlock();
  SharedU32 next(state + kStateNextSequence);
  SharedU32 trail(state + kStateTrail);
  int result = kSendDone;
  bool firstBlock = true;
  uint32_t lead = 0, leadTrail = 0;
  AnnounceBeforeSend(m_identity);
  kxm::message::cStreamingDataBufferReader walker(message);
  for (MessageHeader block = walker.Current(); block; block = walker.NextBlockChecked()) {
    if (!firstBlock && smooth) {
      cPacketBatch::FlushCurrent();  // the blocks go apart, as smoothing asks
      kxm::sys::PreciseWaitMicroseconds(settings.m_smoothIntvl);
    }
    firstBlock = false;
    // The number is used up even if the header or the send then fails, so receivers see a gap
    // where that block belongs.
    const uint32_t sequence = next.Add(1);
    lead = sequence;
    leadTrail = trail.Acquire();
    if (!WritePGMODataHeader(block, m_identity, sequence, leadTrail)) {
      if (recoverable)
        KXM_LOG(0, 10118266, "cPGMPublisher::SendRecoverable: WritePGMODataHeader failed");
      else
        KXM_LOG(0, 10118276, "cPGMPublisher::SendUnRecoverable: WritePGMODataHeader failed");
      // The loop goes on with the remaining blocks. `result` is not set back by a later success,
      // so one failed block marks the whole message as failed.
      result = kSendFailed;
      continue;
    }
    uint32_t length = PGMPacketLength(block);
    if (sender && sender->SendMessage(block, m_destination, length)) {
      (void)m_stats.Count(statistics, length);
      continue;
    }
    (void)m_stats.CountFailed(statistics, length);
    if (recoverable)
      KXM_LOG_LIMITED(15, 0, 10118267, "cPGMPublisher::SendRecoverable failed");
    else
      KXM_LOG_LIMITED(15, 0, 10118277, "cPGMPublisher::SendUnRecoverable failed");
    result = kSendFailed;
  }
  // A block that failed is a loss like any other: the edge names it too.
  if (!firstBlock) {
    RecordSent(m_identity, lead, leadTrail, m_destination, sender);
    // Sent on the publishing thread itself (no batch open): its edge is kept for the others.
    if (cPacketBatch::Current() == nullptr) KeepEdge(PGMRoute::kCaller);
  }
  return result;
}

int cPGMPublisher::SendUnRecoverable(sIPCMessagePtr& message) {
  int result = kSendFailed;
  {
    // The inner scope ends the use of the state record before the in-flight count is given back
    // below.
    RecordPtr state;
    if (!m_pool || !SharedObjectRef::Read(m_pool->Pool(), StreamStateRef(), state, kStateKey)) {
      KXM_LOG(0, 10118275,
              "cPGMPublisher::SendUnrecoverable: shared state pointer is invalid. Dropping data!");
    } else {
      result = SendBlocks(message, state.Payload(), false);
    }
  }
  message.Release();
  // This has to be the last access to the publisher: its destructor waits for the count to reach
  // 0, and the object may be gone right after. The result is returned from a local.
  LeaveSend();
  return result;
}

int cPGMPublisher::SendRecoverable(sIPCMessagePtr& message, bool blocking) {
  // The steps run in a lambda so that each early return still reaches the release and LeaveSend
  // below. The blocks are multicast first, then the same message goes to the store queue. The
  // result tells how storing went: a block that failed on the network still ends in kSendDone when
  // the push succeeds.
  const int result = [&]() -> int {
    {
      RecordPtr state;
      if (!m_pool || !SharedObjectRef::Read(m_pool->Pool(), StreamStateRef(), state, kStateKey)) {
        KXM_LOG(0, 10118265,
                "cPGMPublisher::SendRecoverable: shared state pointer is invalid. Dropping data!");
        return kSendFailed;
      }
      // A block that failed is counted and logged; the daemon can still repair it from the store.
      (void)SendBlocks(message, state.Payload(), true);
    }
    if (!(message.Pool() == m_pool->Pool())) {
      KXM_LOG_LIMITED(
          15, 0, 10118268,
          "cPGMPublisher::SendRecoverable: DataMessage pool mismatch with PGMPublisher");
      return kSendFailed;
    }
    sIPCMessagePtr store;
    if (!TakeRecord(request::kOutboundStore, store)) {
      KXM_LOG(0, 10118269,
              "cPGMPublisher::SendRecoverable: Unable to retrieve a free "
              "tPGMOutboundStreamStoreReqPtr. Will not send to DLR!");
      return kSendFailed;
    }
    uint8_t* payload = kx_smq_ns::RecordPayload(store);
    // The request takes over the message and adds its own reference to the stream state, so both
    // outlive this call while the request waits in the queue.
    if (!SharedHandleRef(payload + kStoreMessage).Transfer(message) ||
        !SharedObjectRef::AddRef(StreamStateRef(), *m_pool->Pool(),
                                 SharedHandleRef(payload + kStoreState))) {
      FreeRecord(request::kOutboundStore, store);  // with whatever was attached
      KXM_LOG_LIMITED(15, 0, 10118270,
                      "cPGMPublisher::SendRecoverable: invalid hData or hPGMOutboundStreamState ");
      return kSendFailed;
    }
    SMQResult pushed = kx_smq_ns::SMQ_OK;
    switch (
        PushWhileConnected([&] { return m_streamQueue.Push(store); }, [] {}, blocking, pushed)) {
      case PushOutcome::kPushed:
        return kSendDone;
      // The packets are already on the network at this point, so kSendQueueFull speaks of the
      // store queue alone.
      case PushOutcome::kFull:
        FreeRecord(request::kOutboundStore, store);
        return kSendQueueFull;
      case PushOutcome::kNoDaemon:
        FreeRecord(request::kOutboundStore, store);
        KXM_LOG_LIMITED(15, 0, 10118271, "cPGMPublisher::SendRecoverable: Failed Daemon missing");
        return kSendFailed;
      case PushOutcome::kRefused:
        break;
    }
    FreeRecord(request::kOutboundStore, store);
    KXM_LOG_LIMITED(15, 0, 10118273, "cPGMPublisher::SendRecoverable: SMQ err %d",
                    static_cast<int>(pushed));
    return kSendFailed;
  }();
  message.Release();
  LeaveSend();
  return result;
}

}  // namespace kxm::pgm
