// Runs the external archive programs (zip, unzip) with an argument vector, never a shell, in a
// given working directory, and waits for them with a limit; their output goes to the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx_server_ns {

struct ArchiveProgramRun {
  enum Outcome { kStartFailed, kTimedOut, kExited, kSignalled, kStopped };
  Outcome outcome = kStartFailed;
  int code = 0;  // the exit status, or the signal number
  bool Succeeded() const { return outcome == kExited && code == 0; }
};

// Starts argv[0] (looked up in PATH) in `directory` with standard input from /dev/null, in a
// process group of its own, waits up to `timeoutMs` real milliseconds for it to end and reaps it;
// a program still running then is killed with its group (nothing it started writes on) and
// reaped. The program dies with the calling thread (a parent-death signal), so a killed server
// leaves none running. With `fileSizeLimit` above 0 no file the program writes may grow past it.
// What the program prints (its first `outputLimit` bytes) goes to `output` when one is given,
// else (its first 8 KiB) to the log. With a `watch`, it is asked every few milliseconds while the
// program runs; when it answers false the program is killed with its group (kStopped). With
// `streamed`, its standard output goes to a pipe that is read as it comes and counted there, not
// kept (its messages go as above); once more than `streamLimit` bytes came the program is killed
// (kStopped).
ArchiveProgramRun RunArchiveProgram(const std::vector<std::string>& argv,
                                    const std::string& directory, uint32_t timeoutMs,
                                    uint64_t fileSizeLimit = 0, std::string* output = nullptr,
                                    const std::function<bool()>& watch = {},
                                    size_t outputLimit = 8192, uint64_t* streamed = nullptr,
                                    uint64_t streamLimit = 0);

// What unzip lists of an archive: its number of files and their bytes in all.
struct ArchiveListing {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Reads the totals from what "unzip -Zt" printed: its last line, "<n> file(s), <bytes> bytes
// uncompressed, <bytes> bytes compressed: <ratio>". False when that line does not read so.
bool ParseArchiveListing(std::string output, ArchiveListing& listing);

}  // namespace kx_server_ns
