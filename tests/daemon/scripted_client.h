// A client of the kxmd stand-in scripted from the transport primitives alone: its own receive
// queue, listener destinations, listen requests, a publisher resolver with its resolve and
// forward requests, and a statistics block, all written as the messaging library writes them.
#pragma once

#include <arpa/inet.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/sys/subject.h"
#include "testsupport/kxmd_stand_in.h"

namespace kxmd_test {

using kx_smq_ns::sIPCMessagePtr;
using kxm::message::cSubject;
namespace request = kx_smq_ns::request;

inline uint32_t Word(const uint8_t* p, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, 4);
  return v;
}
inline void SetWord(uint8_t* p, uint32_t offset, uint32_t v) { std::memcpy(p + offset, &v, 4); }
inline int32_t Shared(uint8_t* p, uint32_t offset) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(p + offset)).load();
}

inline cSubject Named(const char* name) {
  cSubject s;
  s.Init(name, 0, 0);
  return s;
}

inline cSubject Inbox() {
  cSubject s;
  s.m_kind = cSubject::kInboxAddress;
  return s;
}

class ScriptedClient {
 public:
  // Handshake, pool, global allocators, a receive queue and a response queue.
  bool Connect(uint16_t port, const std::string& procName) {
    if (!m_connection.Connect(port, procName)) return false;
    if (!m_view.Open(m_connection.PoolName(), false)) return false;
    m_pool = m_view.Pool();
    kx_smq_ns::QueueKey key;
    key.m_name = "rq";
    if (!m_receive.CreateQueue(m_pool, key)) return false;
    m_receive.OpenForWriters(1000);
    key.m_name = "resp";
    if (!m_response.CreateQueue(m_pool, key)) return false;
    m_response.OpenForWriters(10);
    key.m_name = "KXMSubMgr";
    if (!m_subMgr.Open(m_pool, key)) return false;
    key.m_name = "PGMOutMgr";
    if (!m_pgmOut.Open(m_pool, key)) return false;
    key.m_name = "StatsQueue";
    return m_statsQueue.Open(m_pool, key);
  }

  sIPCMessagePtr Take(uint32_t type) {
    sIPCMessagePtr record;
    if (kx_smq_ns::RequestAllocator* a = m_view.Allocator(type)) (void)a->TakeOrCarve(record, 1000);
    return record;
  }

  // A listener destination routed to the receive queue with the given token.
  sIPCMessagePtr Destination(uint32_t token) {
    sIPCMessagePtr d = Take(request::kListenerDestination);
    uint8_t* p = kx_smq_ns::RecordPayload(d);
    SetWord(p, 0, m_receive.QueueHandle());
    SetWord(p, 8, token);
    SetWord(p, 12, ~token);
    SetWord(p, 16, static_cast<uint32_t>(getpid()));
    return d;
  }

  // Puts a counted reference to `record` into an empty place.
  static bool Share(const sIPCMessagePtr& record, uint8_t* place) {
    sIPCMessagePtr copy;
    return record.Duplicate(copy) && kx_smq_ns::SharedHandleRef(place).Transfer(copy);
  }

  // A listen request; with `answer` the daemon's answer (the request itself) is awaited and
  // returned, else an empty pointer once queued.
  sIPCMessagePtr Listen(const sIPCMessagePtr& destination, const cSubject& subject, bool answer) {
    sIPCMessagePtr r = Take(request::kStartListen);
    uint8_t* p = kx_smq_ns::RecordPayload(r);
    kx_smq_ns::SharedCounter::Store(p, kx_smq_ns::SharedHandle{});  // the request starts empty
    if (!Share(destination, p)) return {};
    SetWord(p, 8, answer ? m_response.QueueHandle() : kx_smq_ns::queue::kAnyHandle);
    SetWord(p, 12, answer ? 3 : 4);
    std::memcpy(p + 16, &subject, sizeof subject);
    SetWord(p, 196, static_cast<uint32_t>(getpid()));
    if (m_subMgr.Push(r) != kx_smq_ns::SMQ_OK) return {};
    sIPCMessagePtr got;
    if (answer) (void)m_response.PopWait(got, 30000);
    return got;
  }

  bool StopListen(const sIPCMessagePtr& destination, const cSubject& subject) {
    sIPCMessagePtr r = Take(request::kStopListen);
    uint8_t* p = kx_smq_ns::RecordPayload(r);
    kx_smq_ns::SharedCounter::Store(p, kx_smq_ns::SharedHandle{});
    if (!Share(destination, p)) return false;
    SetWord(p, 8, kx_smq_ns::queue::kAnyHandle);
    SetWord(p, 12, 2);
    std::memcpy(p + 16, &subject, sizeof subject);
    SetWord(p, 196, static_cast<uint32_t>(getpid()));
    return m_subMgr.Push(r) == kx_smq_ns::SMQ_OK;
  }

  bool Resolve(const sIPCMessagePtr& resolver, const cSubject& subject) {
    sIPCMessagePtr r = Take(request::kResolveRequest);
    uint8_t* p = kx_smq_ns::RecordPayload(r);
    if (!Share(resolver, p)) return false;
    std::memcpy(p + 8, &subject, sizeof subject);
    return m_subMgr.Push(r) == kx_smq_ns::SMQ_OK;
  }

  // A one-block message on the subject.
  bool Message(const cSubject& subject, sIPCMessagePtr& out) {
    using namespace kxm::message;
    if (!StampMessageBlock(m_pool, out)) return false;
    MessageHeader h = MessageHeader::Of(out);
    PrepareFirstBlock(h);
    KXMFrameHeader frame;
    frame.Init(h);
    return frame.WriteSubject(subject) && frame.SetLength(0);
  }

