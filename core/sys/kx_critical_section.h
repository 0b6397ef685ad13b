// KXCriticalSection: the system's lock. A recursive section on the heap with a shared reference
// count, so copies share one section and the owning object may move while the section stays.
// Always entered through CriticalSectionLock (critical_section_lock.h) or directly via the
// section pointer; the section records its owning thread for the deadlock report.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"

namespace kx_coreutils_ns {

// The shared section record that CriticalSectionLock enters and leaves.
using KXSectionRecord = kx_platform_ns::CriticalSection;

class KXCriticalSection {
 public:
  // Every lock of the system is created with the spin count 3000.
  explicit KXCriticalSection(uint32_t spinCount = 3000);
  // Copies share the section and raise the count.
  KXCriticalSection(const KXCriticalSection& other) noexcept;
  KXCriticalSection& operator=(const KXCriticalSection& other) noexcept;
  // Moving leaves the source empty (no section; destroying it does nothing).
  KXCriticalSection(KXCriticalSection&& other) noexcept;
  KXCriticalSection& operator=(KXCriticalSection&& other) noexcept;
  virtual ~KXCriticalSection();

  // Drops this object's reference; the last one deletes the section and the count.
  void Release() noexcept;

  // The shared section, null when empty.
  KXSectionRecord* GetCriticalSection() const { return m_section; }
  // The number of objects sharing the section (0 when empty).
  int32_t GetReferenceCount() const;

  void Enter() const { m_section->Enter(); }
  bool TryEnter() const { return m_section->TryEnter(); }
  void Leave() const { m_section->Leave(); }
  // The thread that holds the section, 0 when free.
  uint32_t GetOwningThread() const { return m_section != nullptr ? m_section->OwningThread() : 0; }

 private:
  KXSectionRecord* m_section = nullptr;
  int32_t* m_refCount = nullptr;
};

// A KXCriticalSection with an entry count kept by its users (changed only while held).
class KXExtendedCriticalSection : public KXCriticalSection {
 public:
  explicit KXExtendedCriticalSection(uint32_t spinCount = 3000) : KXCriticalSection(spinCount) {}
  ~KXExtendedCriticalSection() override = default;

  int32_t m_entryCount = 0;
};

}  // namespace kx_coreutils_ns
