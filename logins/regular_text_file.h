// Opening the login service's data files for reading. The file is opened without blocking and
// taken only when it is a regular file within the bound of its kind: a FIFO in its place would
// hold the reader, and the login service's lock with it, until some writer appeared, and a huge
// file would keep the receive loop reading at start.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace kx_core_ns {

struct TextFileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using TextFile = std::unique_ptr<FILE, TextFileCloser>;

// The file open for reading; null when it cannot be opened, is not a regular file or holds more
// than `maxBytes` bytes. A file that is there but refused gets one warning naming it.
TextFile OpenRegularTextFile(const std::string& path, std::size_t maxBytes);

}  // namespace kx_core_ns
