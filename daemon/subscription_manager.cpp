// Listen, stop, resolve and forward requests; the per-subject destination chains they maintain.
#include "daemon/subscription_manager.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "core/log/logger.h"
#include "daemon/subject_match.h"
#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/process_token_table.h"
#include "messaging/transport/pool/record_words.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/publish/subject_destinations.h"

namespace kxmd {

using kx_smq_ns::RecordPtr;
using kx_smq_ns::RequestTypeKey;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::SharedObjectRef;
using kxm::message::sSubjectDestinations;
namespace request = kx_smq_ns::request;

namespace {

// Each size is used twice: in the type key a record must carry, and in the bounds check on its
// slot. It has to cover the furthest field read, as in a stop request, where the process id at 196
// ends at 200, inside 208.
constexpr uint32_t kStartListenSize = 216, kStopListenSize = 208, kResolveSize = 192,
                   kForwardSize = 16;
constexpr uint64_t kStartListenKey = RequestTypeKey(request::kStartListen, kStartListenSize);
constexpr uint64_t kStopListenKey = RequestTypeKey(request::kStopListen, kStopListenSize);
constexpr uint64_t kResolveKey = RequestTypeKey(request::kResolveRequest, kResolveSize);
constexpr uint64_t kForwardKey = RequestTypeKey(request::kForwardRequest, kForwardSize);
// These two sizes cover the last field the manager touches: the resolver's subject handle at 8
// takes 8 bytes and ends at 16, and the destination's dropped-data word at 20 ends at 24.
constexpr uint64_t kResolverKey = RequestTypeKey(request::kPublisherResolver, 16);
constexpr uint64_t kListenerDestinationKey = RequestTypeKey(request::kListenerDestination, 24);

// Counts shared with other processes change atomically.
int32_t AddShared(uint8_t* p, uint32_t offset, int32_t delta) {
  // fetch_add yields the value from before the change, so delta is added once more to return the
  // new count: 3 with a delta of -1 returns 2.
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(p + offset))
             .fetch_add(delta, std::memory_order_acq_rel) +
         delta;
}

int32_t LoadShared(uint8_t* p, uint32_t offset) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(p + offset))
      .load(std::memory_order_acquire);
}

kx_log::Logger& Log() { return kx_log::GetMainLog(); }

std::string Printable(const cSubject& subject) {
  char text[256];
  return subject.AsString(text, sizeof text);
}

// The arguments are not interchangeable: the first is the listener's subject, the only one whose
// wildcards count. Service and kind must agree before anything else is compared, so a named
// pattern never reaches an inbox.
bool Matches(const cSubject& pattern, const cSubject& subject) {
  if (pattern.Service() != subject.Service() || pattern.GetKind() != subject.GetKind())
    return false;
  switch (pattern.GetKind()) {
    case cSubject::kInboxAddress:
      return pattern.AddressWord() == subject.AddressWord() &&
             pattern.InboxIdWord() == subject.InboxIdWord();
    case cSubject::kNamed:
      return SubjectMatches(pattern.Name(), subject.Name());
    case cSubject::kNamedInbox:
      // Inbox names are compared literally, so a "*" in one matches only another "*".
      return std::strncmp(pattern.Name(), subject.Name(), cSubject::kNameSize) == 0;
    default:
      return false;
  }
}

}  // namespace

// One registered listen request. Queue and token are copied out of the destination record once, so
// that later chains are built from the same values without reading the client's record again.
struct SubscriptionManager::Listener {
  uint64_t m_id = 0;
  cSubject m_subject;
  pid_t m_pid = 0;
  RecordPtr m_destination;  // the manager's use of the listener destination record
  uint32_t m_queue = 0, m_tokenLow = 0, m_tokenHigh = 0;
};

// One published subject and its chain. The raw pointers below lead into pool memory and stay good
// only while m_record is held, since the record holds the list, the list the first block, and each
// block the next one.
struct SubscriptionManager::Subject {
  cSubject m_subject;
  sIPCMessagePtr m_record;  // the manager's use of the subject record
  // Buffer and slot offset identify the subject record; FindSubjectByRecord compares them with the
  // handle found in a resolver.
  uint32_t m_buffer = kx_smq_ns::kNoHandle;
  uint16_t m_offset = 0;
  uint8_t* m_list = nullptr;
  std::vector<uint8_t*> m_blocks;
  // Lets RemoveDestination empty the right place without walking the blocks, and lets
  // AddDestination see that a listener is already in the chain.
  std::map<uint64_t, uint8_t*> m_places;  // listener id -> its destination's place
};

