// Counts how often a file is written whole in one directory, watched through inotify from the
// counter's construction on: each atomic replacement creates a temporary file beside it (its
// name, ".tmp" and six characters). Those names differ, so the kernel never merges their events
// as it merges unread events of one name.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace kx_test {

class FileReplacements {
 public:
  FileReplacements(const std::filesystem::path& directory, std::string name)
      : m_prefix(std::move(name) + ".tmp"), m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd >= 0 && ::inotify_add_watch(m_fd, directory.c_str(), IN_CREATE) < 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~FileReplacements() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileReplacements(const FileReplacements&) = delete;
  FileReplacements& operator=(const FileReplacements&) = delete;

  bool Watching() const { return m_fd >= 0; }
  // The writes so far.
  size_t Count() {
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t n; m_fd >= 0 && (n = ::read(m_fd, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::string(event->name).starts_with(m_prefix)) ++m_count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return m_count;
  }

 private:
  std::string m_prefix;
  int m_fd;
  size_t m_count = 0;
};

}  // namespace kx_test
