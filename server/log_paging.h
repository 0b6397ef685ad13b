// Backward paging over the day's log file for an administration client: position the file a
// number of 512-byte blocks before the client's last-read line (or the end), then read whole
// lines into chunks that fit one LogFileReply.
#pragma once

#include <cstddef>
#include <cstdio>

namespace kx_server_ns {

// The capacity of a chunk buffer (the reply's text field); a chunk holds at most 736 + 511
// characters and its terminator.
inline constexpr size_t kLogChunkCapacity = 1248;
inline constexpr long kLogBlockBytes = 512;

// Positions the file `blocks` * 512 bytes before the end of the line equal to `marker` (the end
// of the file when the marker is empty or absent), at the start of a whole line. 0 when the
// marker is the file's first line (nothing precedes it), else 1.
int SeekLogPosition(FILE* file, const char* marker, int blocks);

// Reads the next chunk into `text` (kLogChunkCapacity bytes) when `more` is set: lines until the
// text passes 736 characters (`more` set again), the marker line (not added) or the end of the
// file. 0 when `more` was clear on entry, else 1.
int ReadLogLines(FILE* file, char* text, const char* marker, int& more);

// SeekLogPosition, then the first chunk; 0 with `more` cleared when nothing precedes the marker.
int ReadLogFileFrom(FILE* file, char* text, const char* marker, int blocks, int& more);

}  // namespace kx_server_ns
