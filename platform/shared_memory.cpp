// Named POSIX shared-memory objects.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace kx_platform_ns {

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // Releases what this object holds before taking over the other's descriptor and mapping. The
    // other is left in the closed state, so its destructor does not unmap or close them a second
    // time.
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_address = std::exchange(other.m_address, nullptr);
    m_mapped = std::exchange(other.m_mapped, 0);
  }
  return *this;
}

bool SharedMemory::AccessAcceptable(unsigned mode, unsigned uid, unsigned gid) {
  // 0117 covers both execute bits of owner and group and all bits of others: 0660 passes, 0644
  // fails on 0004.
  if ((mode & 0117) != 0) return false;
  if (uid == geteuid() || uid == 0) return true;
  if (gid == getegid()) return true;
  // The first call only asks for the number of supplementary groups. If the second fails, n is -1,
  // the loop does not run and access is refused.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

ShmOpen SharedMemory::Open(const std::string& name, size_t size, bool create, int& error) {
  Close();
  if (create) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      // fchmod so that the umask neither widens nor narrows the access.
      if (fchmod(fd, 0660) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Saved first, because close and shm_unlink may change errno. The name is removed so that
        // no later open finds an object with the wrong mode or size.
        error = errno;
        close(fd);
        shm_unlink(name.c_str());
        return ShmOpen::Failed;
      }
      m_fd = fd;
      return ShmOpen::Created;
    }
    // EEXIST alone goes on to the plain open below, where the existing object must pass the
    // ownership and mode check.
    if (errno != EEXIST) {
      error = errno;
      return ShmOpen::Failed;
    }
  }
  const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return ShmOpen::Failed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = errno;
    close(fd);
    return ShmOpen::Failed;
  }
  if (!AccessAcceptable(st.st_mode & 07777, st.st_uid, st.st_gid)) {
    error = EACCES;
    close(fd);
    return ShmOpen::Failed;
  }
  m_fd = fd;
  return ShmOpen::Opened;
}

size_t SharedMemory::CurrentSize() const {
  struct stat st;
  if (m_fd < 0 || fstat(m_fd, &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}

bool SharedMemory::Map(int& error) {
  // An existing mapping is kept even if the object has grown since; covering the new size takes a
  // Close and a new Open.
  if (m_address) return true;
  const size_t size = CurrentSize();
  // An object that another process has just created is empty until its ftruncate, and mmap refuses
  // a length of 0.
  if (size == 0) {
    error = EINVAL;
    return false;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (p == MAP_FAILED) {
    error = errno;
    return false;
  }
  m_address = p;
  // Kept for munmap, which needs the length mapped here and not the object's size at that later
  // time.
  m_mapped = size;
  return true;
}

void SharedMemory::Close() {
  if (m_address) munmap(m_address, m_mapped);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_address = nullptr;
  m_mapped = 0;
}

bool SharedMemory::Unlink(const std::string& name) { return shm_unlink(name.c_str()) == 0; }

}  // namespace kx_platform_ns