  // Forwards a message through the subscription manager, counted as unresolved.
  bool Forward(const sIPCMessagePtr& resolver, const cSubject& subject) {
    sIPCMessagePtr message;
    if (!Message(subject, message)) return false;
    sIPCMessagePtr r = Take(request::kForwardRequest);
    uint8_t* p = kx_smq_ns::RecordPayload(r);
    if (!Share(resolver, p) || !kx_smq_ns::SharedHandleRef(p + 8).Transfer(message)) return false;
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(kx_smq_ns::RecordPayload(resolver)))
        .fetch_add(1);
    return m_subMgr.Push(r) == kx_smq_ns::SMQ_OK;
  }

  // A PGM stream resolve request for the resolver (0x703), whose stream-state reference is set
  // to `streamState` (0x701) as the publisher sets it.
  bool PgmResolve(const sIPCMessagePtr& resolver, const sIPCMessagePtr& streamState,
                  const cSubject& subject) {
    uint8_t* state = kx_smq_ns::RecordPayload(streamState);
    SetWord(state, 0, static_cast<uint32_t>(getpid()));
    SetWord(state, 4, 1);
    if (!Share(streamState, kx_smq_ns::RecordPayload(resolver) + 32)) return false;
    sIPCMessagePtr r = Take(request::kPgmResolveRequest);
    uint8_t* p = kx_smq_ns::RecordPayload(r);
    kx_smq_ns::SharedCounter::Store(p, kx_smq_ns::SharedHandle{});
    if (!Share(resolver, p)) return false;
    std::memcpy(p + 8, &subject, sizeof subject);
    p[188] = reinterpret_cast<const uint8_t*>(&subject)[178] & 0x7F;
    return m_pgmOut.Push(r) == kx_smq_ns::SMQ_OK;
  }

  // Forwards a written message to the PGM publisher manager as the publisher does before its
  // stream is resolved: type, sequence number and trailing edge in every block's PGM area, the
  // unresolved count raised. The message moves into the request.
  bool PgmForward(const sIPCMessagePtr& resolver, sIPCMessagePtr& message, uint32_t& sequence) {
    using namespace kxm::message;
    cStreamingDataBufferReader reader(message);
    for (MessageHeader block = reader.Current(); block; block = reader.NextBlockChecked()) {
      uint8_t* area = block.At(block.PayloadOffset());
      area[4] = 4;
      const uint32_t number = htonl(sequence++), trail = htonl(sequence);
      std::memcpy(area + 16, &number, 4);
      std::memcpy(area + 20, &trail, 4);
    }
    sIPCMessagePtr r = Take(request::kPgmForward);
    uint8_t* p = kx_smq_ns::RecordPayload(r);
    kx_smq_ns::SharedCounter::Store(p, kx_smq_ns::SharedHandle{});
    kx_smq_ns::SharedCounter::Store(p + 8, kx_smq_ns::SharedHandle{});
    if (!kx_smq_ns::SharedHandleRef(p).Transfer(message) || !Share(resolver, p + 8)) return false;
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(kx_smq_ns::RecordPayload(resolver)))
        .fetch_add(1);
    return m_pgmOut.Push(r) == kx_smq_ns::SMQ_OK;
  }

  // An outbound store request holding a message and the stream state.
  bool PgmStore(sIPCMessagePtr& message, const sIPCMessagePtr& streamState) {
    sIPCMessagePtr r = Take(request::kOutboundStore);
    uint8_t* p = kx_smq_ns::RecordPayload(r);
    kx_smq_ns::SharedCounter::Store(p, kx_smq_ns::SharedHandle{});
    kx_smq_ns::SharedCounter::Store(p + 8, kx_smq_ns::SharedHandle{});
    if (!kx_smq_ns::SharedHandleRef(p).Transfer(message) || !Share(streamState, p + 8))
      return false;
    return m_pgmOut.Push(r) == kx_smq_ns::SMQ_OK;
  }

  uint32_t PgmOutQueue() const { return m_pgmOut.QueueHandle(); }

  // Announces a statistics block (type, key) and returns it for the counters.
  bool AnnounceStats(uint16_t type, uint16_t key, kx_smq_ns::RequestAllocator& messages,
                     kx_smq_ns::RequestAllocator& blocks, sIPCMessagePtr& block) {
    sIPCMessagePtr m;
    if (!messages.TakeOrCarve(m, 1000) || !blocks.TakeOrCarve(block, 1000)) return false;
    uint8_t* p = kx_smq_ns::RecordPayload(m);
    const uint16_t one = 1;
    std::memcpy(p, &one, 2);
    SetWord(p, 4, static_cast<uint32_t>(getpid()));
    std::memcpy(p + 8, &type, 2);
    std::memcpy(p + 10, &key, 2);
    kx_smq_ns::SharedCounter::Store(p + 16, kx_smq_ns::SharedHandle{});
    return Share(block, p + 16) && m_statsQueue.Push(m) == kx_smq_ns::SMQ_OK;
  }

  const kx_smq_ns::MMSharedPoolPtr& Pool() const { return m_pool; }
  kx_smq_ns::QueueReader& Receive() { return m_receive; }
  kx_test::KxmdClientConnection& Connection() { return m_connection; }

 private:
  kx_test::KxmdClientConnection m_connection;
  kxm::ipc::cKXMPool m_view;
  kx_smq_ns::MMSharedPoolPtr m_pool;
  kx_smq_ns::QueueReader m_receive, m_response;
  kx_smq_ns::QueueWriter m_subMgr, m_statsQueue, m_pgmOut;
};

}  // namespace kxmd_test