// Equal keys mean the same chain. Service 7, kind number 2 and the name news.fx give
// "7|2|news.fx"; an inbox address puts its two words there instead, joined by a colon.
std::string SubjectKey(const cSubject& subject) {
  std::string key =
      std::to_string(subject.Service()) + "|" + std::to_string(subject.GetKind()) + "|";
  if (subject.GetKind() == cSubject::kInboxAddress) {
    key += std::to_string(subject.AddressWord()) + ":" + std::to_string(subject.InboxIdWord());
  } else {
    // strnlen keeps the read inside the name field even if no terminator is found there.
    key.append(subject.Name(), strnlen(subject.Name(), cSubject::kNameSize));
  }
  return key;
}

// The bytes are copied before they are checked, so that what was checked is what gets used, even
// if another process writes to the pool memory meanwhile.
bool ReadCheckedSubject(const uint8_t* bytes, cSubject& out) {
  std::memcpy(static_cast<void*>(&out), bytes, sizeof out);
  // The text field is not taken from the sender; it starts out empty in the copy.
  std::memset(out.m_text, 0, sizeof out.m_text);
  switch (out.GetKind()) {
    case cSubject::kInboxAddress:
      return true;
    case cSubject::kNamed:
    case cSubject::kNamedInbox:
      return std::memchr(out.m_name, 0, cSubject::kNameSize) != nullptr && out.m_name[0] != 0;
    default:
      return false;
  }
}

// The type key is compared first, then the slot's position; the payload pointer is only formed
// once both hold. Handle relies on the null result to try the next request type.
uint8_t* CheckedRecordPayload(const sIPCMessagePtr& entry, uint64_t typeKey, uint32_t recordSize) {
  if (!entry.IsValid() || kx_smq_ns::TypeKeyOf(entry) != typeKey) return nullptr;
  const uint32_t offset = kx_smq_ns::SlotOffsetOf(entry);
  // The sum is made in 64 bits so that a large offset cannot wrap round and appear to lie inside
  // the buffer.
  const uint64_t end = uint64_t{offset} + kx_smq_ns::kSlotBase + kx_smq_ns::kSlotPayload +
                       recordSize + 4;  // the buffer's sentinel word follows
  // Payload words are read and changed as aligned 32-bit values, so a slot that does not start on
  // a multiple of 4 is refused too.
  if (offset % 4 != 0 || end > entry.Pool()->Stride()) return nullptr;
  return kx_smq_ns::RecordPayload(entry);
}

SubscriptionManager::SubscriptionManager(const MMSharedPoolPtr& pool, uint32_t hostAddress)
    : m_pool(pool), m_hostAddress(hostAddress) {
  // The &= does not short-circuit: every allocator is opened even after one has failed. A failure
  // is logged and construction still completes.
  bool opened = m_subjectRecords.OpenLocal(m_pool);
  opened &= m_lists.OpenLocal(m_pool);
  opened &= m_blocks.OpenLocal(m_pool);
  opened &= m_destinations.OpenLocal(m_pool);
  opened &= m_notices.OpenLocal(m_pool);
  if (!opened) Log().Log(-1, 10400100, "Subscription manager cannot open its record allocators");
}

// The order matters: removing listeners edits the subjects' lists, so the subject records must
// still be held then, and the allocators close only after the records made from them have been
// released.
SubscriptionManager::~SubscriptionManager() {
  std::lock_guard<std::mutex> lock(m_lock);
  while (!m_listeners.empty()) RemoveListener(m_listeners.begin());
  for (auto& [key, subject] : m_subjects) kx_smq_ns::ReleaseRequest(subject->m_record);
  m_subjects.clear();
  m_subjectRecords.CloseLocal();
  m_lists.CloseLocal();
  m_blocks.CloseLocal();
  m_destinations.CloseLocal();
  m_notices.CloseLocal();
}

// A type that is not one of the three named here gets a destination record. The result may be
// invalid when the pool is exhausted, so callers test it before touching the payload.
sIPCMessagePtr SubscriptionManager::MakeRecord(uint32_t type) {
  kx_smq_ns::RequestAllocator* allocator = type == request::kSubjectRecord      ? &m_subjectRecords
                                           : type == request::kDestinationList  ? &m_lists
                                           : type == request::kDestinationBlock ? &m_blocks
                                                                                : &m_destinations;
  sIPCMessagePtr record;
  if (!allocator->TakeOrCarve(record, 1000))
    Log().Log(-1, 10400101, "Subscription manager out of pool buffers for record type 0x%x", type);
  return record;
}

