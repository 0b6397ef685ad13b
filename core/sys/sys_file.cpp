// Small file-system helpers for the data modules.
#include "core/sys/sys_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace kx_coreutils_ns {

namespace fs = std::filesystem;

// Wraps file-system operations so that failures come back as return values, mostly by passing an
// error_code to std::filesystem. This function creates a path level by level and stops at the
// first level that fails; levels already made stay.
int SysCreateDirectoryPath(const std::string& path) {
  if (path.empty() || path.back() == ':') return 0;
  std::string built;
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    // For "/var/log" the first part is empty, so the second pass adds the slash and builds "/var".
    // For "C:/data" the drive part is kept in the text but not created.
    if (!built.empty() || !first) built += '/';
    built += part;
    const bool drive = first && !part.empty() && part.back() == ':';
    if (!part.empty() && !drive) {
      std::error_code ec;
      fs::create_directory(built, ec);
      // An existing directory is no error, so repeating the call succeeds.
      if (ec || !fs::is_directory(built, ec)) return 0;
    }
    first = false;
    start = end + 1;
  }
  return 1;
}

bool SysIsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool SysFileMove(const std::string& from, const std::string& to, bool removeTargetFirst) {
  std::error_code ec;
  if (removeTargetFirst) fs::remove(to, ec);
  // A failed removal, such as a missing target, is forgotten here; only the rename decides the
  // result.
  ec.clear();
  fs::rename(from, to, ec);
  return !ec;
}

bool SysFileCopy(const std::string& from, const std::string& to, bool keepExisting) {
  if (from.empty() || to.empty()) return false;
  std::error_code ec;
  if (keepExisting && fs::exists(to, ec)) return false;
  // copy_file without options fails on an existing target, so the target is removed first.
  fs::remove(to, ec);
  ec.clear();
  return fs::copy_file(from, to, ec) && !ec;
}

bool SysFileRemove(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // Removing a path that does not exist sets no error and counts as success.
  return !ec;
}

bool SysFileMakeWritable(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  // False also means the file was already writable; true means that this call added the owner's
  // write bit.
  if ((status.permissions() & fs::perms::owner_write) != fs::perms::none) return false;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  return !ec;
}

FILE* SysFileOpen(const char* name, const char* mode, int, int* error) {
  if (name == nullptr || mode == nullptr) return nullptr;
  FILE* file = std::fopen(name, mode);
  if (file == nullptr && error != nullptr) *error = errno;
  return file;
}

SysFileFinder::SysFileFinder(const std::string& directory, const std::string& pattern) {
  // An invalid pattern or an unreadable directory throws here and leaves the finder closed, so
  // Next returns false.
  try {
    m_pattern.assign(pattern, boost::regex::perl | boost::regex::icase);
    if (fs::is_directory(directory)) {
      m_iterator = fs::directory_iterator(directory);
      m_open = true;
    }
  } catch (const std::exception&) {
    m_open = false;
  }
}

bool SysFileFinder::Next(std::string& name) {
  if (!m_open) return false;
  std::error_code ec;
  for (; m_iterator != fs::directory_iterator(); m_iterator.increment(ec)) {
    if (ec) break;
    const std::string candidate = m_iterator->path().filename().string();
    // The whole name must match, ignoring case; a pattern that fits only part of it finds nothing.
    if (boost::regex_match(candidate, m_pattern)) {
      name = candidate;
      // Stepping on before returning makes the next call start at the following entry. If the step
      // fails, this name is still delivered and the finder closes.
      m_iterator.increment(ec);
      if (ec) m_open = false;
      return true;
    }
  }
  name.clear();
  return false;
}

}  // namespace kx_coreutils_ns
