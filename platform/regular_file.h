// Opening and reading files that must be regular files of bounded size: the file is opened
// without blocking, so a FIFO or device in its place is refused instead of holding the caller
// until some writer or reader appears, and a huge or sparse file is refused before it is taken
// into memory. Append-only logs are opened the same way, without a size bound.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace kx_platform_ns {

enum class RegularFileRead { kRead, kNotOpened, kNotRegular, kTooLarge, kReadFailed };

// A descriptor of the file at `path` opened for reading without blocking, or -1 when it cannot
// be opened or is not a regular file (`*notRegular` tells which, when given).
int OpenRegularFile(const std::string& path, bool* notRegular = nullptr);

// As OpenRegularFile, and refused (kTooLarge) when the file holds more than `maxBytes` bytes;
// `result` tells why on failure (on kNotOpened errno tells more).
int OpenRegularFile(const std::string& path, std::size_t maxBytes, RegularFileRead& result);

// The file opened as OpenRegularFile(path, maxBytes, result) does, as a stdio stream ("rb").
std::FILE* OpenRegularFileStream(const std::string& path, std::size_t maxBytes,
                                 RegularFileRead& result);

// The file at `path` opened for appending ("ab", or "a+b" when `readable`), created with the
// usual permissions when missing; null when it cannot be opened or is not a regular file
// (`*notRegular` tells which, when given).
std::FILE* OpenRegularFileForAppend(const std::string& path, bool readable,
                                    bool* notRegular = nullptr);

// The file at `path` opened write-only without blocking, with `flags` added (O_APPEND,
// O_DSYNC), created with `mode` when missing; -1 when it cannot be opened or is not a regular
// file. Async-signal-safe, for the failure paths of a process that may have faulted.
int OpenRegularFileForWriting(const char* path, int flags, mode_t mode);

// A new regular file at `path`, opened write-only and created with `mode`: whatever stood there
// (a temporary file left by an earlier run, a FIFO that would hold the open) is removed first,
// and the file is created exclusively, never through a symbolic link. -1 (errno set) when it
// cannot be.
int CreateFreshFile(const std::string& path, mode_t mode);

// Reads the file at `path` into `text` when it is a regular file of at most `maxBytes` bytes
// (a file that grows past it while being read counts as too large). On kNotOpened errno tells
// why; `text` is cleared on every failure.
RegularFileRead ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text);

// A short reason for a failed read ("not a regular file", "larger than the limit", ...).
const char* RegularFileReadText(RegularFileRead result);

}  // namespace kx_platform_ns
