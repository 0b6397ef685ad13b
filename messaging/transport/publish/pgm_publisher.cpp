// The multicast path of a client publisher (no stream resolves without the daemon's multicast
// side).
#include "messaging/transport/publish/pgm_publisher.h"

#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::pgm {

bool cPGMPublisher::ResolvePGMStream(const kxm::message::cSubject& subject) {
  char text[256];
  KXM_LOG(0, 10118290, "Unable to resolve a PGM stream for %s: no multicast side",
          subject.AsString(text, sizeof text));
  return false;
}

int cPGMPublisher::Publish(kx_smq_ns::sIPCMessagePtr&, int, int) { return 3; }

}  // namespace kxm::pgm
