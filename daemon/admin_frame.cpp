// Cutting admin messages out of the request port's byte stream, bounded by their length word.
#include "daemon/admin_frame.h"

#include <cstring>

namespace kxmd {

// Turns a byte stream into lists of pairs. Feed appends what arrived, and Next has to be repeated
// while it returns kFrame, since one chunk may complete several frames. Taking a frame mostly just
// advances m_start; the consumed bytes are dropped later. After a refused frame the next boundary
// is unknown, so m_bad makes both methods give up for good.
void AdminFrameReader::Feed(const void* data, size_t size) {
  if (m_bad) return;
  if (m_start > 0 && m_start == m_buffer.size()) {
    m_buffer.clear();
    m_start = 0;
  }
  m_buffer.append(static_cast<const char*>(data), size);
}

AdminFrameReader::Result AdminFrameReader::Next(AdminPairs& pairs) {
  if (m_bad) return Result::kBad;
  if (Pending() < 4) return Result::kNeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_start);
  // The top byte is widened to unsigned first, as a shift by 24 could reach the sign bit of an
  // int. Bytes 5, 1, 0, 0 give 5 + 256 = 261.
  const uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
  // Tested before waiting for the body, so an oversized length is refused as soon as its four
  // bytes are in.
  if (length > kMaxLength) {
    m_bad = true;
    return Result::kBad;
  }
  if (Pending() - 4 < length) return Result::kNeedMore;
  pairs.clear();
  if (!SplitPairs(m_buffer.data() + m_start + 4, length, pairs)) {
    m_bad = true;
    return Result::kBad;
  }
  m_start += 4 + size_t{length};
  if (m_start > kMaxLength) {
    m_buffer.erase(0, m_start);
    m_start = 0;
  }
  return Result::kFrame;
}

// For "a", NUL, "b", NUL the key ends at 1, the value runs from 2 to 3, and at becomes 4, the
// length. An empty body is a valid empty list.
bool AdminFrameReader::SplitPairs(const char* body, size_t length, AdminPairs& pairs) {
  size_t at = 0;
  while (at < length) {
    const void* keyEnd = std::memchr(body + at, 0, length - at);
    if (keyEnd == nullptr) return false;
    const size_t keyLength = static_cast<const char*>(keyEnd) - (body + at);
    const size_t valueAt = at + keyLength + 1;
    const void* valueEnd =
        valueAt < length ? std::memchr(body + valueAt, 0, length - valueAt) : nullptr;
    if (valueEnd == nullptr) return false;
    const size_t valueLength = static_cast<const char*>(valueEnd) - (body + valueAt);
    pairs.emplace_back(std::string(body + at, keyLength), std::string(body + valueAt, valueLength));
    at = valueAt + valueLength + 1;
  }
  return true;
}

std::string AdminFrameReader::Encode(const AdminPairs& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) {
    body.append(key).push_back('\0');
    body.append(value).push_back('\0');
  }
  const uint32_t length = static_cast<uint32_t>(body.size());
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * i));
  return frame + body;
}

const std::string* FindPair(const AdminPairs& pairs, const std::string& key) {
  // With duplicate keys the first one wins.
  for (const auto& pair : pairs)
    if (pair.first == key) return &pair.second;
  return nullptr;
}

}  // namespace kxmd
