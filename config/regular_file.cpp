// Non-blocking open and whole read of a regular configuration file.
#include "config/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kx_xmlhelp_ns {

RegularFileStatus ReadRegularFile(const std::string& path, std::string* bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return RegularFileStatus::kCannotOpen;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return RegularFileStatus::kNotRegular;
  }
  RegularFileStatus status = RegularFileStatus::kRead;
  if (bytes != nullptr) {
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) status = RegularFileStatus::kReadError;
      if (n <= 0) break;
      text.append(block, static_cast<std::size_t>(n));
    }
    if (status == RegularFileStatus::kRead) *bytes = std::move(text);
  }
  ::close(fd);
  return status;
}

}  // namespace kx_xmlhelp_ns
