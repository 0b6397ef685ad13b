// Reading a configuration file that must be a regular file of bounded size. The file is opened
// without blocking, so a FIFO or a device in its place is refused at once instead of holding the
// caller (and the locks it holds) until some writer appears, and a file past the bound is refused
// before it is taken into memory.
#pragma once

#include <cstddef>
#include <string>

namespace kx_xmlhelp_ns {

// The largest configuration document (or entity of one) read or written: the sample
// configuration takes 13 KB, and a document's parse must fit XMLHelp::kParseMemoryLimit (64 MiB).
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{8} << 20;

enum class RegularFileStatus { kRead, kCannotOpen, kNotRegular, kReadError, kTooLarge };

// Opens `path` and, when it is a regular file of at most kMaxConfigFileBytes, reads all of it
// into `bytes` (when not null).
[[nodiscard]] RegularFileStatus ReadRegularFile(const std::string& path, std::string* bytes);

}  // namespace kx_xmlhelp_ns