// The lock is held for the whole request, so the handlers and the helpers they call neither take
// it themselves nor see a half-changed chain.
void SubscriptionManager::Handle(sIPCMessagePtr& entry) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Read up front because the log line for an unknown record needs it after all four checks have
  // failed.
  const uint64_t key = kx_smq_ns::TypeKeyOf(entry);
  uint8_t* payload = nullptr;
  if ((payload = CheckedRecordPayload(entry, kStartListenKey, kStartListenSize)) != nullptr) {
    StartListen(entry, payload);
  } else if ((payload = CheckedRecordPayload(entry, kStopListenKey, kStopListenSize)) != nullptr) {
    StopListen(entry, payload);
  } else if ((payload = CheckedRecordPayload(entry, kResolveKey, kResolveSize)) != nullptr) {
    Resolve(entry, payload);
  } else if ((payload = CheckedRecordPayload(entry, kForwardKey, kForwardSize)) != nullptr) {
    Forward(entry, payload);
  } else {
    Log().Log(0, 10400102, "Subscription manager dropped a record of type key 0x%016llx",
              static_cast<unsigned long long>(key));
  }
  kx_smq_ns::ReleaseRequest(entry);
}

void SubscriptionManager::StartListen(sIPCMessagePtr& entry, uint8_t* payload) {
  namespace lr = listen_request;
  // The status word arrives holding the kind of request and leaves holding the result, so the kind
  // must be saved before answer overwrites it.
  const uint32_t kind = kx_smq_ns::LoadWord(payload, lr::kStatus);
  const uint32_t responseQueue = kx_smq_ns::LoadWord(payload, lr::kResponseQueue);
  const pid_t pid = static_cast<pid_t>(kx_smq_ns::LoadWord(payload, lr::kPid));
  // The answer is the request record itself, pushed to the queue the client named. Requests of any
  // kind but kAnswer get none, whether they succeed or are refused.
  auto answer = [&](uint32_t status) {
    if (kind != lr::kAnswer) return;
    kx_smq_ns::StoreWord(payload, lr::kStatus, status);
    kx_smq_ns::QueueWriter writer;
    kx_smq_ns::QueueKey key;
    key.m_handle = responseQueue;
    if (!writer.Open(m_pool, key) || writer.Push(entry) != kx_smq_ns::SMQ_OK)
      Log().Log(0, 10400103, "Cannot answer the listen request of pid %d", static_cast<int>(pid));
  };
  auto listener = std::make_unique<Listener>();
  cSubject& subject = listener->m_subject;
  // The conditions run in order: the destination reference is followed only for a readable subject
  // and a positive process id, and its payload is read below only when that succeeded.
  const bool readable = ReadCheckedSubject(payload + lr::kSubject, subject) && pid > 0 &&
                        SharedObjectRef::Read(m_pool, SharedHandleRef(payload + lr::kDestination),
                                              listener->m_destination, kListenerDestinationKey);
  // The process id in the destination must equal the one in the request, since ReleaseProcess
  // later finds listeners by that id alone.
  if (!readable || static_cast<pid_t>(kx_smq_ns::LoadWord(listener->m_destination.Payload(),
                                                          listener_destination::kPid)) != pid) {
    Log().Log(0, 10400104, "Refused a malformed listen request (pid %d)", static_cast<int>(pid));
    answer(0);
    return;
  }
  // The request's use of the destination goes with the request; the manager keeps its own.
  SharedObjectRef::ClaimAndRelease(*m_pool, SharedHandleRef(payload + lr::kDestination));
  const uint8_t* destination = listener->m_destination.Payload();
  // Ids rise from 1 and are not reused when a listener goes, so an entry in a subject's m_places
  // cannot come to mean a later listener.
  listener->m_id = m_nextListener++;
  listener->m_pid = pid;
  listener->m_queue = kx_smq_ns::LoadWord(destination, listener_destination::kQueue);
  listener->m_tokenLow = kx_smq_ns::LoadWord(destination, listener_destination::kToken);
  listener->m_tokenHigh = kx_smq_ns::LoadWord(destination, listener_destination::kTokenHigh);
  // An inbox id of 0 asks for a new address. The completed subject is written back into the
  // request, which is how the client learns it from the answer.
  if (subject.GetKind() == cSubject::kInboxAddress && subject.InboxIdWord() == 0) {
    subject.SetInboxWords(m_hostAddress, htonl(NextInboxId(pid)));
    std::memcpy(payload + lr::kSubject, &subject, sizeof subject);
  }
  // Joins the listener to chains that already exist. Chains made later pick it up from m_listeners
  // in FindOrCreateSubject, so the two orders of arrival are both covered.
  for (auto& [key, known] : m_subjects)
    if (Matches(subject, known->m_subject)) AddDestination(*known, *listener);
  Log().Log(3, 10400105, "Listener %llu of pid %d on %s",
            static_cast<unsigned long long>(listener->m_id), static_cast<int>(pid),
            Printable(subject).c_str());
  // The move empties the local pointer, so everything that uses the listener, the log line
  // included, comes before it.
  m_listeners[listener->m_id] = std::move(listener);
  // Answered last, so that the listener is already registered when the client hears of success.
  answer(lr::kSuccess);
}

