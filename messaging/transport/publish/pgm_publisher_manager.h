// cPGMPublisherManager: the process's writer into the daemon's PGM output queue ("PGMOutMgr")
// and the two offloaded PGM senders through which multicast data leaves the process (the first
// never shapes; the second shapes when the client configuration says so). Both are rebuilt on
// the new pool after a daemon reconnection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/sys/read_write_lock.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/publish/offloaded_pgm_sender.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::pgm {

class cPGMPublisherManager : public kxm::util::Singleton<cPGMPublisherManager, 1> {
 public:
  ~cPGMPublisherManager() override;

  // Opens "PGMOutMgr" in the current pool and starts the two offloaded senders with the queue
  // limit. Refused (false) when senders exist already. The first parameter is not used.
  bool Initialize(uint16_t unused, uint32_t queueLimit);
  // After a reconnection: reopens the writer on the new pool and replaces each sender by a new
  // one; the old ones keep their place in the replaced list, their queues closed. True only when
  // every new sender started.
  bool Reinitialize(uint32_t queueLimit);
  // Destroys the senders replaced by the last Reinitialize.
  void DestroyReplacedSenders();
  // Pushes a resolve or forward request to the daemon's PGM publisher manager, reopening the
  // writer once when the request's pool is not the writer's.
  kx_smq_ns::SMQResult Push(kx_smq_ns::sIPCMessagePtr& request);

  // The sender publishers bind to (the second), or null.
  cOffloadedPGMSender* GetOffloadedSender(size_t index);
  // Whether every sender has sent everything handed to it.
  bool OffloadIdle();
  size_t SenderCount();
  size_t ReplacedCount();
  bool WriterOpen();
  kx_coreutils_ns::ReadWriteLock& Lock() { return m_lock; }

 private:
  friend class kxm::util::Singleton<cPGMPublisherManager, 1>;
  cPGMPublisherManager() = default;

  bool OpenWriter();
  // A new started sender for slot `index`, or null (the failed one is destroyed).
  std::unique_ptr<cOffloadedPGMSender> StartSender(size_t index, uint32_t queueLimit);

  kx_smq_ns::QueueWriter m_writer;
  std::vector<std::unique_ptr<cOffloadedPGMSender>> m_senders;
  std::vector<std::unique_ptr<cOffloadedPGMSender>> m_replaced;
  kx_coreutils_ns::ReadWriteLock m_lock;
};

}  // namespace kxm::pgm
