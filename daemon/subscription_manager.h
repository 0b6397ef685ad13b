// The daemon's subscription manager, served from the "KXMSubMgr" queue. It keeps the listeners
// of every process (their listener destination records) and, per published subject, the chain
// of records publishers walk (subject record -> destination list -> blocks -> destinations),
// with one destination for every listener whose subject matches. It answers listen requests
// (inbox addresses for inbox subjects), resolves publishers' subjects and delivers the messages
// they forward until then.
//
// Every record popped from the queue is checked before use: its type key, that its slot lies
// inside its buffer, the references it holds (by type), the subject (kind, name terminated
// within 128 bytes) and the process id. Anything else is logged and released.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/subject.h"

namespace kxmd {

using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::sIPCMessagePtr;
using kxm::message::cSubject;

// Payload offsets of the requests the manager reads.
namespace listen_request {
constexpr uint32_t kDestination = 0, kResponseQueue = 8, kStatus = 12, kSubject = 16, kPid = 196,
                   kOptionWord1 = 200, kOptionWord2 = 204, kOptionByte = 208;
constexpr uint32_t kAnswer = 3, kNoAnswer = 4, kSuccess = 2;
}  // namespace listen_request
namespace resolve_request {
constexpr uint32_t kResolver = 0, kSubject = 8;
}  // namespace resolve_request
namespace forward_request {
constexpr uint32_t kResolver = 0, kMessage = 8;
}  // namespace forward_request
namespace resolver {
constexpr uint32_t kUnresolved = 0, kSubject = 8;
}  // namespace resolver
namespace listener_destination {
constexpr uint32_t kQueue = 0, kToken = 8, kTokenHigh = 12, kPid = 16, kDropped = 20;
}  // namespace listener_destination
namespace subject_record {
constexpr uint32_t kList = 0, kPublishers = 8;
}  // namespace subject_record

class SubscriptionManager {
 public:
  // `hostAddress` (network order) goes into the inbox addresses handed out.
  SubscriptionManager(const MMSharedPoolPtr& pool, uint32_t hostAddress);
  // Releases every destination, subject record and listener reference it holds.
  ~SubscriptionManager();
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  // One entry popped from "KXMSubMgr"; whatever is left in it afterwards is released.
  void Handle(sIPCMessagePtr& entry);
  // A message received from another host: handed to the listeners of its subject, as a
  // forwarded one is. Subjects nobody listens to get no chain. The pointer is consumed; false
  // when no listener took it.
  bool DeliverRemote(sIPCMessagePtr& message);
  // A message of `subject` from another host was lost: every listener of it is sent a
  // dropped-data notice, unless one is still waiting for it (its destination's dropped-data word
  // is set until its owner handles the notice), so that a listener holds at most one notice
  // however many gaps come. Nothing is logged per notice. A null subject is a loss whose subject
  // nobody knows (a stream none of whose messages arrived): every listener is told.
  void NotifyDropped(const cSubject* subject);
  // A process has gone: its listeners and their destinations are released.
  void ReleaseProcess(pid_t pid);
  // Drops subjects that no destination and no record but the manager's own holds any more.
  void Sweep();

  size_t ListenerCount() const;
  size_t ListenerCount(pid_t pid) const;
  size_t SubjectCount() const;
  // Destinations of a subject's chain (-1 when the subject is unknown).
  int DestinationCount(const cSubject& subject) const;
  // Data messages publishers forwarded so far (they stop once their subjects are resolved).
  uint64_t ForwardCount() const { return m_forwards.load(std::memory_order_relaxed); }
  // Messages from other hosts handed to listeners.
  uint64_t RemoteCount() const { return m_remote.load(std::memory_order_relaxed); }

 private:
  struct Listener;
  struct Subject;

  void StartListen(sIPCMessagePtr& entry, uint8_t* payload);
  void StopListen(sIPCMessagePtr& entry, uint8_t* payload);
  void Resolve(sIPCMessagePtr& entry, uint8_t* payload);
  void Forward(sIPCMessagePtr& entry, uint8_t* payload);

  Subject* FindOrCreateSubject(const cSubject& subject);
  Subject* FindSubjectByRecord(uint32_t buffer, uint16_t offset);
  // Puts a counted reference to the subject record into an empty place (a resolver's).
  bool ShareSubject(Subject& subject, uint8_t* place);
  void AddDestination(Subject& subject, const Listener& listener);
  void RemoveDestination(Subject& subject, uint64_t listenerId);
  void RemoveListener(std::map<uint64_t, std::unique_ptr<Listener>>::iterator it);
  uint32_t NextInboxId(pid_t pid);
  sIPCMessagePtr MakeRecord(uint32_t type);

  MMSharedPoolPtr m_pool;
  uint32_t m_hostAddress;
  std::atomic<uint64_t> m_forwards{0};
  std::atomic<uint64_t> m_remote{0};
  mutable std::mutex m_lock;
  uint64_t m_nextListener = 1;
  std::map<uint64_t, std::unique_ptr<Listener>> m_listeners;
  std::map<std::string, std::unique_ptr<Subject>> m_subjects;
  std::map<pid_t, uint16_t> m_inboxCounters;
  // Local allocators of the records the manager writes.
  kx_smq_ns::RequestAllocator m_subjectRecords{kx_smq_ns::request::kSubjectRecord, 16};
  kx_smq_ns::RequestAllocator m_lists{kx_smq_ns::request::kDestinationList, 16};
  kx_smq_ns::RequestAllocator m_blocks{kx_smq_ns::request::kDestinationBlock, 136};
  kx_smq_ns::RequestAllocator m_destinations{kx_smq_ns::request::kDestination, 24};
  kx_smq_ns::RequestAllocator m_notices{kx_smq_ns::request::kDroppedData, 8};
};

// The key under which the manager files a subject: service, kind and name or inbox address.
std::string SubjectKey(const cSubject& subject);
// A subject copied out of pool memory, checked: a known kind, a name terminated within its
// field and, for named subjects, not empty. False for anything else.
bool ReadCheckedSubject(const uint8_t* bytes, cSubject& out);
// The payload of a record popped from a queue when its buffer carries `typeKey` and its slot of
// `recordSize` bytes lies inside the buffer; null otherwise.
uint8_t* CheckedRecordPayload(const sIPCMessagePtr& entry, uint64_t typeKey, uint32_t recordSize);

}  // namespace kxmd
