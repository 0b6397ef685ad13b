// Small file-system helpers for the data modules. Errors of the file-system library are caught
// and reported as false (or 0).
#pragma once

#include <boost/regex.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kx_coreutils_ns {

// Creates every directory along the path (split at '/' and '\\'); a leading drive ("C:") is not
// created. 1 when every step succeeded (existing directories included), else 0.
int SysCreateDirectoryPath(const std::string& path);
bool SysIsDirectory(const std::string& path);
bool SysFileMove(const std::string& from, const std::string& to, bool removeTargetFirst);
// With keepExisting and an existing target nothing happens and the result is false.
bool SysFileCopy(const std::string& from, const std::string& to, bool keepExisting);
// True also when there was nothing to remove.
bool SysFileRemove(const std::string& path);
// Adds owner write permission to a regular file lacking it; true only when it changed it.
bool SysFileMakeWritable(const std::string& path);
// fopen; the sharing flag has no meaning here. On failure stores errno in `error` and gives null.
FILE* SysFileOpen(const char* name, const char* mode, int sharing, int* error);

// Finds the entries of a directory whose whole name matches a Perl-style, case-insensitive
// pattern.
class SysFileFinder {
 public:
  SysFileFinder(const std::string& directory, const std::string& pattern);
  // Next matching name; at the end clears the name and returns false. A finder without a
  // directory returns false and leaves the name untouched.
  bool Next(std::string& name);

 private:
  boost::regex m_pattern;
  bool m_open = false;
  std::filesystem::directory_iterator m_iterator;
};

}  // namespace kx_coreutils_ns
