#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kx_platform_ns {

int OpenRegularFile(const std::string& path, bool* notRegular) {
  if (notRegular != nullptr) *notRegular = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (notRegular != nullptr) *notRegular = true;
    return -1;
  }
  return fd;
}

RegularFileRead ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text) {
  text.clear();
  bool notRegular = false;
  const int fd = OpenRegularFile(path, &notRegular);
  if (fd < 0) return notRegular ? RegularFileRead::kNotRegular : RegularFileRead::kNotOpened;
  struct stat st {};
  RegularFileRead result = RegularFileRead::kRead;
  if (::fstat(fd, &st) != 0)
    result = RegularFileRead::kReadFailed;
  else if (static_cast<uint64_t>(st.st_size) > maxBytes)
    result = RegularFileRead::kTooLarge;
  std::size_t got = 0;
  if (result == RegularFileRead::kRead) {
    // One byte more than the limit tells a file that grew since fstat.
    text.resize(std::min(static_cast<std::size_t>(st.st_size), maxBytes) + 1);
    for (;;) {
      if (got == text.size()) text.resize(std::min(text.size() * 2, maxBytes + 1));
      if (got == text.size()) break;
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) result = RegularFileRead::kReadFailed;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (result == RegularFileRead::kRead && got > maxBytes) result = RegularFileRead::kTooLarge;
  }
  ::close(fd);
  if (result != RegularFileRead::kRead) {
    text.clear();
    return result;
  }
  text.resize(got);
  return result;
}

const char* RegularFileReadText(RegularFileRead result) {
  switch (result) {
    case RegularFileRead::kRead:
      return "read";
    case RegularFileRead::kNotOpened:
      return "cannot be opened";
    case RegularFileRead::kNotRegular:
      return "not a regular file";
    case RegularFileRead::kTooLarge:
      return "larger than a file of its kind may be";
    case RegularFileRead::kReadFailed:
      return "cannot be read";
  }
  return "";
}

}  // namespace kx_platform_ns
