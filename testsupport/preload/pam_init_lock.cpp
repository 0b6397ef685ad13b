// Preloaded after pam_wrapper, so that it starts before pam_wrapper does: takes the host's lock
// on pam_wrapper's start, which pam_init_unlock.cpp (preloaded before pam_wrapper, so that it
// starts after it) gives back. pam_wrapper picks a folder among 62 fixed names under /tmp by
// looking for a free one and then making it; two processes starting at once can pick the same
// folder, and the first to end removes it from under the other; and once all 62 are held, every
// further process ends at its start. So the lock's holder also waits until a folder is free (one
// that does not exist; one whose "pid" names a process that is gone is removed here, since
// pam_wrapper removes such a folder but then passes its name by),
// as the many processes of a whole suite run at once may hold them all for a while. Bound: a start
// waits at most about 90 s for the lock and 60 s for a folder, then goes on without them.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// The lock's descriptor while this process starts, for pam_init_unlock.cpp; -1 otherwise.
extern "C" {
[[gnu::visibility("default")]] int kx_pam_init_lock_fd = -1;
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

bool AFolderIsFree() {
  static const char kNames[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (const char* c = kNames; *c != '\0'; ++c) {
    char folder[] = "/tmp/pam.?";
    folder[sizeof folder - 2] = *c;
    struct stat st {};
    if (::lstat(folder, &st) != 0) {
      if (errno == ENOENT) return true;
      continue;
    }
    char pidPath[sizeof folder + 4];
    std::snprintf(pidPath, sizeof pidPath, "%s/pid", folder);
    const int fd = ::open(pidPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    // pam_wrapper removes a stale folder but goes on to the next name, so it must be gone here.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::nftw(folder, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
      if (::lstat(folder, &st) != 0 && errno == ENOENT) return true;
    }
  }
  return false;
}

void WaitForAFreeFolder() {
  for (int tries = 0; tries < 6000 && !AFolderIsFree(); ++tries) {
    const timespec pause{0, 10000000};
    ::nanosleep(&pause, nullptr);
  }
}

[[gnu::constructor]] void TakePamInitLock() {
  const int fd = ::open("/tmp/kx-pam-wrapper-start.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  for (int tries = 0; tries < 90000; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      kx_pam_init_lock_fd = fd;
      WaitForAFreeFolder();
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  ::close(fd);
}

}  // namespace
