// cPublisherManager: the process's map of shared client publishers, keyed by subject and
// recoverability. A publisher is made on first use, kept for PublisherTimeoutIntvl clean-up
// passes after its last sender has gone (so that a new sender on the subject reuses it), and
// rebuilt on the new pool after a daemon reconnection. Idle publishers give their pool records
// back sooner where keeping them would cost the whole host: a reply publisher once its inbox has
// gone, and every idle publisher when the pool runs low.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "core/sys/read_write_lock.h"
#include "messaging/client/intrusive_ref.h"
#include "messaging/client/publisher.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::client {

using PublisherRef = kx_coreutils_ns::IntrusiveRef<cPublisher>;

struct PublisherKey {
  cSubject m_subject;
  uint8_t m_unrecoverable = 0;
  bool operator==(const PublisherKey& other) const {
    return m_unrecoverable == other.m_unrecoverable && m_subject == other.m_subject;
  }
};

struct PublisherKeyHash {
  // The subject's hash combined with the flag by Boost's hash-combining step.
  size_t operator()(const PublisherKey& key) const {
    const uint32_t h = key.m_subject.Hash();
    return h ^ (uint32_t{key.m_unrecoverable} + 0x9E3779B9u + (h << 6) + (h >> 2));
  }
};

class cPublisherManager : public kxm::util::Singleton<cPublisherManager, 1> {
 public:
  ~cPublisherManager() override { Clear(); }
  // Empties the clean-up list and the map, releasing every publisher.
  void Clear();

  // The shared publisher of the subject; a new one only while the daemon is connected. Null
  // (logged) when it cannot be made.
  PublisherRef GetPublisher(const cSubject& subject, bool unrecoverable, int32_t channel,
                            bool daemonConnected);
  // Puts a publisher whose last sender has gone on the clean-up list.
  void ScheduleCleanup(const PublisherRef& publisher);
  // One clean-up pass: publishers idle for PublisherTimeoutIntvl passes leave the map.
  void CleanupPublishers();
  // Rebuilds every publisher's paths on the current pool; true when all succeeded.
  bool ReinitializePublishers();

  // Drops every idle publisher now (as a clean-up pass would once they are due); the number
  // dropped. Called when the pool runs low.
  size_t ReleaseIdlePublishers();

  size_t PublisherCount();
  size_t CleanupListSize();
  static uint32_t CleanupPass() { return s_cleanupPass.load(std::memory_order_acquire); }

 private:
  friend class kxm::util::Singleton<cPublisherManager, 1>;
  cPublisherManager();

  // With the list lock held: drops the publishers among [first, m_cleanup.end()) that no sender
  // holds and that `drop` selects, from the list and the map.
  template <typename Drop>
  size_t DropIdleLocked(std::list<PublisherRef>::iterator first, Drop drop);

  kx_coreutils_ns::ReadWriteLock m_mapLock;
  std::unordered_map<PublisherKey, PublisherRef, PublisherKeyHash> m_publishers;
  kx_coreutils_ns::ReadWriteLock m_listLock;
  std::list<PublisherRef> m_cleanup;

  static inline std::atomic<uint32_t> s_cleanupPass{0};
};

// The sender's binding to its shared client publisher.
class cKXMPublisherBase {
 public:
  cKXMPublisherBase() = default;
  virtual ~cKXMPublisherBase() { Close(); }
  cKXMPublisherBase(const cKXMPublisherBase&) = default;
  cKXMPublisherBase& operator=(const cKXMPublisherBase&) = default;

  // Binds to the subject's publisher; false (logged) for wildcard subjects, inbox subjects
  // without address, or when no publisher could be had.
  bool Initialize(const cSubject& subject, bool unrecoverable, bool daemonConnected,
                  int32_t channel);
  // Lets go of the publisher; one that only the manager still holds is scheduled for clean-up.
  void Close();

  const PublisherRef& Publisher() const { return m_publisher; }

 protected:
  PublisherRef m_publisher;
};

}  // namespace kxm::client
