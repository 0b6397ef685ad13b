// Fuzz target of the reading of an archive's listing (what "unzip -Zt" prints), which decides
// whether a risk files archive is unpacked: any text is read without fault, and totals that read
// are read the same again from the line they stand for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/archive_program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kx_server_ns::ArchiveListing;
  ArchiveListing listing;
  if (!kx_server_ns::ParseArchiveListing(std::string(reinterpret_cast<const char*>(data), size),
                                         listing))
    return 0;
  ArchiveListing again;
  const std::string line = "ignored header\n" + std::to_string(listing.files) + " files, " +
                           std::to_string(listing.bytes) + " bytes uncompressed, 0 bytes " +
                           "compressed:  0.0%\n";
  if (!kx_server_ns::ParseArchiveListing(line, again) || again.files != listing.files ||
      again.bytes != listing.bytes)
    std::abort();
  return 0;
}
