// The file a risk-file receive writes: kept under a temporary name until the whole archive has
// arrived, so that a failed or killed receive never leaves a cut or empty archive under the
// final name (a start removes the temporary file a killed run left), and bounded in size, so
// that a sender cannot fill the disk with it.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "platform/atomic_file.h"

namespace kx_server_ns {

class ReceivedArchive : private std::streambuf {
 public:
  ReceivedArchive(const std::string& path, uint64_t limit);
  ~ReceivedArchive() override;
  ReceivedArchive(const ReceivedArchive&) = delete;
  ReceivedArchive& operator=(const ReceivedArchive&) = delete;

  // False when the temporary file could not be created, and once it is committed or discarded.
  bool IsOpen() const { return m_file && m_file->IsOpen(); }
  // Where the stream writes; a write that fails or would pass the limit sets its badbit.
  std::ostream& Stream() { return m_stream; }
  // A write was refused because the archive would have grown past the limit.
  bool Overrun() const { return m_overrun; }
  // Puts the archive in place under its name; false (nothing in place) after a failed write.
  [[nodiscard]] bool Commit();
  // Removes the temporary file; nothing is put in place.
  void Discard();

 private:
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int_type overflow(int_type c) override;
  int sync() override;

  std::unique_ptr<kx_platform_ns::AtomicFileReplacement> m_file;
  uint64_t m_left;
  bool m_overrun = false;
  std::ostream m_stream;
};

}  // namespace kx_server_ns
