// Non-blocking, bounded open and whole read of a regular configuration file, through the
// platform's regular-file reader.
#include "config/regular_file.h"

#include <unistd.h>

#include "platform/regular_file.h"

namespace kx_xmlhelp_ns {
namespace {

RegularFileStatus StatusOf(kx_platform_ns::RegularFileRead result) {
  using kx_platform_ns::RegularFileRead;
  switch (result) {
    case RegularFileRead::kRead:
      return RegularFileStatus::kRead;
    case RegularFileRead::kNotOpened:
      return RegularFileStatus::kCannotOpen;
    case RegularFileRead::kNotRegular:
      return RegularFileStatus::kNotRegular;
    case RegularFileRead::kTooLarge:
      return RegularFileStatus::kTooLarge;
    case RegularFileRead::kReadFailed:
      break;
  }
  // kReadFailed breaks out to here, as would a value the switch does not name. With no default
  // label, a compiler can still warn about an enumerator left out.
  return RegularFileStatus::kReadError;
}

}  // namespace

RegularFileStatus ReadRegularFile(const std::string& path, std::string* bytes) {
  kx_platform_ns::RegularFileRead result = kx_platform_ns::RegularFileRead::kRead;
  if (bytes == nullptr) {
    // With no destination the file is only opened, and the answer comes from `result`. A
    // descriptor that comes back is this function's to close.
    const int fd = kx_platform_ns::OpenRegularFile(path, kMaxConfigFileBytes, result);
    if (fd >= 0) ::close(fd);
    return StatusOf(result);
  }
  // Reading into a local keeps the caller's string as it was unless the whole read succeeds.
  std::string text;
  result = kx_platform_ns::ReadRegularFile(path, kMaxConfigFileBytes, text);
  if (result == kx_platform_ns::RegularFileRead::kRead) *bytes = std::move(text);
  return StatusOf(result);
}

}  // namespace kx_xmlhelp_ns
