// ReadWriteLock: a writer-preferring shared/exclusive lock. A writer keeps the critical section
// for the whole time it holds the write lock, so readers arriving while it waits for earlier
// readers to drain block until it releases. Only the last reader out wakes a waiting writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/kx_critical_section.h"
#include "core/sys_thread_condition.h"

namespace kx_coreutils_ns {

class ReadWriteLock {
 public:
  ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;
  ~ReadWriteLock();

  void LockRead();
  void UnlockRead();
  // Throws std::runtime_error "SysConditionWait Error" when the wait fails, with the section
  // still entered by the calling thread.
  void LockWrite();
  void UnlockWrite();

  int32_t GetReaderCount() const { return m_readers.load(std::memory_order_acquire); }
  int32_t GetWriterCount() const { return m_writers.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> m_readers{0};
  std::atomic<int32_t> m_writers{0};
  KXExtendedCriticalSection m_section{3000};
  SYSThreadCondition m_readersDrained{false};
};

// Scoped shared hold; releases every hold it took.
class ReadLockHolder {
 public:
  explicit ReadLockHolder(ReadWriteLock& lock, bool take = true);
  ReadLockHolder(const ReadLockHolder&) = delete;
  ReadLockHolder& operator=(const ReadLockHolder&) = delete;
  ~ReadLockHolder() { Release(); }

  void Lock();
  void Release();
  int32_t GetCount() const { return m_count.load(std::memory_order_relaxed); }

 private:
  ReadWriteLock* m_lock;
  std::atomic<int32_t> m_count{0};
};

// Scoped exclusive hold; releases every hold it took.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(ReadWriteLock& lock, bool take = true);
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  ~WriteLockHolder() { Release(); }

  void Lock();
  void Release();
  int32_t GetCount() const { return m_count.load(std::memory_order_relaxed); }

 private:
  ReadWriteLock* m_lock;
  std::atomic<int32_t> m_count{0};
};

}  // namespace kx_coreutils_ns
