// Admin messages to the daemon: a length word and NUL-terminated key/value pairs.
#include "messaging/client/admin_message.h"

#include <cstring>
#include <string>

namespace kxm::client {

AdminMessage::AdminMessage() : m_buffer(512, 0) {}

void AdminMessage::Add(std::string_view key, std::string_view value) {
  const size_t pair = key.size() + value.size() + 2;
  // Growing already at equality keeps a spare byte behind the pairs: at position 500 a pair of 12
  // reaches 512, and the buffer doubles to 1024.
  if (m_position + pair >= m_buffer.size()) {
    size_t size = m_buffer.size();
    while (size <= m_position + pair) size *= 2;
    m_buffer.resize(size, 0);
  }
  uint8_t* at = m_buffer.data() + m_position;
  std::memcpy(at, key.data(), key.size());
  at[key.size()] = 0;
  std::memcpy(at + key.size() + 1, value.data(), value.size());
  at[key.size() + 1 + value.size()] = 0;
  m_position += static_cast<uint32_t>(pair);
  // The length leaves out its own four bytes: a first pair "a", "bc" takes 1 + 2 + 2 = 5, moving
  // the position to 9 and the length to 5.
  const uint32_t length = m_position - 4;  // host order: little-endian on every target
  std::memcpy(m_buffer.data(), &length, 4);
}

void AdminMessage::AddNumber(std::string_view key, int32_t value) {
  Add(key, std::to_string(value));
}

// Old pairs stay in the buffer beyond Size until overwritten, and the grown capacity is kept.
void AdminMessage::Reset() {
  m_position = 4;
  std::memset(m_buffer.data(), 0, 4);
}

}  // namespace kxm::client
