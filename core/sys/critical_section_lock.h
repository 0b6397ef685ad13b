// CriticalSectionLock: the scoped lock through which code enters and leaves a
// KXCriticalSection. It counts its own entries and leaves as often on Unlock or destruction.
// With deadlock detection on (setting "Cofrax.Core.EnableDeadlockDetection", read once per
// process), a wait longer than 15000 ms writes a report naming the owning thread, then waits on.
#pragma once

#include <cstdint>

#include "core/sys/kx_critical_section.h"

namespace kx_coreutils_ns {

class CriticalSectionLock {
 public:
  static constexpr uint32_t kDeadlockReportLimitMs = 15000;
  static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

  // Binds to the section; with enter it enters at once (plain blocking enter) and counts 1.
  explicit CriticalSectionLock(const KXCriticalSection& section, bool enter = true);
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
  ~CriticalSectionLock() { Unlock(); }

  // Enters (with the deadlock report when detection is on); the count rises by one.
  void Lock();
  // Tries for up to limitMs (kWaitForever: without limit): 74 yields, then 1 ms sleeps until
  // more than the limit has passed. True when entered (count plus one).
  bool TryLockFor(uint32_t limitMs);
  // TryLockFor(limitMs); on failure writes the deadlock report and enters anyway.
  void LockWithDeadlockReport(uint32_t limitMs);
  // Leaves the section once for every entry this object holds.
  void Unlock();

  uint32_t GetCount() const { return m_count; }

 private:
  KXSectionRecord* m_section;
  uint32_t m_count = 0;
};

// The two once-per-process settings (read from the configuration store on first use when it
// is loaded, else fixed at their defaults false and 2).
bool IsDeadlockDetectionEnabled();
int32_t GetDeadlockMiniDumpType();

namespace detail {
// Forgets the two cached settings so that the next use reads them again (tests).
void ResetLockSettingsCache();
}  // namespace detail

}  // namespace kx_coreutils_ns
