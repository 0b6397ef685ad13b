// cKXMListenerBase: a listener bound to one receiver of the API, with the API's Start, which also
// gives inbox subjects of local services a unique "_IB." name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/client/kxm_receiver.h"
#include "messaging/client/listener_base.h"

namespace kxm::client {

class cKXMListenerBase : public cListenerBase {
 public:
  ~cKXMListenerBase() override;

  bool AssociateWithReceiver(const std::shared_ptr<cKXMReceiver>& receiver);
  void DisassociateFromReceiver();
  // Subscribes to the subject on the associated receiver, waiting for the daemon's answer.
  cSubscriber* Start(cSubject& subject, bool resubscribe, uint32_t option1 = 0,
                     uint32_t option2 = 0);
  const std::shared_ptr<cKXMReceiver>& Receiver() const { return m_receiver; }

  // "_IB." + 32 lowercase hexadecimal digits of a new GUID + "." + the host's first IPv4 address.
  static std::string UniqueInboxName();

 private:
  std::shared_ptr<cKXMReceiver> m_receiver;
};

}  // namespace kxm::client