// A listener is recognised by its process id and the buffer and slot of its destination record,
// not by its subject, as one process may listen to the same subject several times. A request that
// matches nothing changes no listener.
void SubscriptionManager::StopListen(sIPCMessagePtr&, uint8_t* payload) {
  const kx_smq_ns::SharedHandle destination =
      SharedHandleRef(payload + listen_request::kDestination).Load();
  const pid_t pid = static_cast<pid_t>(kx_smq_ns::LoadWord(payload, listen_request::kPid));
  for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
    const Listener& l = *it->second;
    if (l.m_pid == pid && l.m_destination.BufferHandle() == destination.m_buffer &&
        l.m_destination.SlotOffset() == destination.m_offset) {
      RemoveListener(it);
      break;
    }
  }
  // Done whether or not a listener matched: the request holds a use of its own on the destination,
  // apart from the one the listener held.
  SharedObjectRef::ClaimAndRelease(*m_pool,
                                   SharedHandleRef(payload + listen_request::kDestination));
}

void SubscriptionManager::RemoveListener(
    std::map<uint64_t, std::unique_ptr<Listener>>::iterator it) {
  // The destinations go first, found by the listener's id, while the listener is still in the map.
  // The iterator passed in is invalid once this method returns.
  for (auto& [key, subject] : m_subjects) RemoveDestination(*subject, it->first);
  m_listeners.erase(it);  // its use of the destination record goes with it
}

void SubscriptionManager::ReleaseProcess(pid_t pid) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_listeners.begin(); it != m_listeners.end();) {
    // The successor is taken beforehand because RemoveListener erases the current entry.
    auto next = std::next(it);
    if (it->second->m_pid == pid) RemoveListener(it);
    it = next;
  }
  m_inboxCounters.erase(pid);
}

// The process id fills the upper half and a per-process counter the lower: the first inbox of
// process 1234 gets 0x04D20001.
uint32_t SubscriptionManager::NextInboxId(pid_t pid) {
  uint16_t& counter = m_inboxCounters[pid];
  // After 65535 the counter wraps to 0 and is moved on to 1, so a finished id is never 0, the
  // value that asks for a new address.
  if (++counter == 0) counter = 1;
  return (static_cast<uint32_t>(pid) << 16) | counter;
}

// Builds the whole chain before filing it: either a subject with its record, list and current
// destinations is returned, or everything made so far is released and null comes back.
SubscriptionManager::Subject* SubscriptionManager::FindOrCreateSubject(const cSubject& wanted) {
  const std::string key = SubjectKey(wanted);
  if (auto found = m_subjects.find(key); found != m_subjects.end()) return found->second.get();
  auto subject = std::make_unique<Subject>();
  subject->m_subject = wanted;
  subject->m_record = MakeRecord(request::kSubjectRecord);
  sIPCMessagePtr list = MakeRecord(request::kDestinationList);
  if (!subject->m_record.IsValid() || !list.IsValid()) {
    kx_smq_ns::ReleaseRequest(list);
    kx_smq_ns::ReleaseRequest(subject->m_record);
    return nullptr;
  }
  uint8_t* record = kx_smq_ns::RecordPayload(subject->m_record);
  subject->m_list = kx_smq_ns::RecordPayload(list);
  // The count is set before the list is linked, as a slot that was used before may still hold an
  // old number.
  kx_smq_ns::StoreWord(subject->m_list, sSubjectDestinations::kListCount, 0);
  // On success the subject record owns the list, and only the raw pointer m_list remains here.
  if (!SharedHandleRef(record + subject_record::kList).Transfer(list)) {
    kx_smq_ns::ReleaseRequest(list);
    kx_smq_ns::ReleaseRequest(subject->m_record);
    return nullptr;
  }
  subject->m_buffer = subject->m_record.Entry().Buffer().Relaxed();
  subject->m_offset = static_cast<uint16_t>(kx_smq_ns::SlotOffsetOf(subject->m_record));
  // Matching listeners are added before the subject is returned, so a publisher that is given the
  // record finds these destinations already in place.
  for (auto& [id, listener] : m_listeners)
    if (Matches(listener->m_subject, wanted)) AddDestination(*subject, *listener);
  return (m_subjects[key] = std::move(subject)).get();
}

