// Received bytes from 0x80 on that a log viewer splits lines at or a terminal acts on, with the
// form they must take in a log line or the audit file: C1 controls alone (0x85 next line, 0x9B
// CSI) and in UTF-8, the UTF-8 line separator U+2028, and a plain high byte.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kx_test {

struct HighBytes {
  const char* raw;
  const char* shown;
};

inline constexpr HighBytes kHighBytes[] = {
    {"\x85", "\\x85"},
    {"\x9B", "\\x9B"},
    {"\xC2\x85", "\\xC2\\x85"},
    {"\xC2\x9B", "\\xC2\\x9B"},
    {"\xE2\x80\xA8", "\\xE2\\x80\\xA8"},
    {"\xE9", "\\xE9"},
};

// True when the text holds a byte from 0x80 on.
inline bool HasHighByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace kx_test
