// Opening the login service's data files for reading. The file is opened without blocking and
// taken only when it is a regular file: a FIFO in its place would hold the reader, and the
// login service's lock with it, until some writer appeared.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace kx_core_ns {

struct TextFileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using TextFile = std::unique_ptr<FILE, TextFileCloser>;

// The file open for reading; null when it cannot be opened or is not a regular file.
TextFile OpenRegularTextFile(const std::string& path);

}  // namespace kx_core_ns
