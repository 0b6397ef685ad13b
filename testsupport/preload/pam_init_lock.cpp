// Preloaded after pam_wrapper, so that it starts before pam_wrapper does: takes the host's lock
// on pam_wrapper's start, which pam_init_unlock.cpp (preloaded before pam_wrapper, so that it
// starts after it) gives back. pam_wrapper picks a folder among 62 fixed names under /tmp by
// looking for a free one and then making it; two processes starting at once can pick the same
// folder, and the first to end removes it from under the other. Bound: a start waits at most
// about 5 s for the lock, then goes on without it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

// The lock's descriptor while this process starts, for pam_init_unlock.cpp; -1 otherwise.
extern "C" {
[[gnu::visibility("default")]] int kx_pam_init_lock_fd = -1;
}

namespace {

[[gnu::constructor]] void TakePamInitLock() {
  const int fd = ::open("/tmp/kx-pam-wrapper-start.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  for (int tries = 0; tries < 5000; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      kx_pam_init_lock_fd = fd;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  ::close(fd);
}

}  // namespace