SubscriptionManager::Subject* SubscriptionManager::FindSubjectByRecord(uint32_t buffer,
                                                                       uint16_t offset) {
  // A linear search, comparing where each record lies. A handle that fits none of the manager's
  // subjects yields null, so foreign handles are not followed.
  for (auto& [key, subject] : m_subjects)
    if (subject->m_buffer == buffer && subject->m_offset == offset) return subject.get();
  return nullptr;
}

bool SubscriptionManager::ShareSubject(Subject& subject, uint8_t* place) {
  sIPCMessagePtr copy;
  // A place that is already filled is left alone, so a repeated resolve neither replaces the
  // reference nor counts the publisher twice. The duplicate adds the use that Sweep looks for.
  if (!SharedHandleRef(place).Empty() || !subject.m_record.Duplicate(copy)) return false;
  if (SharedHandleRef(place).Transfer(copy)) {
    AddShared(kx_smq_ns::RecordPayload(subject.m_record), subject_record::kPublishers, 1);
    return true;
  }
  kx_smq_ns::ReleaseRequest(copy);
  return false;
}

void SubscriptionManager::AddDestination(Subject& subject, const Listener& listener) {
  // Keeps a listener to one destination per subject, so that it does not get each message twice.
  if (subject.m_places.count(listener.m_id) != 0) return;
  uint8_t* place = nullptr;
  // Places emptied by RemoveDestination are filled again before the chain grows. Each place is an
  // 8-byte handle, so place 3 starts at byte 24 of its block.
  for (uint8_t* block : subject.m_blocks) {
    for (uint32_t i = 0; i < sSubjectDestinations::kPlaces && place == nullptr; ++i)
      if (SharedHandleRef(block + 8 * i).Empty()) place = block + 8 * i;
    if (place != nullptr) break;
  }
  if (place == nullptr) {
    sIPCMessagePtr block = MakeRecord(request::kDestinationBlock);
    if (!block.IsValid()) return;
    uint8_t* blockPayload = kx_smq_ns::RecordPayload(block);
    // A new block goes at the tail: the first hangs from the list, later ones from the block
    // before them.
    uint8_t* link = subject.m_blocks.empty()
                        ? subject.m_list + sSubjectDestinations::kListFirstBlock
                        : subject.m_blocks.back() + sSubjectDestinations::kNextBlock;
    if (!SharedHandleRef(link).Transfer(block)) {
      kx_smq_ns::ReleaseRequest(block);
      return;
    }
    subject.m_blocks.push_back(blockPayload);
    place = blockPayload;
  }
  sIPCMessagePtr destination = MakeRecord(request::kDestination);
  // A block added just above stays in the chain if this fails; its empty places serve the next
  // call.
  if (!destination.IsValid()) return;
  uint8_t* d = kx_smq_ns::RecordPayload(destination);
  // The record is cleared and filled before it is transferred, because publishers may read it as
  // soon as its handle is in the place.
  std::memset(d, 0, 24);
  kx_smq_ns::StoreWord(d, sSubjectDestinations::kDestQueue, listener.m_queue);
  kx_smq_ns::StoreWord(d, sSubjectDestinations::kDestWordA, listener.m_tokenLow);
  kx_smq_ns::StoreWord(d, sSubjectDestinations::kDestWordB, listener.m_tokenHigh);
  kx_smq_ns::StoreWord(d, sSubjectDestinations::kDestPid, static_cast<uint32_t>(listener.m_pid));
  if (!SharedHandleRef(place).Transfer(destination)) {
    kx_smq_ns::ReleaseRequest(destination);
    return;
  }
  subject.m_places[listener.m_id] = place;
  // The count rises only once the destination is in its place, so a failed transfer leaves it
  // unchanged.
  AddShared(subject.m_list, sSubjectDestinations::kListCount, 1);
}

