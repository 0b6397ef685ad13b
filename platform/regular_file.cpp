/*
 * Opens files by path and returns a descriptor or stream only once fstat has shown a regular file.
 * The read, append and write-only openers go through OpenRegular; the overload with a size limit
 * adds its check on the open descriptor, and the stream opener and ReadRegularFile build on that
 * overload. Because the descriptor is checked and not the path, the file examined is the file used
 * even if the path is replaced meanwhile. CreateFreshFile stands apart and creates its file
 * exclusively. Descriptors and streams returned belong to the caller.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kx_platform_ns {

namespace {

// Opens without blocking and keeps the descriptor only for a regular file; O_NONBLOCK is taken
// off again, since it only served the open.
// Async-signal-safe: no allocation, only system calls.
int OpenRegular(const char* path, int flags, bool* notRegular, mode_t mode = 0666) {
  if (notRegular != nullptr) *notRegular = false;
  const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  // ENXIO: a FIFO without a reader opened for writing, or a device without its hardware;
  // EISDIR: a directory opened for writing.
  if (fd < 0 && (errno == ENXIO || errno == EISDIR) && notRegular != nullptr) *notRegular = true;
  // No call follows the failed open, so errno still holds its reason when the caller looks.
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (notRegular != nullptr) *notRegular = true;
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// Takes over fd: the stream closes it later, and when fdopen fails it is closed here, so no caller
// has a descriptor to clean up.
std::FILE* StreamOf(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

int OpenRegularFile(const std::string& path, bool* notRegular) {
  return OpenRegular(path.c_str(), O_RDONLY, notRegular);
}

int OpenRegularFile(const std::string& path, std::size_t maxBytes, RegularFileRead& result) {
  bool notRegular = false;
  const int fd = OpenRegular(path.c_str(), O_RDONLY, &notRegular);
  result = RegularFileRead::kRead;
  struct stat st {};
  // The limit is inclusive: with maxBytes 100 a file of 100 bytes is opened and one of 101 gives
  // kTooLarge.
  if (fd < 0)
    result = notRegular ? RegularFileRead::kNotRegular : RegularFileRead::kNotOpened;
  else if (::fstat(fd, &st) != 0)
    result = RegularFileRead::kReadFailed;
  else if (static_cast<uint64_t>(st.st_size) > maxBytes)
    result = RegularFileRead::kTooLarge;
  if (result == RegularFileRead::kRead) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::FILE* OpenRegularFileStream(const std::string& path, std::size_t maxBytes,
                                 RegularFileRead& result) {
  std::FILE* file = StreamOf(OpenRegularFile(path, maxBytes, result), "rb");
  // Here the descriptor passed every check but fdopen failed; without this line a null stream
  // would come with a result of kRead.
  if (file == nullptr && result == RegularFileRead::kRead) result = RegularFileRead::kReadFailed;
  return file;
}

std::FILE* OpenRegularFileForAppend(const std::string& path, bool readable, bool* notRegular) {
  const int access = readable ? O_RDWR : O_WRONLY;
  // The stdio mode has to agree with the access flags, since fdopen may refuse "a+b" on a
  // write-only descriptor.
  return StreamOf(OpenRegular(path.c_str(), access | O_APPEND | O_CREAT, notRegular),
                  readable ? "a+b" : "ab");
}

int OpenRegularFileForWriting(const char* path, int flags, mode_t mode) {
  return OpenRegular(path, O_WRONLY | O_CREAT | flags, nullptr, mode);
}

int CreateFreshFile(const std::string& path, mode_t mode) {
  // A directory is not removed: the exclusive create then fails on it.
  static_cast<void>(::unlink(path.c_str()));
  // If another process creates the name again after the unlink, O_EXCL makes this fail with EEXIST
  // instead of opening that file.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                mode);
}

RegularFileRead ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text) {
  text.clear();
  RegularFileRead result = RegularFileRead::kRead;
  const int fd = OpenRegularFile(path, maxBytes, result);
  if (fd < 0) return result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) result = RegularFileRead::kReadFailed;
  std::size_t got = 0;
  if (result == RegularFileRead::kRead) {
    // One byte more than the limit tells a file that grew since fstat.
    text.resize(std::min(static_cast<std::size_t>(st.st_size), maxBytes) + 1);
    for (;;) {
      // With maxBytes 100 and a size of 10 the buffer starts at 11 bytes, and a file that keeps
      // growing takes it to 22, 44, 88 and 101. At 101 the resize adds nothing, the next line ends
      // the loop, and 101 > 100 gives kTooLarge.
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
  // Drops the spare byte and any room that the reads did not fill.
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
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one lacks a case.
  return "";
}

}  // namespace kx_platform_ns
