// cPublisher: the client publisher that every sender on one subject (with one recoverability)
// shares. When it is initialised it decides, once, which delivery paths its messages take: the
// local publisher (subscribers in this machine's pool), the proxy publisher (the daemon's proxy
// queue) and the PGM publisher (multicast). It frames outgoing messages for its subject and
// publishes each one on its paths, by reference: a path that is not the last gets a second
// handle on the same buffer, never a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "messaging/client/frame_template.h"
#include "messaging/client/path_gate.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/timing_collector.h"
#include "messaging/transport/publish/local_publisher.h"
#include "messaging/transport/publish/pgm_publisher.h"
#include "messaging/transport/publish/proxy_publisher.h"
#include "messaging/transport/sys/stats_by_service_container.h"
#include "messaging/transport/sys/subject.h"

namespace kxm::client {

using kxm::message::cSubject;

class cPublisher {
 public:
  // Results of PublishData and of the paths.
  static constexpr int kDone = 0, kDropped = -1, kQueueFull = 2, kFailed = 3, kTooLarge = 4;

  cPublisher();
  virtual ~cPublisher();
  cPublisher(const cPublisher&) = delete;
  cPublisher& operator=(const cPublisher&) = delete;

  // Counted by its holders (the manager's map and clean-up list, senders).
  virtual void DestroyIntrusivePointer() { delete this; }
  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) DestroyIntrusivePointer();
  }
  int32_t RefCount() const { return m_refs.load(std::memory_order_acquire); }

  // Stores the subject and chooses and builds the paths; false (logged) when the subject cannot
  // be published on or a path cannot be built. Called with the gate held exclusively.
  bool InitializePublisher(const cSubject& subject, bool unrecoverable, int32_t channel);
  // After a daemon reconnection: the paths are rebuilt on the current pool.
  bool Reinitialize();

  // Writes the frame of a freshly stamped first block: the subject, the reply subject (when
  // given), the unrecoverable mark, the timing option and the data length placeholder.
  bool InitializeMessage(kx_smq_ns::sIPCMessagePtr& message, const cSubject* reply,
                         kxm::util::cTimingCollector* collector);
  // As InitializeMessage, for a block stamped just now: without reply subject and timing option
  // the frame built at initialisation is copied in.
  bool InitializeStampedMessage(kx_smq_ns::sIPCMessagePtr& message, const cSubject* reply,
                                kxm::util::cTimingCollector* collector);
  // Publishes on the local, proxy and PGM paths; the caller's pointer is always consumed.
  // 0, or the largest path result; 3 when not initialised or the message is malformed, 4 when
  // its data is longer than 32768 bytes.
  int PublishData(kx_smq_ns::sIPCMessagePtr& message, int pgmSendOption, int blocking);

  const cSubject& Subject() const { return m_subject; }
  bool Unrecoverable() const { return m_unrecoverable; }
  int32_t Channel() const { return m_channel; }
  bool Initialized() const { return m_initialized.load(std::memory_order_acquire); }
  bool InboxBroadcast() const { return m_inboxBroadcast; }
  bool LocalSuffices() const { return m_localSuffices.load(std::memory_order_acquire); }
  bool HasLocalPath() const { return m_local != nullptr; }
  bool HasProxyPath() const { return m_proxy != nullptr; }
  bool HasPGMPath() const { return m_pgm != nullptr; }
  kxm::subscription::cLocalPublisher* LocalPath() const { return m_local.get(); }
  kxm::pgm::cPGMPublisher* PGMPath() const { return m_pgm.get(); }
  const cFrameTemplate& FrameTemplate() const { return m_frame; }

  // Clean-up bookkeeping of the publisher manager.
  uint32_t CleanupStamp() const { return m_cleanupStamp.load(std::memory_order_acquire); }
  void SetCleanupStamp(uint32_t stamp) { m_cleanupStamp.store(stamp, std::memory_order_release); }
  bool RecentlyUsed() const { return m_recentlyUsed.load(std::memory_order_acquire) != 0; }
  void SetRecentlyUsed(bool used) { m_recentlyUsed.store(used ? 1 : 0, std::memory_order_release); }

  // Senders hold it shared while they publish; initialisation holds it exclusively.
  cPathGate& Gate() { return m_gate; }

 private:
  void DestroyPaths();
  // Frames a first block: offsets, subject, reply subject, unrecoverable mark, timing option and
  // the data length placeholder; the used length then ends at the data offset.
  bool WriteFrame(kxm::message::MessageHeader header, const cSubject* reply,
                  kxm::util::cTimingCollector* collector);
  // The local path's part of PublishData: statistics, the push, the inbox-broadcast check.
  void PublishLocal(kx_smq_ns::sIPCMessagePtr& message, kxm::message::MessageHeader header,
                    int& overall);

  std::atomic<int32_t> m_refs{0};
  std::unique_ptr<kxm::subscription::cLocalPublisher> m_local;
  std::unique_ptr<kxm::pgm::cPGMPublisher> m_pgm;
  std::unique_ptr<kxm::proxy::cProxyPublisher> m_proxy;
  cSubject m_subject;
  bool m_unrecoverable = false;
  int32_t m_channel = -1;
  std::unique_ptr<kxm::stats::cStatsByServiceContainer> m_stats;
  std::atomic<bool> m_initialized{false};
  std::atomic<uint32_t> m_cleanupStamp{0};
  std::atomic<uint8_t> m_recentlyUsed{1};
  bool m_inboxBroadcast = false;
  std::atomic<bool> m_localSuffices{false};
  // The frame of a message without reply subject and timing option, copied into each such one.
  cFrameTemplate m_frame;
  cPathGate m_gate;
};

}  // namespace kxm::client
