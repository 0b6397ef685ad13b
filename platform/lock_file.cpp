// Lock files for machine-wide named mutexes.
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kx_platform_ns {
namespace {

// Maps mutex names to files and locks them with flock. A user opens the file with OpenLockFile,
// locks it, then checks LockFileIsCurrent, because CloseLockFile may have removed the file between
// the open and the lock; if so, it must reopen and lock again. Descriptors belong to the caller
// until CloseLockFile.
std::string ErrorText(int error) { return std::strerror(error); }

// mkdir -p; new directories get owner and group access only.
bool MakeDirectories(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  std::string partial;
  size_t pos = 0;
  // For "/run/norvale" the passes create "/run" and then "/run/norvale"; the search starts after
  // the leading slash.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) {
      continue;
    }
    if (::mkdir(partial.c_str(), 0770) != 0 && errno != EEXIST) {
      return false;
    }
  }
  // EEXIST is also reported for a plain file, so the final path is checked to be a directory.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string LockDirectory() {
  const char* dir = std::getenv("KX_LOCK_DIR");
  if (dir == nullptr || *dir == '\0') {
    return "/run/norvale";
  }
  return dir;
}

std::string LockFilePath(const std::string& name) {
  std::string base = name;
  // At most one prefix is dropped.
  for (const char* prefix : {"Global\\", "Local\\"}) {
    const size_t len = std::strlen(prefix);
    if (base.compare(0, len, prefix) == 0) {
      base.erase(0, len);
      break;
    }
  }
  if (base.empty()) {
    return {};
  }
  // Slashes become '_' too, so the name stays a single path component: "Global\relay/1" ends as
  // "relay_1.lock".
  for (char& c : base) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!keep) {
      c = '_';
    }
  }
  return LockDirectory() + "/" + base + ".lock";
}

int OpenLockFile(const std::string& name, unsigned mode, std::string* errorText) {
  const std::string path = LockFilePath(name);
  if (path.empty()) {
    if (errorText != nullptr) {
      *errorText = ErrorText(EINVAL);
    }
    return -1;
  }
  if (!MakeDirectories(LockDirectory())) {
    if (errorText != nullptr) {
      *errorText = ErrorText(errno);
    }
    return -1;
  }
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  int fd = -1;
  // The last user removes the file on closing, possibly between our two opens: create again.
  for (;;) {
    // O_EXCL shows whether this call created the file, so the mode is set on new files only and an
    // existing one keeps its own.
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      ::fchmod(fd, mode);  // independent of the umask
      return fd;
    }
    if (errno != EEXIST) {
      break;
    }
    fd = ::open(path.c_str(), flags);
    // ENOENT means the file vanished after the first open found it, so the loop tries to create it
    // again.
    if (fd >= 0 || errno != ENOENT) {
      break;
    }
  }
  if (fd < 0 && errorText != nullptr) {
    *errorText = ErrorText(errno);
  }
  return fd;
}

LockFileResult LockFileExclusive(int fd, bool wait) {
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) {
      return LockFileResult::kLocked;
    }
    // A signal can interrupt a waiting flock; the request is simply repeated.
    if (errno == EINTR) {
      continue;
    }
    return errno == EWOULDBLOCK ? LockFileResult::kBusy : LockFileResult::kFailed;
  }
}

void UnlockFile(int fd) { ::flock(fd, LOCK_UN); }

bool LockFileIsCurrent(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  // A file recreated under the same path is a different inode while the old one is still open, so
  // device and inode together tell them apart.
  return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void CloseLockFile(int fd, const std::string& path) {
  if (fd < 0) {
    return;
  }
  // The lock attempt fails while another descriptor holds the lock, and the file then stays. The
  // path is compared as well, so that a newer file of the same name, perhaps in use by others, is
  // not removed.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && LockFileIsCurrent(fd, path)) {
    ::unlink(path.c_str());
  }
  ::close(fd);  // also drops the lock
}

}  // namespace kx_platform_ns
