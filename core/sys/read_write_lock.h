// ReadWriteLock: a writer-preferring shared/exclusive lock. A writer keeps the critical section
// for the whole time it holds the write lock, so readers arriving while it waits for earlier
// readers to drain block until it releases. Only the last reader out wakes a waiting writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sys/kx_critical_section.h"
#include "core/sys/sys_thread_condition.h"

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

// A scoped hold of one kind on a ReadWriteLock; releases every hold it took.
template <void (ReadWriteLock::*Take)(), void (ReadWriteLock::*Give)()>
class BasicLockHolder {
 public:
  explicit BasicLockHolder(ReadWriteLock& lock, bool take = true) : m_lock(&lock) {
    if (take) {
      Lock();
    }
  }
  BasicLockHolder(const BasicLockHolder&) = delete;
  BasicLockHolder& operator=(const BasicLockHolder&) = delete;
  ~BasicLockHolder() { Release(); }

  void Lock() {
    (m_lock->*Take)();
    m_count.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() {
    while (m_count.load(std::memory_order_relaxed) > 0) {
      (m_lock->*Give)();
      m_count.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  int32_t GetCount() const { return m_count.load(std::memory_order_relaxed); }

 private:
  ReadWriteLock* m_lock;
  std::atomic<int32_t> m_count{0};
};

// Scoped shared hold.
class ReadLockHolder
    : public BasicLockHolder<&ReadWriteLock::LockRead, &ReadWriteLock::UnlockRead> {
 public:
  using BasicLockHolder::BasicLockHolder;
};

// Scoped exclusive hold.
class WriteLockHolder
    : public BasicLockHolder<&ReadWriteLock::LockWrite, &ReadWriteLock::UnlockWrite> {
 public:
  using BasicLockHolder::BasicLockHolder;
};

}  // namespace kx_coreutils_ns
