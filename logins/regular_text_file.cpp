// Non-blocking open of a regular data file for reading.
#include "logins/regular_text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx_core_ns {

TextFile OpenRegularTextFile(const std::string& path) {
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) ::close(fd);
  return TextFile(file);
}

}  // namespace kx_core_ns
