// The application's sender (QELmSender): publishes Streamable objects on one subject through the
// shared client publisher of that subject. Objects are serialised straight into shared-memory
// message blocks; every failure raises QELmException and leaves the sender usable.
#pragma once

#include <cstdint>
#include <memory>

#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_subject.h"
#include "messaging/client/publisher_manager.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "stream/streamable.h"

namespace kxm::ipc {
class cKXMPool;
}  // namespace kxm::ipc

namespace kxm::api {

class cKXMPublisher : public kxm::client::cKXMPublisherBase {
 public:
  // Source lines reported by failed sends.
  static constexpr int kSendLine = 297, kSendWithReplyLine = 333;

  // An empty sender: no publisher and no library reference, as after Close.
  cKXMPublisher() = default;
  // A sender on the subject: option 1 is the unrecoverable flag, option 2 the PGM channel.
  // Throws QELmException when the library is not started or the subject cannot be published on.
  cKXMPublisher(const kxm::message::cSubject& subject, int option1, int option2);
  cKXMPublisher(const cKXMPublisher& other);
  cKXMPublisher& operator=(const cKXMPublisher& other);
  // Releases the library reference, then lets go of the publisher.
  ~cKXMPublisher() override;

  // Lets go of the publisher and the library reference; later sends throw.
  void Close();

  // The publisher's subject; a process-wide empty subject when closed.
  const kxm::message::cSubject& GetSubjectRef() const;
  // A view of the publisher's subject; an empty handle when closed.
  kx_stream_ns::QELmSubject GetSubject() const;

  void Send(kx_stream_ns::Streamable& object);
  // As Send, with the reply subject (an empty one counts as none) carried in the message.
  void SendWithReply(const kx_stream_ns::QELmSubject& reply, kx_stream_ns::Streamable& object);

  // A message block framed for this sender, taken from the pool within 1000 ms.
  void PrepareMessage(kx_smq_ns::sIPCMessagePtr& message, const kxm::message::cSubject* reply);
  // Publishes a prepared and written message; consumed in every case.
  void PublishMessage(kx_smq_ns::sIPCMessagePtr& message, int line);

  bool HoldsLibrary() const { return m_library.Holds(); }

 private:
  void SendObject(const kxm::message::cSubject* reply, kx_stream_ns::Streamable& object, int line);
  // The pool manager's current pool: kept between sends (a sender is used by one thread at a
  // time), taken anew once the manager has connected again.
  const std::shared_ptr<kxm::ipc::cKXMPool>& CurrentPool();

  kx_stream_ns::detail::QELmFiniHelper m_library;
  std::shared_ptr<kxm::ipc::cKXMPool> m_pool;
  uint64_t m_poolGeneration = kNoGeneration;
  static constexpr uint64_t kNoGeneration = ~uint64_t{0};
};

}  // namespace kxm::api

namespace kx_stream_ns {
using QELmSender = kxm::api::cKXMPublisher;
}  // namespace kx_stream_ns
