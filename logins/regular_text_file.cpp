// Non-blocking open of a regular data file for reading.
#include "logins/regular_text_file.h"

#include <unistd.h>

#include "platform/regular_file.h"

namespace kx_core_ns {

TextFile OpenRegularTextFile(const std::string& path) {
  if (path.empty()) return nullptr;
  const int fd = kx_platform_ns::OpenRegularFile(path);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) ::close(fd);
  return TextFile(file);
}

}  // namespace kx_core_ns
