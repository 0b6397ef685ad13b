// The cached destination chain of a local publisher: validation by plain loads, rebuild on change.
#include "messaging/transport/publish/destination_cache.h"

#include <cstring>

#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/publish/subject_destinations.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::message {

using kx_smq_ns::RecordPtr;
using kx_smq_ns::SharedCounter;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::SharedObjectRef;
using kx_smq_ns::sIPCMessagePtr;

namespace {

constexpr uint32_t kSubjectList = 0;
constexpr uint64_t kUnset = ~uint64_t{0};

// The slot a reference names, without its access count (which readers change).
uint64_t Identity(const SharedHandleRef& ref) {
  const kx_smq_ns::SharedHandle v = SharedCounter::Load(ref.Address());
  return (uint64_t{v.m_buffer} << 16) | v.m_offset;
}
uint64_t Identity(const RecordPtr& record) {
  return (uint64_t{record.BufferHandle()} << 16) | record.SlotOffset();
}

// The identity of what was read through `ref`: the record held, else the reference as it is.
uint64_t IdentityOf(const RecordPtr& record, const SharedHandleRef& ref) {
  return record.IsValid() ? Identity(record) : Identity(ref);
}

int32_t DestinationCount(const uint8_t* list) {
  int32_t n;
  std::memcpy(&n, list + sSubjectDestinations::kListCount, 4);
  return n;
}

}  // namespace

void cDestinationCache::Clear() {
  m_targets.clear();
  m_blocks.clear();
  m_list.Release();
  m_subject.Release();
  m_subjectRef = m_listRef = m_firstRef = kUnset;
}

bool cDestinationCache::Current(SharedHandleRef subject) const {
  if (!m_list.IsValid() || Identity(subject) != m_subjectRef ||
      Identity(SharedHandleRef(m_subject.Payload() + kSubjectList)) != m_listRef ||
      Identity(SharedHandleRef(m_list.Payload() + sSubjectDestinations::kListFirstBlock)) !=
          m_firstRef)
    return false;
  for (const Block& block : m_blocks) {
    const uint8_t* places = block.record.Payload();
    for (uint32_t i = 0; i <= sSubjectDestinations::kPlaces; ++i)
      if (Identity(SharedHandleRef(const_cast<uint8_t*>(places) + 8 * i)) != block.refs[i])
        return false;
  }
  return true;
}

int cDestinationCache::Rebuild(const kx_smq_ns::MMSharedPoolPtr& pool, SharedHandleRef subject) {
  Clear();
  if (!SharedObjectRef::Read(pool, subject, m_subject, kx_smq_ns::kSubjectRecordKey))
    return kNoSubject;
  m_subjectRef = Identity(m_subject);
  const SharedHandleRef listRef(m_subject.Payload() + kSubjectList);
  if (!SharedObjectRef::Read(pool, listRef, m_list, kx_smq_ns::kDestinationListKey)) {
    Clear();
    return -1;
  }
  m_listRef = Identity(m_list);
  const SharedHandleRef firstRef(m_list.Payload() + sSubjectDestinations::kListFirstBlock);
  RecordPtr block;
  (void)SharedObjectRef::Read(pool, firstRef, block, kx_smq_ns::kDestinationBlockKey);
  m_firstRef = IdentityOf(block, firstRef);
  // The order of sSubjectDestinations::RecursivePush: in each block the places after the first
  // set one, then that one, then the next block.
  while (block.IsValid()) {
    Block& cached = m_blocks.emplace_back();
    uint8_t* places = block.Payload();
    cached.record = std::move(block);
    Target remembered;
    bool haveRemembered = false;
    for (uint32_t i = 0; i < sSubjectDestinations::kPlaces; ++i) {
      const SharedHandleRef place(places + 8 * i);
      RecordPtr destination;
      (void)SharedObjectRef::Read(pool, place, destination);
      cached.refs[i] = IdentityOf(destination, place);
      if (!destination.IsValid()) continue;
      if (!haveRemembered) {
        remembered.destination = std::move(destination);
        haveRemembered = true;
      } else {
        m_targets.emplace_back().destination = std::move(destination);
      }
    }
    if (haveRemembered) m_targets.push_back(std::move(remembered));
    const SharedHandleRef next(places + sSubjectDestinations::kNextBlock);
    (void)SharedObjectRef::Read(pool, next, block, kx_smq_ns::kDestinationBlockKey);
    cached.refs[sSubjectDestinations::kPlaces] = IdentityOf(block, next);
  }
  return 0;
}

int cDestinationCache::Push(const kx_smq_ns::MMSharedPoolPtr& pool, SharedHandleRef subject,
                            sIPCMessagePtr& message) {
  if (!Current(subject)) {
    const int built = Rebuild(pool, subject);
    if (built != 0) {
      message.Release();
      return built;
    }
  }
  int result = 0;
  if (DestinationCount(m_list.Payload()) != 0) {
    const size_t n = m_targets.size();
    for (size_t i = 0; i < n; ++i) {
      Target& target = m_targets[i];
      // Every destination but the last takes a duplicate, the last the caller's reference.
      sIPCMessagePtr duplicate;
      sIPCMessagePtr* out = &message;
      if (i + 1 < n) {
        if (!message.Duplicate(duplicate)) {
          KXM_LOG_LIMITED(15, 0, 10118820,
                          "sSubjectDestinations::RecursivePush: failed to duplicate msg buffer "
                          "(out of buffers?) (1)");
          result = 3;
          continue;
        }
        out = &duplicate;
      }
      const uint8_t* destination = target.destination.Payload();
      if (!target.attached)
        target.attached = sSubjectDestinations::OpenWriter(pool, destination, target.writer);
      if (!target.attached) {
        result = 3;
        continue;
      }
      bool gone = false;
      if (!sSubjectDestinations::PushThrough(pool, target.writer, destination, *out, &gone))
        result = 3;
      if (gone) target.attached = false;
    }
  }
  message.Release();  // nothing left when the last destination took it
  return result;
}

}  // namespace kxm::message
