// ReadWriteLock: a writer-preferring shared/exclusive lock.
#include "core/sys/read_write_lock.h"

namespace kx_coreutils_ns {

ReadWriteLock::ReadWriteLock() = default;

ReadWriteLock::~ReadWriteLock() { m_readersDrained.Close(); }

// Readers and writers each publish their count and then read the other's (sequentially
// consistent), so a reader and a writer that arrive together cannot both pass.

void ReadWriteLock::LockRead() {
  if (m_writers.load() == 0) {
    m_readers.fetch_add(1);
    if (m_writers.load() == 0) {
      return;
    }
    // A writer started waiting meanwhile: take the count back and queue behind it.
    UnlockRead();
  }
  // Passing through the section queues readers behind a writer that holds it.
  m_section.Enter();
  m_readers.fetch_add(1);
  m_section.Leave();
}

void ReadWriteLock::UnlockRead() {
  if (m_readers.fetch_sub(1) == 1 && m_writers.load() != 0) {
    m_readersDrained.Signal();
  }
}

void ReadWriteLock::LockWrite() {
  m_section.Enter();
  ++m_section.m_entryCount;
  m_writers.fetch_add(1);
  while (m_readers.load() != 0) {
    SysConditionWait(m_readersDrained, SYS_WAIT_INFINITE);
  }
}

void ReadWriteLock::UnlockWrite() {
  m_writers.fetch_sub(1);
  --m_section.m_entryCount;
  m_section.Leave();
}

}  // namespace kx_coreutils_ns
