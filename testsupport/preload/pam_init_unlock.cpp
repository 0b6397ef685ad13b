// Preloaded before pam_wrapper, so that it starts after pam_wrapper has made its folder: gives
// back the lock pam_init_lock.cpp took (see there). In a server under test it also takes the
// preload out of the environment, so that the programs the server starts (unzip, zip, a shell)
// go without pam_wrapper and make no folders of their own, while the test's own helpers that
// start the server pass it on.
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" [[gnu::weak]] int kx_pam_init_lock_fd;

namespace {

[[gnu::constructor]] void GivePamInitLock() {
  if (&kx_pam_init_lock_fd != nullptr && kx_pam_init_lock_fd >= 0) {
    ::flock(kx_pam_init_lock_fd, LOCK_UN);
    ::close(kx_pam_init_lock_fd);
    kx_pam_init_lock_fd = -1;
  }
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strncmp(name, "velmserv", 8) == 0) ::unsetenv("LD_PRELOAD");
}

}  // namespace
