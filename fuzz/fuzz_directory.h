// A private directory for one fuzz run, made at start and removed with its files at exit.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kx_fuzz {

class FuzzDirectory {
 public:
  // A new directory in `parent` whose name starts with `prefix`.
  FuzzDirectory(const std::string& parent, const std::string& prefix) {
    std::string path = parent + "/" + prefix + "_XXXXXX";
    if (!::mkdtemp(path.data())) std::abort();
    m_path = path + "/";
  }
  ~FuzzDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  FuzzDirectory(const FuzzDirectory&) = delete;
  FuzzDirectory& operator=(const FuzzDirectory&) = delete;

  // The directory's path, ending in '/'.
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace kx_fuzz
