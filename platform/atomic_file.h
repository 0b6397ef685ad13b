// Replacing a file's whole contents so that readers see either the old or the new file.
#pragma once

#include <string>
#include <string_view>

namespace kx_platform_ns {

// Writes content to a temporary file in the same folder, flushes it to disk and renames it over
// path, keeping the old file's permission bits (0644 for a new file). On failure the old file is
// left as it was, the temporary file is removed, errno tells why and the result is false.
[[nodiscard]] bool ReplaceFileAtomically(const std::string& path, std::string_view content);

}  // namespace kx_platform_ns
