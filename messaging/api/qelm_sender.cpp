// Senders: framing, serialising and publishing one object per message.
#include "messaging/api/qelm_sender.h"

#include <string>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/timing_collector.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

namespace kxm::api {

using kx_smq_ns::sIPCMessagePtr;
using kx_stream_ns::QELmException;
using kxm::message::cSubject;
using kxm::message::MessageHeader;

namespace {

constexpr int kBufferWaitMs = 1000;

// A function-local static, because GetSubjectRef hands out a reference that must stay valid after
// the call; its initialiser runs once even when threads race for the first use.
const cSubject& EmptySubject() {
  static const cSubject empty = [] {
    cSubject s;
    s.SetOption(1);
    return s;
  }();
  return empty;
}

bool DaemonConnected() { return kxm::client::cKXMClientConfigInfo::GetBoolSetting(); }

}  // namespace

cKXMPublisher::cKXMPublisher(const cSubject& subject, int option1, int option2) {
  if (!m_library.Acquire())
    throw QELmException("Could not initialize KXM while constructing QELmSender");
  if (!Initialize(subject, option1 != 0, DaemonConnected(), option2)) {
    // A constructor that throws does not run the destructor's body, so the reference taken above
    // is given back here.
    m_library.Release();
    throw QELmException("Could not initialize cKXMPublisher while constructing QELmSender");
  }
}

// The pool and its generation are not copied: the new sender starts at kNoGeneration and fetches
// the pool on its first send. It takes a library reference of its own, so closing one sender
// leaves the other's in place.
cKXMPublisher::cKXMPublisher(const cKXMPublisher& other) : cKXMPublisherBase(other) {
  if (other.m_library.Holds()) (void)m_library.Acquire();
}

cKXMPublisher& cKXMPublisher::operator=(const cKXMPublisher& other) {
  if (this == &other) return *this;
  m_publisher = other.m_publisher;
  // Brings the library state in line with the source: released when the source holds none, taken
  // when only the source holds one, left alone when both do, so that no sender counts twice.
  if (!other.m_library.Holds()) {
    m_library.Release();
  } else if (!m_library.Holds()) {
    (void)m_library.Acquire();
  }
  return *this;
}

cKXMPublisher::~cKXMPublisher() {
  // The pool goes while the library reference is still held; the publisher, a member of the base
  // class, goes after this body.
  m_pool.reset();
  m_library.Release();
}

void cKXMPublisher::Close() {
  if (!m_publisher) return;
  cKXMPublisherBase::Close();
  m_pool.reset();
  // Without this, a sender that is closed and later assigned a new publisher could find the
  // generation unchanged and go on with the null pool.
  m_poolGeneration = kNoGeneration;
  m_library.Release();
}

const std::shared_ptr<kxm::ipc::cKXMPool>& cKXMPublisher::CurrentPool() {
  kxm::ipc::cPoolManager* manager = kxm::ipc::cPoolManager::Instance();
  // Read before the pool is fetched. If the manager reconnects between the two calls, the newer
  // pool is stored under the older number and the next send simply fetches again; in the other
  // order an old pool could stay under the new number.
  const uint64_t generation = manager->Generation();
  if (generation != m_poolGeneration) {
    m_pool = manager->GetPool();
    m_poolGeneration = generation;
  }
  return m_pool;
}

const cSubject& cKXMPublisher::GetSubjectRef() const {
  return m_publisher ? m_publisher->Subject() : EmptySubject();
}

kx_stream_ns::QELmSubject cKXMPublisher::GetSubject() const {
  if (!m_publisher) return {};
  return kx_stream_ns::QELmSubject::MakeSubjectView(m_publisher->Subject());
}

void cKXMPublisher::Send(kx_stream_ns::Streamable& object) {
  SendObject(nullptr, object, kSendLine);
}

void cKXMPublisher::SendWithReply(const kx_stream_ns::QELmSubject& reply,
                                  kx_stream_ns::Streamable& object) {
  SendObject(reply.Get(), object, kSendWithReplyLine);
}

void cKXMPublisher::SendObject(const cSubject* reply, kx_stream_ns::Streamable& object, int line) {
  sIPCMessagePtr message;
  PrepareMessage(message, reply);
  uint32_t mtu = kxm::client::cKXMClientConfigInfo::Get()->GetMTU();
  if (mtu == 0) mtu = kxm::message::kDefaultMtu;
  kxm::message::cStreamingDataBufferWriter writer(message, mtu);
  {
    // A write past the chain throws out of Send; the message goes with `message`.
    kx_stream_ns::ObjectStream stream(writer);
    stream.InsertObject("object", object);
  }
  // The inner block has ended, so the stream is already destroyed when the writer finishes the
  // message.
  writer.Finish();
  PublishMessage(message, line);
}

void cKXMPublisher::PrepareMessage(sIPCMessagePtr& message, const cSubject* reply) {
  if (!m_publisher) throw QELmException("Can not send on an uninitialized Sender");
  // Folds an empty reply subject into null, so the steps below see a single form of "no reply".
  if (reply && reply->IsEmpty()) reply = nullptr;
  const std::shared_ptr<kxm::ipc::cKXMPool>& pool = CurrentPool();
  if (!pool || !kxm::message::StampMessageBlockWait(pool->Pool(), message, kBufferWaitMs))
    throw QELmException("Unable to acquire a free buffer");
  kxm::util::cTimingCollector* collector = kxm::util::GetThreadTimingCollector();
  if (kxm::util::MessageTimestampingOn() && collector)
    collector->AddTimestamp(kxm::util::timing_tag::kSenderPrepare);
  const bool initialized = m_publisher->InitializeStampedMessage(message, reply, collector);
  if (collector) collector->Disarm();  // its entries went with this message
  if (!initialized) {
    message.Release();
    throw QELmException("Unable to initialize message for sending");
  }
}

void cKXMPublisher::PublishMessage(sIPCMessagePtr& message, int line) {
  if (kxm::util::MessageTimestampingOn() && message.Buffer())
    MessageHeader::Of(message).Timing().AddTimestamp(kxm::util::timing_tag::kSenderPublish);
  // The size is taken before publishing, because the message is released before the error text
  // that reports it is built.
  const MessageHeader header = MessageHeader::Of(message);
  const uint32_t size = header ? header.UsedLength() : 0;
  // Without a publisher the result is 3, which takes the same failure path: for kSendLine the text
  // begins "Send from QELMessaging:297 Failed; sendResult=3".
  const int result = m_publisher ? m_publisher->PublishData(message, 0, 1) : 3;
  if (result == 0) return;
  message.Release();
  std::string text = "Send from ";
  text.append("QELMessaging")
      .append(":")
      .append(std::to_string(line))
      .append(" Failed; sendResult=")
      .append(std::to_string(result))
      .append(" msgSize=")
      .append(std::to_string(size))
      .append(" subj=")
      .append(GetSubjectRef().InboxText());
  throw QELmException(text);
}

}  // namespace kxm::api
