// cPGMPublisher: the multicast path of a client publisher for one subject. Its stream belongs to
// the daemon, which must resolve it before anything is sent. This library has no multicast side
// of the daemon yet: no stream resolves, so a client publisher that needs the path is refused.
#pragma once

#include <cstdint>

#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/sys/subject.h"

namespace kxm::pgm {

class cPGMPublisher {
 public:
  cPGMPublisher(int32_t channel, bool unrecoverable, bool managerOnly)
      : m_channel(channel), m_unrecoverable(unrecoverable), m_managerOnly(managerOnly) {}
  cPGMPublisher(const cPGMPublisher&) = delete;
  cPGMPublisher& operator=(const cPGMPublisher&) = delete;

  // Asks the daemon to resolve the subject's stream; false when it cannot be resolved.
  bool ResolvePGMStream(const kxm::message::cSubject& subject);
  // 0 sent or handed over, 2 a queue was full and the caller does not block, 3 failed (the
  // message stays with the caller).
  int Publish(kx_smq_ns::sIPCMessagePtr& message, int noOffload, int blocking);

  int32_t Channel() const { return m_channel; }
  bool Unrecoverable() const { return m_unrecoverable; }
  bool ManagerOnly() const { return m_managerOnly; }

 private:
  int32_t m_channel;
  bool m_unrecoverable;
  bool m_managerOnly;
};

}  // namespace kxm::pgm
