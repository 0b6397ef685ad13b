// Replacing a file's whole contents so that readers see either the old or the new file.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kx_platform_ns {

// Writes content to a temporary file in the same folder, flushes it to disk and renames it over
// path, keeping the old file's permission bits (0644 for a new file). On failure the old file is
// left as it was, the temporary file is removed, errno tells why and the result is false.
[[nodiscard]] bool ReplaceFileAtomically(const std::string& path, std::string_view content);

// Removes from `directory` the temporary files of replacements whose process ended before their
// Commit ("<name>.tmpXXXXXX", regular files last modified before `before`, so that a replacement
// under way in another process is left alone); returns the names removed.
std::vector<std::string> RemoveLeftoverReplacements(const std::string& directory,
                                                    std::filesystem::file_time_type before);

// The same for contents written piece by piece: a temporary file "<path>.tmpXXXXXX" is created
// at construction and written through Stream(); Commit flushes, syncs and renames it over path.
// Destroyed without a successful Commit, it removes the temporary file and the old file stays.
class AtomicFileReplacement {
 public:
  explicit AtomicFileReplacement(std::string path);
  ~AtomicFileReplacement();
  AtomicFileReplacement(const AtomicFileReplacement&) = delete;
  AtomicFileReplacement& operator=(const AtomicFileReplacement&) = delete;

  // False when the temporary file could not be created (errno tells why).
  bool IsOpen() const { return m_fd >= 0; }
  // Buffered output to the temporary file; a failed write sets the stream's badbit.
  std::ostream& Stream() { return m_stream; }
  // True once the new contents are in place; false (errno set) leaves the old file.
  [[nodiscard]] bool Commit();

 private:
  class Buffer;
  void Discard();

  std::string m_path;
  std::string m_tempName;
  int m_fd = -1;
  std::unique_ptr<Buffer> m_buffer;
  std::ostream m_stream;
};

}  // namespace kx_platform_ns
