// A private temporary directory for one test, removed with everything in it afterwards.
#include "testsupport/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kx_test {

TempDir::TempDir() {
  // mkdtemp writes the unique name over the six X characters in place, so it gets the string's own
  // writable buffer and `pattern` then holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "kx_test_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure instead of throwing, which a destructor must
  // not do.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string FilesText(const std::filesystem::path& dir, const std::string& part) {
  std::string text;
  std::error_code error;
  // A directory that cannot be opened gives the end iterator here, so the loop is skipped and the
  // result is "".
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    if (entry.path().filename().string().find(part) != std::string::npos)
      text += ReadText(entry.path());
  return text;
}

}  // namespace kx_test
