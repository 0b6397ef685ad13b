#include "core/log/escaped_text.h"

#include <algorithm>

namespace kx_log {

namespace {

// A backslash is escaped too, so a received "\x0A" (four characters) cannot pass for an
// escaped byte.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; }

}  // namespace

std::string EscapeControlBytes(std::string_view text) {
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return NeedsEscape(static_cast<unsigned char>(c)); }))
    return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!NeedsEscape(byte)) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace kx_log
