// Shared client publishers: creation, clean-up after their last sender, re-initialisation.
#include "messaging/client/publisher_manager.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::client {

namespace {

std::string PrintableSubject(const cSubject& subject) {
  char text[256];
  return subject.AsString(text, sizeof text);
}

uint32_t TimeoutPasses() { return cKXMClientConfigInfo::Get()->GetPublisherTimeoutIntvl(); }

// The newest entries of the clean-up list looked at, when a publisher is scheduled, for reply
// publishers whose inbox has gone: an answered inbox is usually closed by the next reply.
constexpr size_t kRecentEntries = 16;

bool PoolRunsLow() {
  auto* manager = kxm::ipc::cPoolManager::Instance();
  const std::shared_ptr<kxm::ipc::cKXMPool> pool = manager ? manager->GetPool() : nullptr;
  return pool && pool->Pool() && pool->Pool()->RunsLow();
}

// A publisher to an inbox of this host whose inbox nobody listens to any more: its subject can
// never be delivered to again.
bool InboxHasGone(cPublisher& publisher) {
  const int kind = publisher.Subject().GetKind();
  if (kind != cSubject::kInboxAddress && kind != cSubject::kNamedInbox) return false;
  cPathGate::SharedHolder hold(publisher.Gate());
  if (!publisher.Initialized() || !publisher.HasLocalPath() || publisher.HasPGMPath() ||
      publisher.HasProxyPath())
    return false;
  return publisher.LocalPath()->ResolvedListenerCount() == 0;
}

}  // namespace

cPublisherManager::cPublisherManager() : m_publishers(11) { m_publishers.max_load_factor(1.0f); }

void cPublisherManager::Clear() {
  {
    kx_coreutils_ns::WriteLockHolder hold(m_listLock);
    m_cleanup.clear();
  }
  kx_coreutils_ns::WriteLockHolder hold(m_mapLock);
  m_publishers.clear();
}

PublisherRef cPublisherManager::GetPublisher(const cSubject& subject, bool unrecoverable,
                                             int32_t channel, bool daemonConnected) {
  PublisherKey key{subject, static_cast<uint8_t>(unrecoverable ? 1 : 0)};
  {
    kx_coreutils_ns::ReadLockHolder hold(m_mapLock);
    const auto found = m_publishers.find(key);
    if (found != m_publishers.end()) return found->second;
  }
  if (!daemonConnected) {
    KXM_LOG(2, 10118550, "Unable to create publisher %s Daemon is not connected!",
            PrintableSubject(subject).c_str());
    return {};
  }
  // A new publisher takes pool records: when they run short, idle publishers give theirs back
  // first instead of leaving every process of the host without.
  if (PoolRunsLow()) ReleaseIdlePublishers();
  kx_coreutils_ns::WriteLockHolder hold(m_mapLock);
  const auto found = m_publishers.find(key);
  if (found != m_publishers.end()) return found->second;  // a concurrent creator was first
  PublisherRef publisher(new cPublisher());
  publisher->SetCleanupStamp(TimeoutPasses() + CleanupPass());
  bool initialized;
  {
    cPathGate::ExclusiveHolder own(publisher->Gate());
    initialized = publisher->InitializePublisher(subject, unrecoverable, channel);
  }
  if (!initialized) return {};
  m_publishers.emplace(std::move(key), publisher);
  return publisher;
}

void cPublisherManager::ScheduleCleanup(const PublisherRef& publisher) {
  kx_coreutils_ns::WriteLockHolder hold(m_listLock);
  publisher->SetCleanupStamp(TimeoutPasses() + CleanupPass());
  publisher->SetRecentlyUsed(false);
  m_cleanup.push_back(publisher);
  // The entry just added is still held by its closing sender, so it stays.
  const size_t recent = std::min(m_cleanup.size(), kRecentEntries);
  DropIdleLocked(std::prev(m_cleanup.end(), static_cast<std::ptrdiff_t>(recent)),
                 [](cPublisher& idle) { return InboxHasGone(idle); });
}

size_t cPublisherManager::ReleaseIdlePublishers() {
  kx_coreutils_ns::WriteLockHolder hold(m_listLock);
  return DropIdleLocked(m_cleanup.begin(), [](cPublisher&) { return true; });
}

