// The API listener's receiver binding and start, with unique inbox names for local services.
#include "messaging/client/kxm_listener_base.h"

#include <cstdio>
#include <random>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/net_address.h"

namespace kxm::client {

// The receiver keeps a plain pointer to this listener, so it has to be taken out of the receiver's
// set before the object is gone.
cKXMListenerBase::~cKXMListenerBase() { DisassociateFromReceiver(); }

// A listener has at most one receiver at a time. A second call is refused, even for the same
// receiver, until DisassociateFromReceiver has run.
bool cKXMListenerBase::AssociateWithReceiver(const std::shared_ptr<cKXMReceiver>& receiver) {
  if (!receiver) {
    KXM_LOG(0, 10119868, "cKXMListenerBase::AssociateWithReceiver; passed in receiver is NULL!");
    return false;
  }
  if (m_receiver) {
    KXM_LOG(0, 10119869,
            "cKXMListenerBase::AssociateWithReceiver; listener is already associated with a "
            "receiver, call DisassociateFromReceiver before trying to associate it with a new "
            "receiver.!");
    return false;
  }
  m_receiver = receiver;
  return m_receiver->AddListener(this);
}

void cKXMListenerBase::DisassociateFromReceiver() {
  if (!m_receiver) return;
  // Waits for the receiver's listener lock, so a round of callbacks running on another thread ends
  // first. The reference is dropped afterwards because it may be the last one keeping the receiver
  // alive.
  m_receiver->RemoveListener(this);
  m_receiver.reset();
}

std::string cKXMListenerBase::UniqueInboxName() {
  // A version-4 GUID from the system's random source.
  std::random_device source;
  uint8_t guid[16];
  for (int i = 0; i < 16; i += 4) {
    // Each 32-bit draw fills four bytes, lowest first: 0x11223344 is stored as 44 33 22 11.
    const uint32_t r = source();
    for (int k = 0; k < 4; ++k) guid[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // The version goes into the high half of byte 7 and the variant into the top two bits of byte 8;
  // the other bits stay random. For example 0xAB becomes 0x4B in byte 7, and 0xFF becomes 0xBF in
  // byte 8.
  guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
  std::string name = "_IB.";
  char hex[3];
  for (uint8_t b : guid) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    name.append(hex);
  }
  name.append(".");
  name.append(kxm::net::GetFirstLocalAddressText());
  return name;
}

// The caller's subject is changed in place for an inbox address, so after the call it holds the
// name or words that were actually subscribed.
cSubscriber* cKXMListenerBase::Start(cSubject& subject, bool resubscribe, uint32_t option1,
                                     uint32_t option2) {
  if (!m_receiver) {
    KXM_LOG(0, 10119866,
            "cKXMListenerBase::Start; AssociateWithReceiver needs to be called first!");
    return nullptr;
  }
  if (subject.GetKind() == cSubject::kInboxAddress) {
    if (cKXMClientConfigInfo::Get()->IsLocalService(subject.Service())) {
      // Service and option are saved first and set again after SetNamed, so the renamed subject
      // keeps both whatever SetNamed does to them.
      const std::string name = UniqueInboxName();
      const uint16_t service = subject.Service();
      const uint8_t option = subject.Option();
      subject.SetNamed(name.c_str(), name.size());
      subject.SetService(service);
      subject.SetOption(option);
    } else {
      subject.SetInboxWords(0, 0);
    }
  }
  return AddSubscription(m_receiver, subject, resubscribe, true, option1, option2);
}

}  // namespace kxm::client
