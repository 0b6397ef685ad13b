// Reading a configuration file that must be a regular file. The file is opened without
// blocking, so a FIFO or a device in its place is refused at once instead of holding the
// caller (and the locks it holds) until some writer appears.
#pragma once

#include <string>

namespace kx_xmlhelp_ns {

enum class RegularFileStatus { kRead, kCannotOpen, kNotRegular, kReadError };

// Opens `path` and, when it is a regular file, reads all of it into `bytes` (when not null).
[[nodiscard]] RegularFileStatus ReadRegularFile(const std::string& path, std::string* bytes);

}  // namespace kx_xmlhelp_ns
