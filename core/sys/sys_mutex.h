// Machine-wide named mutexes: an advisory lock on a lock file in the lock directory
// (KX_LOCK_DIR, default "/run/norvale"), plus an owner record so that threads of one process
// exclude each other too. Ownership is recursive per thread. A holder that died (process or
// thread) leaves the mutex "abandoned", which the next waiter obtains.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/sys/sys_thread_condition.h"

namespace kx_coreutils_ns {

struct SysMutexState;

class SysMutex {
 public:
  SysMutex() = default;
  SysMutex(const SysMutex&) = delete;
  SysMutex& operator=(const SysMutex&) = delete;
  ~SysMutex() { Close(); }

  // Creates or opens the mutex of that name (not owned). False when this object is already
  // open (the first mutex is kept) or when the lock file cannot be opened (the system's error
  // text goes to *errorText when given). A null attributes pointer means owner-only access.
  bool Create(const char* name, const SysSecurityAttributes* attributes,
              std::string* errorText = nullptr);
  // Creates the mutex open to the owner's account and group (mode 0660).
  bool CreateWithOpenAccess(const char* name, std::string* errorText = nullptr);

  // Waits up to timeoutMs (SYS_WAIT_INFINITE: without limit); true when obtained, also when
  // its previous holder died holding it. False at once when closed; false on time-out or
  // failure with the reason in *errorText when given.
  bool Acquire(uint32_t timeoutMs, std::string* errorText = nullptr);
  // Releases one acquisition by the calling thread; false when it does not hold the mutex.
  bool Release();
  void Close();
  bool IsOpen() const { return m_state != nullptr; }

 private:
  std::shared_ptr<SysMutexState> m_state;
};

// Scoped hold: releases the mutex once per acquisition made through it.
class SysMutexLock {
 public:
  explicit SysMutexLock(SysMutex& mutex) : m_mutex(mutex) {}
  SysMutexLock(const SysMutexLock&) = delete;
  SysMutexLock& operator=(const SysMutexLock&) = delete;
  ~SysMutexLock();

  bool Acquire(uint32_t timeoutMs, std::string* errorText = nullptr);
  uint8_t GetCount() const { return m_count; }

 private:
  SysMutex& m_mutex;
  uint8_t m_count = 0;
};

}  // namespace kx_coreutils_ns
