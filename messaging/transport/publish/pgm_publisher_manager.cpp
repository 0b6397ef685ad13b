// The PGM publisher manager: the daemon's PGM output queue and the two offloaded senders.
#include "messaging/transport/publish/pgm_publisher_manager.h"

#include <algorithm>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/publish/pgm_client_settings.h"

namespace kxm::pgm {

namespace {
constexpr size_t kSenderCount = 2;
}  // namespace

cPGMPublisherManager::~cPGMPublisherManager() {
  kx_coreutils_ns::WriteLockHolder write(m_lock);
  m_writer = kx_smq_ns::QueueWriter();
  m_senders.clear();
  m_replaced.clear();
}

bool cPGMPublisherManager::OpenWriter() {
  const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
  kx_smq_ns::QueueKey key;
  key.m_name = kxm::ipc::PGMOutMgrQueueName();
  m_writer = kx_smq_ns::QueueWriter();
  return pool && m_writer.Open(pool->Pool(), key);
}

std::unique_ptr<cOffloadedPGMSender> cPGMPublisherManager::StartSender(size_t index,
                                                                       uint32_t queueLimit) {
  // Only the second sender may shape: publishers that must not wait use the first.
  const bool shaping = index != 0 && GetPGMClientSettings().m_tsEnable;
  auto sender = std::make_unique<cOffloadedPGMSender>(shaping);
  if (!sender->Start(queueLimit)) return nullptr;
  return sender;
}

bool cPGMPublisherManager::Initialize(uint16_t /*unused*/, uint32_t queueLimit) {
  kx_coreutils_ns::WriteLockHolder write(m_lock);
  if (!m_senders.empty()) return false;
  if (!OpenWriter()) return false;
  m_senders.reserve(kSenderCount);
  for (size_t i = 0; i < kSenderCount; ++i) {
    auto sender = StartSender(i, queueLimit);
    if (!sender) return false;  // a sender already started stays
    m_senders.push_back(std::move(sender));
  }
  return true;
}

bool cPGMPublisherManager::Reinitialize(uint32_t queueLimit) {
  {
    kx_coreutils_ns::WriteLockHolder write(m_lock);
    (void)OpenWriter();  // a writer that cannot be reopened is retried by Push
  }
  // Senders start without the lock; only the swap of a slot takes it. An old sender stays alive
  // in the replaced list, so a publisher that still holds it is not left dangling.
  bool all = true;
  for (size_t i = 0; i < kSenderCount; ++i) {
    std::unique_ptr<cOffloadedPGMSender> fresh = StartSender(i, queueLimit);
    if (!fresh) all = false;
    kx_coreutils_ns::WriteLockHolder write(m_lock);
    if (i >= m_senders.size()) m_senders.resize(i + 1);
    if (m_senders[i]) {
      m_senders[i]->CloseQueue();
      m_replaced.push_back(std::move(m_senders[i]));
    }
    m_senders[i] = std::move(fresh);
  }
  return all;
}

void cPGMPublisherManager::DestroyReplacedSenders() {
  std::vector<std::unique_ptr<cOffloadedPGMSender>> gone;
  {
    kx_coreutils_ns::WriteLockHolder write(m_lock);
    gone.swap(m_replaced);
  }
}

kx_smq_ns::SMQResult cPGMPublisherManager::Push(kx_smq_ns::sIPCMessagePtr& request) {
  {
    kx_coreutils_ns::ReadLockHolder read(m_lock);
    const kx_smq_ns::SMQResult result = m_writer.Push(request);
    if (result != kx_smq_ns::SMQ_POOL_MISMATCH) return result;
  }
  kx_coreutils_ns::WriteLockHolder write(m_lock);
  kx_smq_ns::SMQResult result = m_writer.Push(request);
  if (result == kx_smq_ns::SMQ_POOL_MISMATCH && OpenWriter()) result = m_writer.Push(request);
  return result;
}

cOffloadedPGMSender* cPGMPublisherManager::GetOffloadedSender(size_t index) {
  kx_coreutils_ns::ReadLockHolder read(m_lock);
  return index < m_senders.size() ? m_senders[index].get() : nullptr;
}

bool cPGMPublisherManager::OffloadIdle() {
  kx_coreutils_ns::ReadLockHolder read(m_lock);
  return std::all_of(m_senders.begin(), m_senders.end(),
                     [](const auto& s) { return s == nullptr || s->Idle(); });
}

size_t cPGMPublisherManager::SenderCount() {
  kx_coreutils_ns::ReadLockHolder read(m_lock);
  size_t n = 0;
  for (const auto& s : m_senders) n += s != nullptr;
  return n;
}

size_t cPGMPublisherManager::ReplacedCount() {
  kx_coreutils_ns::ReadLockHolder read(m_lock);
  return m_replaced.size();
}

bool cPGMPublisherManager::WriterOpen() {
  kx_coreutils_ns::ReadLockHolder read(m_lock);
  return m_writer.Record() ? true : false;
}

}  // namespace kxm::pgm
