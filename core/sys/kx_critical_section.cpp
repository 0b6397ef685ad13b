// KXCriticalSection: the system's lock.
#include "core/sys/kx_critical_section.h"

#include <atomic>
#include <memory>

namespace kx_coreutils_ns {
namespace {

// Lets several objects share one heap-allocated section through a separate heap count that is
// changed atomically, so copies on different threads can be made and dropped at the same time. The
// constructor starts the count at 1, copying raises it, and Release lowers it; the call that takes
// it from 1 to 0 deletes both. A moved-from object holds two null pointers.
std::atomic_ref<int32_t> Count(int32_t* count) { return std::atomic_ref<int32_t>(*count); }

}  // namespace

KXCriticalSection::KXCriticalSection(uint32_t spinCount) {
  // The count stays in a unique_ptr until the section exists, so an exception while creating the
  // section does not leak it.
  auto count = std::make_unique<int32_t>(1);
  m_section = new KXSectionRecord(spinCount);
  m_refCount = count.release();
}

KXCriticalSection::KXCriticalSection(const KXCriticalSection& other) noexcept
    : m_section(other.m_section), m_refCount(other.m_refCount) {
  if (m_refCount != nullptr) {
    Count(m_refCount).fetch_add(1, std::memory_order_relaxed);
  }
}

KXCriticalSection& KXCriticalSection::operator=(const KXCriticalSection& other) noexcept {
  // Objects that already share a section are left alone, since their count would not change.
  if (this != &other && m_section != other.m_section) {
    if (other.m_refCount != nullptr) {
      Count(other.m_refCount).fetch_add(1, std::memory_order_relaxed);
    }
    Release();
    m_section = other.m_section;
    m_refCount = other.m_refCount;
  }
  return *this;
}

KXCriticalSection::KXCriticalSection(KXCriticalSection&& other) noexcept
    : m_section(other.m_section), m_refCount(other.m_refCount) {
  other.m_section = nullptr;
  other.m_refCount = nullptr;
}

KXCriticalSection& KXCriticalSection::operator=(KXCriticalSection&& other) noexcept {
  if (this != &other) {
    Release();
    m_section = other.m_section;
    m_refCount = other.m_refCount;
    other.m_section = nullptr;
    other.m_refCount = nullptr;
  }
  return *this;
}

KXCriticalSection::~KXCriticalSection() { Release(); }

void KXCriticalSection::Release() noexcept {
  if (m_refCount == nullptr) {
    return;
  }
  // fetch_sub returns the value before the decrement: of two owners, the first sees 2 and only
  // clears its pointers, the second sees 1 and deletes.
  if (Count(m_refCount).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete m_section;
    delete m_refCount;
  }
  m_section = nullptr;
  m_refCount = nullptr;
}

int32_t KXCriticalSection::GetReferenceCount() const {
  return m_refCount != nullptr ? Count(m_refCount).load(std::memory_order_relaxed) : 0;
}

}  // namespace kx_coreutils_ns
