#include "server/log_paging.h"

#include <cstring>

namespace kx_server_ns {
namespace {

// A line is read into a buffer of this size, so a longer line comes in pieces.
constexpr int kLineBuffer = 512;
constexpr size_t kChunkThreshold = 736;

// The next line (or piece of one) as text mode reads it: a CR before the line break is dropped.
bool ReadLine(FILE* file, char (&line)[kLineBuffer]) {
  if (std::fgets(line, kLineBuffer, file) == nullptr) return false;
  const size_t n = std::strlen(line);
  if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
    line[n - 2] = '\n';
    line[n - 1] = '\0';
  }
  return true;
}

}  // namespace

int SeekLogPosition(FILE* file, const char* marker, int blocks) {
  char line[kLineBuffer];
  if (marker[0] == '\0') {
    std::fseek(file, 0, SEEK_END);
  } else {
    std::rewind(file);
    bool first = true;
    while (ReadLine(file, line)) {
      if (std::strcmp(line, marker) == 0) {
        if (first) return 0;
        break;
      }
      first = false;
    }
  }
  // A negative count from the request reads as none.
  const long back = blocks > 0 ? static_cast<long>(blocks) * kLogBlockBytes : 0;
  const long position = std::ftell(file);
  if (position < back) {
    std::rewind(file);
    return 1;
  }
  std::fseek(file, position - back, SEEK_SET);
  // Start at a whole line: skip to the character behind the next line break.
  for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file)) {
  }
  return 1;
}

int ReadLogLines(FILE* file, char* text, const char* marker, int& more) {
  if (!more) return 0;
  more = 0;
  text[0] = '\0';
  size_t length = 0;
  char line[kLineBuffer];
  while (ReadLine(file, line)) {
    if (std::strcmp(line, marker) == 0) return 1;
    const size_t n = std::strlen(line);
    std::memcpy(text + length, line, n + 1);
    length += n;
    if (length > kChunkThreshold) {
      more = 1;
      return 1;
    }
  }
  return 1;
}

int ReadLogFileFrom(FILE* file, char* text, const char* marker, int blocks, int& more) {
  if (SeekLogPosition(file, marker, blocks) == 0) {
    more = 0;
    return 0;
  }
  more = 1;
  return ReadLogLines(file, text, marker, more);
}

}  // namespace kx_server_ns
