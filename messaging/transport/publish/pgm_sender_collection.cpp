// The per-interface PGM senders of a collection.
#include "messaging/transport/publish/pgm_sender_collection.h"

#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::pgm {

std::shared_ptr<cPGMSender> cPGMSenderCollection::GetSender(const kxm::net::Address& iface) {
  const uint32_t key = iface.HostAddress();
  {
    kx_coreutils_ns::ReadLockHolder read(m_lock);
    const auto found = m_senders.find(key);
    if (found != m_senders.end()) return found->second;
  }
  const std::string text = iface.ToString();
  if (text == "127.0.0.1") {
    KXM_LOG(0, 10118235, "cPGMSenderCollection was asked for a PGMSender on a loopback interface");
    return nullptr;
  }
  if (!kxm::net::IsLocalAddress(text.c_str())) {
    KXM_LOG(0, 10118236,
            "cPGMSenderCollection was asked for a PGMSender on non-local interface with IP %s",
            text.c_str());
    return nullptr;
  }
  // Built under the write lock, so threads asking for a new interface at once share one sender.
  kx_coreutils_ns::WriteLockHolder write(m_lock);
  auto& entry = m_senders[key];
  if (!entry) {
    auto sender = std::make_shared<cPGMSender>(iface);
    if (sender->HasSocket()) {
      entry = std::move(sender);
    } else {
      m_senders.erase(key);
      return nullptr;
    }
  }
  return entry;
}

size_t cPGMSenderCollection::Size() {
  kx_coreutils_ns::ReadLockHolder read(m_lock);
  return m_senders.size();
}

}  // namespace kxm::pgm
