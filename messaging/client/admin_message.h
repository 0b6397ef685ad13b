// AdminMessage: what the client sends on its daemon connection: a 32-bit little-endian length,
// then key/value pairs, each key and value followed by a NUL byte.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kxm::client {

class AdminMessage {
 public:
  AdminMessage();

  void Add(std::string_view key, std::string_view value);
  void AddNumber(std::string_view key, int32_t value);
  void Reset();

  // The bytes to send: length word and pairs.
  const uint8_t* Data() const { return m_buffer.data(); }
  uint32_t Size() const { return m_position; }
  uint32_t Length() const { return m_position - 4; }
  size_t Capacity() const { return m_buffer.size(); }

 private:
  std::vector<uint8_t> m_buffer;
  uint32_t m_position = 4;
};

}  // namespace kxm::client
