/*
 * Implements the shared and exclusive lock and its two scoped holders. Readers only pass through
 * the section and are then tracked by a counter, while a writer stays inside it until it unlocks.
 * The holders count their own holds and give back that many on release.
 */
#include "core/read_write_lock.h"

namespace kx_coreutils_ns {

ReadWriteLock::ReadWriteLock() = default;

ReadWriteLock::~ReadWriteLock() { m_readersDrained.Close(); }

void ReadWriteLock::LockRead() {
  // Passing through the section queues readers behind a writer that holds it.
  m_section.Enter();
  m_readers.fetch_add(1, std::memory_order_acq_rel);
  m_section.Leave();
}

void ReadWriteLock::UnlockRead() {
  // The count before the subtraction is tested, so 1 means this was the last reader.
  if (m_readers.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      m_writers.load(std::memory_order_acquire) != 0) {
    m_readersDrained.Signal();
  }
}

// The calling thread must not have a read hold of its own: that count would keep the loop waiting.
void ReadWriteLock::LockWrite() {
  m_section.Enter();
  // UnlockWrite takes this extra count back before it leaves the section.
  ++m_section.m_entryCount;
  m_writers.fetch_add(1, std::memory_order_acq_rel);
  while (m_readers.load(std::memory_order_acquire) != 0) {
    SysConditionWait(m_readersDrained, SYS_WAIT_INFINITE);
  }
}

void ReadWriteLock::UnlockWrite() {
  m_writers.fetch_sub(1, std::memory_order_acq_rel);
  --m_section.m_entryCount;
  m_section.Leave();
}

ReadLockHolder::ReadLockHolder(ReadWriteLock& lock, bool take) : m_lock(&lock) {
  if (take) {
    Lock();
  }
}

void ReadLockHolder::Lock() {
  m_lock->LockRead();
  m_count.fetch_add(1, std::memory_order_relaxed);
}

void ReadLockHolder::Release() {
  while (m_count.load(std::memory_order_relaxed) > 0) {
    m_lock->UnlockRead();
    m_count.fetch_sub(1, std::memory_order_relaxed);
  }
}

WriteLockHolder::WriteLockHolder(ReadWriteLock& lock, bool take) : m_lock(&lock) {
  if (take) {
    Lock();
  }
}

void WriteLockHolder::Lock() {
  m_lock->LockWrite();
  m_count.fetch_add(1, std::memory_order_relaxed);
}

void WriteLockHolder::Release() {
  while (m_count.load(std::memory_order_relaxed) > 0) {
    m_lock->UnlockWrite();
    m_count.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace kx_coreutils_ns
