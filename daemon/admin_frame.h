// Admin messages on the daemon's request port: a 32-bit little-endian length L, then L bytes of
// key NUL value NUL pairs. Bytes arrive in chunks of any size; the reader cuts whole frames out of
// them and refuses lengths over 64 KiB and pairs that do not end in NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kxmd {

using AdminPairs = std::vector<std::pair<std::string, std::string>>;

class AdminFrameReader {
 public:
  static constexpr uint32_t kMaxLength = 64 * 1024;
  enum class Result { kNeedMore, kFrame, kBad };

  void Feed(const void* data, size_t size);
  // The next whole frame's pairs (kFrame), kNeedMore until one is complete, or kBad for a
  // length over the limit or a body that is not a list of pairs; kBad stays.
  Result Next(AdminPairs& pairs);
  // Bytes received but not yet taken.
  size_t Pending() const { return m_buffer.size() - m_start; }

  // Splits a frame body into pairs; false when it is not a whole list of pairs.
  static bool SplitPairs(const char* body, size_t length, AdminPairs& pairs);
  // A frame from pairs, as a client builds it.
  static std::string Encode(const AdminPairs& pairs);

 private:
  std::string m_buffer;
  size_t m_start = 0;
  bool m_bad = false;
};

// The value of a key in a frame, or null.
const std::string* FindPair(const AdminPairs& pairs, const std::string& key);

}  // namespace kxmd
