// The cached destination chain of a local publisher: validation by plain loads, rebuild on change.
#include "messaging/transport/publish/destination_cache.h"

#include <cstring>

#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/publish/subject_destinations.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::message {

using kx_smq_ns::RecordPtr;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::SharedObjectRef;
using kx_smq_ns::sIPCMessagePtr;

namespace {

constexpr uint32_t kSubjectList = 0;
constexpr uint64_t kUnset = ~uint64_t{0};

// The slot a reference names, without its access count (which readers change).
uint64_t Identity(uint32_t buffer, uint16_t offset) { return (uint64_t{buffer} << 16) | offset; }
inline uint64_t Identity(uint8_t* word) {
  const kx_smq_ns::SharedHandle h = SharedHandleRef(word).Load();
  return Identity(h.m_buffer, h.m_offset);
}
uint64_t Identity(const RecordPtr& record) {
  return Identity(record.BufferHandle(), record.SlotOffset());
}

int32_t DestinationCount(const uint8_t* list) {
  int32_t n;
  std::memcpy(&n, list + sSubjectDestinations::kListCount, 4);
  return n;
}

}  // namespace

void cDestinationCache::Clear() {
  m_targets.clear();
  m_watched.clear();
  m_blocks.clear();
  m_list.Release();
  m_subject.Release();
  m_subjectRef = kUnset;
  m_countWord = nullptr;
}

void cDestinationCache::Watch(uint8_t* word, const RecordPtr& read) {
  m_watched.push_back({word, read.IsValid() ? Identity(read) : Identity(word)});
}

bool cDestinationCache::Current(SharedHandleRef subject) const {
  if (!m_list.IsValid() || Identity(subject.Address()) != m_subjectRef ||
      kx_smq_ns::SharedI32(m_countWord).Acquire() != m_count)
    return false;
  for (const Watched& watched : m_watched)
    if (Identity(watched.word) != watched.identity) return false;
  return true;
}

int cDestinationCache::Rebuild(const kx_smq_ns::MMSharedPoolPtr& pool, SharedHandleRef subject) {
  Clear();
  if (!SharedObjectRef::Read(pool, subject, m_subject, kx_smq_ns::kSubjectRecordKey))
    return kNoSubject;
  m_subjectRef = Identity(m_subject);
  uint8_t* listRef = m_subject.Payload() + kSubjectList;
  if (!SharedObjectRef::Read(pool, SharedHandleRef(listRef), m_list,
                             kx_smq_ns::kDestinationListKey)) {
    Clear();
    return -1;
  }
  Watch(listRef, m_list);
  m_countWord = m_list.Payload() + sSubjectDestinations::kListCount;
  m_count = kx_smq_ns::SharedI32(m_countWord).Acquire();
  std::vector<uint8_t*> empty;
  int32_t occupied = 0;
  uint8_t* firstRef = m_list.Payload() + sSubjectDestinations::kListFirstBlock;
  RecordPtr block;
  (void)SharedObjectRef::Read(pool, SharedHandleRef(firstRef), block,
                              kx_smq_ns::kDestinationBlockKey);
  Watch(firstRef, block);
  // The order of sSubjectDestinations::RecursivePush: in each block the places after the first
  // set one, then that one, then the next block.
  while (block.IsValid()) {
    uint8_t* places = block.Payload();
    m_blocks.push_back(std::move(block));
    Target remembered;
    bool haveRemembered = false;
    for (uint32_t i = 0; i < sSubjectDestinations::kPlaces; ++i) {
      uint8_t* place = places + 8 * i;
      if (SharedHandleRef(place).Empty()) {
        empty.push_back(place);
        continue;
      }
      ++occupied;
      RecordPtr destination;
      (void)SharedObjectRef::Read(pool, SharedHandleRef(place), destination);
      Watch(place, destination);
      if (!destination.IsValid()) continue;
      if (!haveRemembered) {
        remembered.destination = std::move(destination);
        haveRemembered = true;
      } else {
        m_targets.emplace_back().destination = std::move(destination);
      }
    }
    if (haveRemembered) m_targets.push_back(std::move(remembered));
    uint8_t* next = places + sSubjectDestinations::kNextBlock;
    (void)SharedObjectRef::Read(pool, SharedHandleRef(next), block,
                                kx_smq_ns::kDestinationBlockKey);
    Watch(next, block);
  }
  // Places are filled and emptied one at a time, each with a change of the count. While the
  // count matches the places held, a new destination changes the count or an occupied place
  // (one the cache holds cannot be reused unseen), so empty places need no watching; while it
  // does not (a destination half added or removed), every place is watched.
  if (occupied != m_count || kx_smq_ns::SharedI32(m_countWord).Acquire() != m_count)
    for (uint8_t* place : empty) Watch(place, RecordPtr());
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
      // Every destination but the last takes a duplicate, the last the caller's reference.
      if (i + 1 == n) {
        if (!PushTo(pool, m_targets[i], message, n > 1)) result = 3;
        break;
      }
      sIPCMessagePtr duplicate;
      if (!message.Duplicate(duplicate)) {
        KXM_LOG_LIMITED(15, 0, 10118820,
                        "sSubjectDestinations::RecursivePush: failed to duplicate msg buffer "
                        "(out of buffers?) (1)");
        result = 3;
        continue;
      }
      if (!PushTo(pool, m_targets[i], duplicate, true)) result = 3;
    }
  }
  message.Release();  // nothing left when the last destination took it
  return result;
}

bool cDestinationCache::PushTo(const kx_smq_ns::MMSharedPoolPtr& pool, Target& target,
                               sIPCMessagePtr& message, bool shared) {
  const uint8_t* destination = target.destination.Payload();
  if (!target.attached)
    target.attached = sSubjectDestinations::OpenWriter(pool, destination, target.writer);
  if (!target.attached) return false;
  bool gone = false;
  const bool pushed =
      sSubjectDestinations::PushThrough(pool, target.writer, destination, message, shared, &gone);
  if (gone) target.attached = false;
  return pushed;
}

}  // namespace kxm::message