template <typename Drop>
size_t cPublisherManager::DropIdleLocked(std::list<PublisherRef>::iterator first, Drop drop) {
  size_t dropped = 0;
  for (auto it = first; it != m_cleanup.end();) {
    cPublisher& publisher = **it;
    // Counts of 2: held by the map and this list only, as in a clean-up pass.
    if (publisher.RecentlyUsed() || publisher.RefCount() != 2 || !drop(publisher)) {
      ++it;
      continue;
    }
    {
      kx_coreutils_ns::WriteLockHolder map(m_mapLock);
      const auto found = m_publishers.find(PublisherKey{
          publisher.Subject(), static_cast<uint8_t>(publisher.Unrecoverable() ? 1 : 0)});
      if (publisher.RefCount() != 2 || found == m_publishers.end() ||
          found->second.get() != &publisher) {
        ++it;
        continue;
      }
      m_publishers.erase(found);
    }
    it = m_cleanup.erase(it);  // the last reference: its paths give their records back
    ++dropped;
  }
  return dropped;
}

void cPublisherManager::CleanupPublishers() {
  const uint32_t pass = s_cleanupPass.fetch_add(1, std::memory_order_acq_rel) + 1;
  const uint32_t limit = TimeoutPasses();
  kx_coreutils_ns::WriteLockHolder hold(m_listLock);
  while (!m_cleanup.empty()) {
    cPublisher* publisher = m_cleanup.front().get();
    if (pass - publisher->CleanupStamp() > limit) break;  // not due; later entries are younger
    // Counts of 2: held by the map and this list only.
    if (!publisher->RecentlyUsed() && publisher->RefCount() == 2) {
      kx_coreutils_ns::WriteLockHolder map(m_mapLock);
      if (publisher->RefCount() == 2)
        m_publishers.erase(PublisherKey{publisher->Subject(),
                                        static_cast<uint8_t>(publisher->Unrecoverable() ? 1 : 0)});
    } else if (publisher->RefCount() == 2) {
      publisher->SetRecentlyUsed(false);
      publisher->SetCleanupStamp(limit + pass);
      m_cleanup.push_back(m_cleanup.front());
    }
    m_cleanup.pop_front();
  }
}

bool cPublisherManager::ReinitializePublishers() {
  kx_coreutils_ns::ReadLockHolder hold(m_mapLock);
  bool all = true;
  for (auto& [key, publisher] : m_publishers) all = publisher->Reinitialize() && all;
  return all;
}

size_t cPublisherManager::PublisherCount() {
  kx_coreutils_ns::ReadLockHolder hold(m_mapLock);
  return m_publishers.size();
}

size_t cPublisherManager::CleanupListSize() {
  kx_coreutils_ns::ReadLockHolder hold(m_listLock);
  return m_cleanup.size();
}

bool cKXMPublisherBase::Initialize(const cSubject& subject, bool unrecoverable,
                                   bool daemonConnected, int32_t channel) {
  const char* text = subject.InboxText();
  const size_t length = strnlen(text, cSubject::kNameSize);
  if (std::memchr(text, '*', length) || std::memchr(text, '>', length)) {
    KXM_LOG(0, 10118507, "Cannot create publisher on wildcard subject: %s", text);
    return false;
  }
  if (subject.GetKind() == cSubject::kInboxAddress && subject.AddressWord() == 0) {
    KXM_LOG(0, 10118508, "Cannot create publisher on an unitialized inbox subject: %s", text);
    return false;
  }
  m_publisher =
      cPublisherManager::Instance()->GetPublisher(subject, unrecoverable, channel, daemonConnected);
  if (!m_publisher) return false;
  m_publisher->SetRecentlyUsed(true);
  return true;
}

void cKXMPublisherBase::Close() {
  if (!m_publisher) return;
  m_publisher->SetRecentlyUsed(true);
  if (m_publisher->RefCount() == 2) cPublisherManager::Instance()->ScheduleCleanup(m_publisher);
  m_publisher.Reset();
}

}  // namespace kxm::client
