// Non-blocking, bounded open of a regular data file for reading.
#include "logins/regular_text_file.h"

#include "core/log/logger.h"
#include "platform/regular_file.h"

namespace kx_core_ns {

TextFile OpenRegularTextFile(const std::string& path, std::size_t maxBytes) {
  if (path.empty()) return nullptr;
  using kx_platform_ns::RegularFileRead;
  RegularFileRead result = RegularFileRead::kRead;
  TextFile file(kx_platform_ns::OpenRegularFileStream(path, maxBytes, result));
  // A path that could not be opened returns null without a log line, so a caller for whom the file
  // is optional can stay quiet; a file refused for another reason is named here with that reason.
  if (!file && result != RegularFileRead::kNotOpened) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000981, "Refused %s: %s",
                                   path.c_str(), kx_platform_ns::RegularFileReadText(result));
  }
  return file;
}

}  // namespace kx_core_ns