// Does nothing for a listener without a destination here, so RemoveListener can call it on every
// subject. The block stays linked with its place empty.
void SubscriptionManager::RemoveDestination(Subject& subject, uint64_t listenerId) {
  const auto found = subject.m_places.find(listenerId);
  if (found == subject.m_places.end()) return;
  // Publishers walking the chain hold the place's access count: the claim waits for them.
  SharedObjectRef::ClaimAndRelease(*m_pool, SharedHandleRef(found->second));
  subject.m_places.erase(found);
  AddShared(subject.m_list, sSubjectDestinations::kListCount, -1);
}

void SubscriptionManager::Resolve(sIPCMessagePtr&, uint8_t* payload) {
  RecordPtr resolverRecord;
  cSubject wanted;
  if (!SharedObjectRef::Read(m_pool, SharedHandleRef(payload + resolve_request::kResolver),
                             resolverRecord, kResolverKey) ||
      !ReadCheckedSubject(payload + resolve_request::kSubject, wanted)) {
    Log().Log(0, 10400106, "Refused a malformed publisher resolve request");
    return;
  }
  Subject* subject = FindOrCreateSubject(wanted);
  // If no subject could be made, the resolver's place stays empty, and a later resolve or
  // forwarded message can still fill it.
  if (subject != nullptr) ShareSubject(*subject, resolverRecord.Payload() + resolver::kSubject);
}

void SubscriptionManager::Forward(sIPCMessagePtr&, uint8_t* payload) {
  // Counts refused requests as well. It is atomic because ForwardCount reads it without the lock.
  m_forwards.fetch_add(1, std::memory_order_relaxed);
  RecordPtr resolverRecord;
  if (!SharedObjectRef::Read(m_pool, SharedHandleRef(payload + forward_request::kResolver),
                             resolverRecord, kResolverKey)) {
    Log().Log(0, 10400107, "Refused a publisher forward request without a resolver");
    return;
  }
  uint8_t* resolverPayload = resolverRecord.Payload();
  sIPCMessagePtr message;
  // The message is taken only if its handle carries the message block's type key; otherwise it
  // stays invalid, and the steps below deliver nothing but still lower the waiting count.
  if (SharedHandleRef(payload + forward_request::kMessage).ReadTypeKey(*m_pool) ==
      kxm::message::kMessageBlockKey)
    (void)kx_smq_ns::TakeFromHandle(message, m_pool,
                                    SharedHandleRef(payload + forward_request::kMessage));
  Subject* subject = nullptr;
  const kx_smq_ns::SharedHandle resolved =
      SharedHandleRef(resolverPayload + resolver::kSubject).Load();
  // A resolver that already names a subject decides the chain, whatever the message says. If that
  // record is not one of the manager's, the subject stays null and the message is dropped.
  if (!resolved.Empty()) {
    subject = FindSubjectByRecord(resolved.m_buffer, resolved.m_offset);
  } else if (message.IsValid()) {
    // Forwarded before any resolve: the message's own subject names the chain.
    cSubject wanted;
    if (kxm::message::ReadFrameSubject(kxm::message::MessageHeader::Of(message), wanted) &&
        (subject = FindOrCreateSubject(wanted)) != nullptr)
      ShareSubject(*subject, resolverPayload + resolver::kSubject);
  }
  if (subject != nullptr && message.IsValid())
    sSubjectDestinations::Push(m_pool, subject->m_list, message);
  message.Release();
  // Delivered (or dropped): one fewer message waits for the resolution.
  AddShared(resolverPayload, resolver::kUnresolved, -1);
}

