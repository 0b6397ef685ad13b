// cPGMSenderCollection: one shared cPGMSender per local interface, made on first demand; and
// cPGMSenderManager, the process-wide collection for sending directly (not offloaded).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/sys/read_write_lock.h"
#include "messaging/transport/publish/pgm_sender.h"
#include "messaging/transport/sys/net_address.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::pgm {

class cPGMSenderCollection {
 public:
  // The interface's sender, made when missing. None (logged) for the loopback address, for an
  // address of another machine, and when the socket cannot be made (the next call tries again).
  std::shared_ptr<cPGMSender> GetSender(const kxm::net::Address& iface);
  size_t Size();

 private:
  kx_coreutils_ns::ReadWriteLock m_lock;
  std::unordered_map<uint32_t, std::shared_ptr<cPGMSender>> m_senders;
};

class cPGMSenderManager : public kxm::util::Singleton<cPGMSenderManager, 1> {
 public:
  std::shared_ptr<cPGMSender> GetSender(const kxm::net::Address& iface) {
    return m_senders.GetSender(iface);
  }

 private:
  friend class kxm::util::Singleton<cPGMSenderManager, 1>;
  cPGMSenderManager() = default;

  cPGMSenderCollection m_senders;
};

}  // namespace kxm::pgm
