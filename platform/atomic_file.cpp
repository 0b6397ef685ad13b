// Replacing a file's whole contents so that readers see either the old or the new file.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/process_image.h"

namespace kx_platform_ns {

namespace {

// Gives a path that open accepts in each case: "a.txt" yields ".", "/a.txt" yields "/" and
// "/x/a.txt" yields "/x".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Output buffer over a file descriptor; a failed write makes later flushes fail too.
class AtomicFileReplacement::Buffer : public std::streambuf {
 public:
  explicit Buffer(int fd) : m_fd(fd), m_data(64 * 1024) {
    setp(m_data.data(), m_data.data() + m_data.size());
  }

 protected:
  // Flushing empties the buffer, which guarantees room for c. When c is eof there is nothing to
  // store, and not_eof turns it into a value that still reports success.
  int_type overflow(int_type c) override {
    if (!FlushBuffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  // A piece that does not fit forces a flush first, which keeps the bytes in order. One of 64 KiB
  // or more then goes straight to the descriptor, while a smaller one is copied into the emptied
  // buffer.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n > epptr() - pptr()) {
      if (!FlushBuffer()) return 0;
      if (n >= static_cast<std::streamsize>(m_data.size()))
        return WriteAll(m_fd, s, static_cast<std::size_t>(n)) ? n : (m_failed = true, 0);
    }
    std::char_traits<char>::copy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  int sync() override { return FlushBuffer() ? 0 : -1; }

 private:
  // The put area is reset even after a failed write, so m_failed is what remembers the loss and
  // makes the flush in Commit report it.
  bool FlushBuffer() {
    if (m_failed) return false;
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    if (n > 0 && !WriteAll(m_fd, pbase(), n)) m_failed = true;
    setp(m_data.data(), m_data.data() + m_data.size());
    return !m_failed;
  }

  int m_fd;
  std::vector<char> m_data;
  bool m_failed = false;
};

AtomicFileReplacement::AtomicFileReplacement(std::string path)
    : m_path(std::move(path)), m_stream(nullptr) {
  std::string pattern = m_path + ".tmpXXXXXX";
  // mkstemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // array.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  m_fd = ::mkstemp(name.data());
  if (m_fd < 0) {
    m_stream.setstate(std::ios::badbit);
    return;
  }
  m_tempName = name.data();
  m_buffer = std::make_unique<Buffer>(m_fd);
  // Setting a buffer also clears the badbit that the stream has had since it was constructed
  // without one.
  m_stream.rdbuf(m_buffer.get());
}

AtomicFileReplacement::~AtomicFileReplacement() { Discard(); }

// Does nothing once m_fd is -1, so the destructor may call it after Commit. errno is kept because
// close and unlink could overwrite the error the caller is to see.
void AtomicFileReplacement::Discard() {
  if (m_fd < 0) return;
  const int savedErrno = errno;
  m_stream.rdbuf(nullptr);
  ::close(m_fd);
  ::unlink(m_tempName.c_str());
  m_fd = -1;
  errno = savedErrno;
}

bool AtomicFileReplacement::Commit() {
  if (m_fd < 0) return false;
  struct stat old {};
  // mkstemp creates the file readable and writable by its owner only, so the mode must be set
  // explicitly before the rename.
  const mode_t mode = ::stat(m_path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  m_stream.flush();
  if (!m_stream.good()) {
    // The stream can be bad without a failed system call behind it, and the caller still needs a
    // nonzero errno.
    if (errno == 0) errno = EIO;
    Discard();
    return false;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fchmod(m_fd, mode) != 0 || ::fsync(m_fd) != 0) {
    Discard();
    return false;
  }
  m_stream.rdbuf(nullptr);
  // The descriptor is given up before close so that Discard cannot close it a second time. Discard
  // then no longer cleans up, which is why the failure branch below unlinks the temporary file
  // itself.
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0 || ::rename(m_tempName.c_str(), m_path.c_str()) != 0) {
    const int savedErrno = errno;
    ::unlink(m_tempName.c_str());
    errno = savedErrno;
    return false;
  }
  // Make the rename itself durable; the new contents are in place either way.
  const int dir = ::open(DirectoryOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view content) {
  AtomicFileReplacement file(path);
  if (!file.IsOpen()) return false;
  file.Stream().write(content.data(), static_cast<std::streamsize>(content.size()));
  // The result of write is not checked here, because a failure stays in the stream state and
  // Commit tests it.
  return file.Commit();
}

std::vector<std::string> RemoveLeftoverReplacements(const std::string& directory,
                                                    std::filesystem::file_time_type before) {
  namespace fs = std::filesystem;
  // The shape mkstemp gives the temporary name: the suffix and six letters or digits.
  const auto temporary = [](const std::string& name) {
    // For "a.txt.tmpAb12Cd" the suffix starts at 5 and the length is 5 + 4 + 6 = 15. A name with
    // nothing before ".tmp" is refused.
    const std::size_t at = name.rfind(".tmp");
    if (at == std::string::npos || at == 0 || name.size() != at + 4 + 6) return false;
    for (std::size_t i = at + 4; i < name.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  std::vector<std::string> removed;
  std::error_code ec;
  // An error while opening or reading the directory ends the scan, and the names removed so far
  // are still returned.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry;
    // last_write_time returns the smallest time on error, which would pass as old, so the error
    // code is tested last.
    if (!temporary(name) || !it->is_regular_file(entry) || it->last_write_time(entry) >= before ||
        entry)
      continue;
    if (fs::remove(it->path(), entry)) removed.push_back(name);
  }
  return removed;
}

}  // namespace kx_platform_ns