bool SubscriptionManager::DeliverRemote(sIPCMessagePtr& message) {
  std::lock_guard<std::mutex> lock(m_lock);
  cSubject wanted;
  if (!message.IsValid() ||
      !kxm::message::ReadFrameSubject(kxm::message::MessageHeader::Of(message), wanted)) {
    message.Release();
    return false;
  }
  Subject* subject = nullptr;
  // The exact key is tried first, which spares a scan of all listeners when the chain exists.
  const auto found = m_subjects.find(SubjectKey(wanted));
  if (found != m_subjects.end()) {
    subject = found->second.get();
  } else {
    // A chain only for a subject somebody listens to: strangers' subjects fill nothing.
    for (const auto& [id, listener] : m_listeners) {
      // One match is enough to stop: FindOrCreateSubject itself adds a destination for every
      // matching listener.
      if (Matches(listener->m_subject, wanted)) {
        subject = FindOrCreateSubject(wanted);
        break;
      }
    }
  }
  // A chain can outlive its last listener until Sweep drops it, so finding a subject does not yet
  // mean anybody receives the message.
  if (subject == nullptr || LoadShared(subject->m_list, sSubjectDestinations::kListCount) <= 0) {
    message.Release();
    return false;
  }
  m_remote.fetch_add(1, std::memory_order_relaxed);
  return sSubjectDestinations::Push(m_pool, subject->m_list, message) == 0;
}

void SubscriptionManager::NotifyDropped(const cSubject* subject) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& [id, listener] : m_listeners) {
    if (subject != nullptr && !Matches(listener->m_subject, *subject)) continue;
    uint8_t* destination = listener->m_destination.Payload();
    kx_smq_ns::SharedU32 waiting(destination + listener_destination::kDropped);
    uint32_t none = 0;
    // Only the change from 0 to 1 goes on to send; a word already set means a notice is
    // outstanding and the listener is skipped.
    if (!waiting.CompareExchange(none, 1)) continue;
    sIPCMessagePtr notice;
    kx_smq_ns::QueueWriter writer;
    kx_smq_ns::QueueKey key;
    key.m_handle = listener->m_queue;
    if (m_notices.TakeOrCarve(notice, 0)) {
      // The notice names its listener by the 32-bit form of the token the destination holds.
      const uint64_t wide = (uint64_t{listener->m_tokenHigh} << 32) | listener->m_tokenLow;
      uint8_t* payload = kx_smq_ns::RecordPayload(notice);
      kx_smq_ns::StoreWord(payload, 0, kx_smq_ns::ProcessTokenTable<uint8_t>::Narrow(wide));
      kx_smq_ns::StoreWord(payload, 4, 0);
      // On success the word stays at 1, which holds back further notices for this listener.
      if (writer.Open(m_pool, key) && writer.Push(notice) == kx_smq_ns::SMQ_OK) continue;
    }
    // Not sent (no record, or a queue that takes nothing now): the next gap tries again.
    kx_smq_ns::ReleaseRequest(notice);
    // Without this reset the word would stay set with no notice on its way, and the listener would
    // never be told of a later loss.
    waiting.Release(0);
  }
}

void SubscriptionManager::Sweep() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_subjects.begin(); it != m_subjects.end();) {
    Subject& s = *it->second;
    // Every publisher and resolver that holds the record counts in its use count, whether or not
    // it took the subject over: a record only the manager uses has no publisher left. The
    // publisher count is no guide, as a publisher that goes before taking over never lowers it.
    // New uses come only from the manager, under this lock.
    const kx_smq_ns::SharedI32 uses =
        s.m_record.Buffer().SlotUsage(kx_smq_ns::SlotOffsetOf(s.m_record));
    // Both conditions are needed: a chain with a listener stays without publishers, and one
    // without listeners stays while a resolver shares the record, which makes the uses 2 or more.
    if (s.m_places.empty() && uses.Acquire() <= 1) {
      kx_smq_ns::ReleaseRequest(s.m_record);
      it = m_subjects.erase(it);
    } else {
      ++it;
    }
  }
}

size_t SubscriptionManager::ListenerCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_listeners.size();
}

size_t SubscriptionManager::ListenerCount(pid_t pid) const {
  std::lock_guard<std::mutex> lock(m_lock);
  size_t n = 0;
  for (const auto& [id, l] : m_listeners) n += l->m_pid == pid ? 1 : 0;
  return n;
}

// Includes chains that no longer have listeners or publishers but have not been swept yet.
size_t SubscriptionManager::SubjectCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_subjects.size();
}

// Looks up the subject's own key without wildcard matching. A known chain with no listeners gives
// 0, unlike the -1 of an unknown one.
int SubscriptionManager::DestinationCount(const cSubject& subject) const {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_subjects.find(SubjectKey(subject));
  if (found == m_subjects.end()) return -1;
  return LoadShared(found->second->m_list, sSubjectDestinations::kListCount);
}

}  // namespace kxmd
