/*
 * Passes stream output to a temporary file while counting down a byte limit, and places the file
 * under its name only on a clean Commit.
 */
#include "server/received_archive.h"

namespace kx_server_ns {

ReceivedArchive::ReceivedArchive(const std::string& path, uint64_t limit)
    : m_file(std::make_unique<kx_platform_ns::AtomicFileReplacement>(path)),
      m_left(limit),
      m_stream(this) {
  if (!m_file->IsOpen()) m_stream.setstate(std::ios::badbit);
}

ReceivedArchive::~ReceivedArchive() { Discard(); }

std::streamsize ReceivedArchive::xsputn(const char* data, std::streamsize size) {
  if (!m_file || size < 0) return 0;
  // A write is refused whole: with 10 bytes left, 11 bytes store nothing and m_left stays 10.
  if (static_cast<uint64_t>(size) > m_left) {
    m_overrun = true;
    return 0;
  }
  const std::streamsize written = m_file->Stream().rdbuf()->sputn(data, size);
  m_left -= static_cast<uint64_t>(written > 0 ? written : 0);
  return written;
}

ReceivedArchive::int_type ReceivedArchive::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

int ReceivedArchive::sync() { return m_file && m_file->Stream().rdbuf()->pubsync() == 0 ? 0 : -1; }

bool ReceivedArchive::Commit() {
  // A stream that has failed once stays failed, so one refused write anywhere rules out the
  // commit.
  if (!m_file || !m_stream.good() || m_overrun) {
    Discard();
    return false;
  }
  const bool placed = m_file->Commit();
  // Dropping the object closes the archive for good: later writes return 0 and IsOpen is false.
  m_file.reset();
  return placed;
}

void ReceivedArchive::Discard() { m_file.reset(); }

}  // namespace kx_server_ns
